#include "vorn/server/memory_budget.hpp"

#include <algorithm>
#include <utility>

namespace vorn::server {

MemoryBudget::Reservation::Reservation(Reservation&& other) noexcept
    : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}

MemoryBudget::Reservation& MemoryBudget::Reservation::operator=(Reservation&& other) noexcept {
    if (this != &other) {
        release();
        budget_ = std::move(other.budget_);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

bool MemoryBudget::Reservation::grow(std::uint64_t bytes) {
    if (bytes == 0) return true;
    if (!budget_ || !budget_->take(bytes)) return false;
    bytes_ += bytes;
    return true;
}

bool MemoryBudget::Reservation::resize(std::uint64_t bytes) {
    if (bytes > bytes_) return grow(bytes - bytes_);
    shrink(bytes_ - bytes);
    return true;
}

void MemoryBudget::Reservation::shrink(std::uint64_t bytes) {
    bytes = std::min(bytes, bytes_);
    if (bytes == 0 || !budget_) return;
    bytes_ -= bytes;
    budget_->give_back(bytes);
}

bool MemoryBudget::take(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    if (bytes > capacity_ - in_use_) return false;
    in_use_ += bytes;
    peak_ = std::max(peak_, in_use_);
    return true;
}

void MemoryBudget::give_back(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    in_use_ -= bytes;
}

std::uint64_t MemoryBudget::in_use() const {
    std::lock_guard lock(mutex_);
    return in_use_;
}

std::uint64_t MemoryBudget::peak() const {
    std::lock_guard lock(mutex_);
    return peak_;
}

}  // namespace vorn::server
