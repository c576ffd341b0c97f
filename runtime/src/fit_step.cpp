#include "vorn/runtime/fit_step.hpp"

#include <atomic>

namespace vorn {

namespace {

thread_local std::uint64_t current_step = 0;
std::atomic<std::uint64_t> steps_begun{0};  // names are never reused, on any thread

}  // namespace

FitStep::FitStep() : outer_(current_step) { current_step = steps_begun.fetch_add(1, std::memory_order_relaxed) + 1; }

FitStep::~FitStep() { current_step = outer_; }

std::uint64_t FitStep::current() { return current_step; }

}  // namespace vorn
