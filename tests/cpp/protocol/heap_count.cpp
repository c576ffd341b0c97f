/*
 * Replaces the program's global operator new and delete so that allocations made through them are
 * counted, across threads, in a live total and a highest total. The plain, array, nothrow and
 * aligned forms funnel into allocate or allocate_aligned, which add a block through counted, and
 * into release, which takes it off again. A HeapPeak notes the live total and pulls the shared
 * peak down to it; growth then reports how far the peak has climbed since. There is one peak for
 * the whole process, so read growth before making another HeapPeak. Direct malloc calls are not
 * counted.
 */
#include "heap_count.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

namespace vorn::test {

namespace {

std::atomic<std::uint64_t> g_live{0};
std::atomic<std::uint64_t> g_peak{0};

// What the allocator really gave: the block's usable size.
void* counted(void* p) {
    if (p == nullptr) return nullptr;
    // fetch_add returns the total before this block, so the size is added again: 100 live plus a
    // block of 48 gives 148.
    const std::uint64_t now = g_live.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
    std::uint64_t peak = g_peak.load(std::memory_order_relaxed);
    // A failed exchange reloads peak, so the loop ends once another thread has stored a higher
    // value.
    while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
    return p;
}

void release(void* p) noexcept {
    if (p == nullptr) return;
    // The size has to be read before free, and by the same measure counted used, or the live total
    // would drift.
    g_live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
    std::free(p);
}

void* allocate(std::size_t n) {
    // malloc(0) may return null, which would be mistaken for running out of memory, so zero asks
    // for one byte.
    if (void* p = counted(std::malloc(n == 0 ? 1 : n))) return p;
    throw std::bad_alloc();
}

void* allocate_aligned(std::size_t n, std::align_val_t al) {
    void* p = nullptr;
    // posix_memalign refuses an alignment below the size of a pointer, so smaller ones are raised
    // to it.
    const auto a = std::max(static_cast<std::size_t>(al), sizeof(void*));
    if (posix_memalign(&p, a, n == 0 ? 1 : n) != 0) throw std::bad_alloc();
    return counted(p);
}

}  // namespace

HeapPeak::HeapPeak() : start_(g_live.load()) { g_peak.store(start_); }

std::uint64_t HeapPeak::growth() const {
    const std::uint64_t peak = g_peak.load();
    // A later HeapPeak may have reset the peak below start_; the unsigned subtraction would then
    // wrap.
    return peak > start_ ? peak - start_ : 0;
}

}  // namespace vorn::test

using vorn::test::allocate;
using vorn::test::allocate_aligned;
using vorn::test::release;

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    // An exception leaving a noexcept function ends the program, so bad_alloc becomes the null
    // that nothrow callers check for.
    try {
        return allocate(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void* operator new(std::size_t n, std::align_val_t al) { return allocate_aligned(n, al); }
void* operator new[](std::size_t n, std::align_val_t al) { return allocate_aligned(n, al); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
// Memory from posix_memalign is given back with plain free, so the aligned forms need no release
// of their own.
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
