// The borrow rule of the module's objects: any number of shared borrows, or
// one exclusive borrow, for the whole of a method call. A call that cannot take
// its borrow raises RuntimeError at once and does nothing. Taken and released
// with the interpreter lock held; the flag is atomic all the same, so a guard
// released on another path can never tear it.
#pragma once

#include <atomic>

namespace vorn::python {

inline constexpr const char* kAlreadyBorrowed = "Already borrowed";
inline constexpr const char* kAlreadyMutablyBorrowed = "Already mutably borrowed";

class BorrowFlag {
public:
    BorrowFlag() = default;
    // Objects are moved only while being built, never while borrowed: the new
    // flag starts free.
    BorrowFlag(BorrowFlag&&) noexcept {}
    BorrowFlag& operator=(BorrowFlag&&) = delete;

    // > 0: that many shared borrows; -1: one exclusive borrow; 0: free.
    bool try_shared();
    bool try_exclusive();
    void release_shared() { state_.fetch_sub(1, std::memory_order_acq_rel); }
    void release_exclusive() { state_.store(0, std::memory_order_release); }

private:
    std::atomic<int> state_{0};
};

// Raises RuntimeError "Already mutably borrowed" when an exclusive borrow is held.
class SharedBorrow {
public:
    explicit SharedBorrow(BorrowFlag& flag);
    ~SharedBorrow() { flag_.release_shared(); }
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;

private:
    BorrowFlag& flag_;
};

// Raises RuntimeError "Already borrowed" when any borrow is held.
class ExclusiveBorrow {
public:
    explicit ExclusiveBorrow(BorrowFlag& flag);
    ~ExclusiveBorrow() { flag_.release_exclusive(); }
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

private:
    BorrowFlag& flag_;
};

}  // namespace vorn::python
