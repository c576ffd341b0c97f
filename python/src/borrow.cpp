/*
 * Lets either several shared borrows or one exclusive borrow hold a flag, throwing at once when
 * refused. The state counts shared borrows; -1 marks the exclusive one.
 */
#include "vorn/python/borrow.hpp"

#include "vorn/python/errors.hpp"

namespace vorn::python {

bool BorrowFlag::try_shared() {
    int cur = state_.load(std::memory_order_acquire);
    while (cur >= 0) {
        // A failed exchange reloads cur, so an exclusive borrow taken meanwhile ends the loop.
        if (state_.compare_exchange_weak(cur, cur + 1, std::memory_order_acq_rel)) return true;
    }
    return false;
}

bool BorrowFlag::try_exclusive() {
    int expected = 0;
    return state_.compare_exchange_strong(expected, -1, std::memory_order_acq_rel);
}

SharedBorrow::SharedBorrow(BorrowFlag& flag) : flag_(flag) {
    if (!flag_.try_shared()) throw runtime_error(kAlreadyMutablyBorrowed);
}

ExclusiveBorrow::ExclusiveBorrow(BorrowFlag& flag) : flag_(flag) {
    if (!flag_.try_exclusive()) throw runtime_error(kAlreadyBorrowed);
}

}  // namespace vorn::python
