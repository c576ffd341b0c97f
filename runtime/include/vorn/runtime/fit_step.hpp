// FitStep: marks, on this thread, the step of a fit in which one node is
// fitted and then run forward on one and the same input object, which stays
// alive and unchanged for the whole step. A filter may keep what it derived
// from that input in its fit (a converted copy) for the forward of the same
// step: current() names the step, and is 0 outside every step. Steps nest
// (a filter may fit another graph); the outer step's name returns after.
#pragma once

#include <cstdint>

namespace vorn {

class FitStep {
public:
    FitStep();
    ~FitStep();
    FitStep(const FitStep&) = delete;
    FitStep& operator=(const FitStep&) = delete;

    static std::uint64_t current();

private:
    std::uint64_t outer_;
};

}  // namespace vorn
