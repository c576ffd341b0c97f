// The heap the test binary holds, counted by its own operator new and delete
// (heap_count.cpp replaces them), so that a test can measure the most a call
// really holds at once, transient copies and other threads' parts included:
// exact and the same on every run, unlike a process's resident size.
#pragma once

#include <cstdint>

namespace vorn::test {

// From its making: the most the heap held above what it held then.
class HeapPeak {
public:
    HeapPeak();
    std::uint64_t growth() const;

private:
    std::uint64_t start_;
};

}  // namespace vorn::test
