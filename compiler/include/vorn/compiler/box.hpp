// Box<T>: one owned child held on the heap with value semantics (copying a box
// copies the child), so that recursive records such as the plan tree can hold
// a single nested child by value.
#pragma once

#include <memory>
#include <utility>

namespace vorn {

template <typename T>
class Box {
public:
    Box() : p_(std::make_unique<T>()) {}
    Box(T value) : p_(std::make_unique<T>(std::move(value))) {}
    Box(const Box& other) : p_(std::make_unique<T>(*other.p_)) {}
    Box(Box&& other) noexcept = default;
    Box& operator=(const Box& other) {
        if (this != &other) p_ = std::make_unique<T>(*other.p_);
        return *this;
    }
    Box& operator=(Box&& other) noexcept = default;

    T& operator*() { return *p_; }
    const T& operator*() const { return *p_; }
    T* operator->() { return p_.get(); }
    const T* operator->() const { return p_.get(); }

    friend bool operator==(const Box& a, const Box& b) { return *a.p_ == *b.p_; }

private:
    // Never null except after being moved from.
    std::unique_ptr<T> p_;
};

}  // namespace vorn
