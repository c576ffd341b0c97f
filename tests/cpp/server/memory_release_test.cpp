// What the worker's allocator keeps beside what its memory budget counts:
// blocks of a chunk's copies go back to the system when freed, and threads
// share a few arenas. Read from glibc's own counts (mallinfo2, malloc_info).
#include "vorn/server/memory_release.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VORN_FOREIGN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define VORN_FOREIGN_ALLOCATOR 1
#endif
#endif

namespace vorn::server {
namespace {

#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 33) && !defined(VORN_FOREIGN_ALLOCATOR)
constexpr bool kGlibcAllocator = true;

// Bytes of blocks the allocator took straight from the system, live now.
std::size_t mapped_bytes() { return mallinfo2().hblkhd; }
// Bytes free inside the arenas: a block that fits in them is served there.
std::size_t free_in_arenas() { return mallinfo2().fordblks; }

// The arenas the allocator has made so far (its report has one heap each).
std::size_t arenas() {
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    if (!out) return 0;
    malloc_info(0, out);
    std::fclose(out);
    std::size_t count = 0;
    for (const char* at = text; (at = std::strstr(at, "<heap nr=")) != nullptr; ++at) ++count;
    std::free(text);
    return count;
}
#else
constexpr bool kGlibcAllocator = false;
std::size_t mapped_bytes() { return 0; }
std::size_t free_in_arenas() { return 0; }
std::size_t arenas() { return 0; }
#endif

// A stream chunk of 200,000 x 2 floats is copied in blocks of some 3 MB:
// kept inside an arena, every thread's arena would keep its own peak of them.
// (A block that fits in an arena's free room is served there whatever its
// size: each block here is larger than all the arenas have free.)
TEST(MemoryRelease, BlocksOfAChunksCopiesGoBackWhenFreed) {
    if (!kGlibcAllocator) GTEST_SKIP() << "only glibc's own allocator is bounded";
    bound_kept_memory();
    for (const std::size_t least : {kFromSystemBytes, std::size_t{1} << 20, std::size_t{3'200'000}}) {
        const std::size_t size = std::max(least, free_in_arenas() + kFromSystemBytes);
        SCOPED_TRACE(size);
        const std::size_t before = mapped_bytes();
        void* block = std::malloc(size);
        ASSERT_NE(block, nullptr);
        std::memset(block, 1, size);
        const std::size_t with_block = mapped_bytes();
        EXPECT_GE(with_block, before + size);
        std::free(block);
        EXPECT_LE(mapped_bytes() + size, with_block);
    }
}

// Sixteen threads that allocate at once, as sixteen streams do, share the
// arenas there are once their number is reached.
TEST(MemoryRelease, ThreadsShareFewArenas) {
    if (!kGlibcAllocator) GTEST_SKIP() << "only glibc's own allocator is bounded";
    bound_kept_memory();
    const std::size_t before = arenas();
    ASSERT_GT(before, 0U);
    constexpr std::size_t kThreads = 16;
    // Each thread keeps its block until all have theirs: none hands its
    // arena on to another as it ends.
    std::barrier all_allocated(static_cast<std::ptrdiff_t>(kThreads + 1));
    std::barrier may_free(static_cast<std::ptrdiff_t>(kThreads + 1));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            std::string held(4096, 'x');
            all_allocated.arrive_and_wait();
            may_free.arrive_and_wait();
        });
    }
    all_allocated.arrive_and_wait();
    const std::size_t during = arenas();
    may_free.arrive_and_wait();
    for (std::thread& t : threads) t.join();
    EXPECT_LE(during, std::max<std::size_t>(before, static_cast<std::size_t>(kMaxArenas)));
}

}  // namespace
}  // namespace vorn::server
