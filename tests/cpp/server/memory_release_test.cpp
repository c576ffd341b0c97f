// What the worker's allocator keeps beside what its memory budget counts:
// while a worker serves, this library's large blocks (a chunk's copies, an
// answer) are mapped for themselves and go back to the system when freed,
// on whatever thread; and the process's own allocator stays as it was set.
// Read from the system (mincore: is a page still mapped) and from glibc's
// own counts (mallinfo2).
#include "vorn/server/memory_release.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server_fixture.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#include <sys/mman.h>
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

// Bytes of blocks glibc took straight from the system, live now.
std::size_t glibc_mapped_bytes() { return mallinfo2().hblkhd; }
// Bytes of glibc's arenas, free or not.
std::size_t arena_bytes() { return mallinfo2().arena; }

// Whether the page that holds the address `at` is mapped in this process.
bool page_mapped(std::uintptr_t at) {
    const std::uintptr_t page = at / kHeapPage * kHeapPage;
    unsigned char resident = 0;
    return mincore(reinterpret_cast<void*>(page), 1, &resident) == 0 || errno != ENOMEM;
}
#else
constexpr bool kGlibcAllocator = false;
std::size_t glibc_mapped_bytes() { return 0; }
std::size_t arena_bytes() { return 0; }
bool page_mapped(std::uintptr_t) { return true; }
#endif

constexpr std::size_t kChunkCopy = 3'200'000;  // a chunk of 200,000 x 2 floats

// One kind of this library's large blocks: takes one of `bytes` and answers
// where it starts; freeing it is `free`.
struct BlockKind {
    const char* name;
    void* (*take)(std::size_t bytes, std::shared_ptr<void>& held);
};

const BlockKind kKinds[] = {
    {"floats",
     [](std::size_t bytes, std::shared_ptr<void>& held) -> void* {
         auto v = std::make_shared<std::vector<double>>(bytes / sizeof(double), 0.5);
         held = v;
         return v->data();
     }},
    {"text",
     [](std::size_t bytes, std::shared_ptr<void>& held) -> void* {
         auto s = std::make_shared<std::string>(bytes, 'x');
         held = s;
         return s->data();
     }},
};

// A block of the bound and more is mapped for itself while a worker serves,
// and its pages go back to the system when it is freed; a smaller one comes
// from the allocator.
TEST(MemoryRelease, LargeBlocksGoBackWhenFreed) {
    if (!kGlibcAllocator) GTEST_SKIP() << "only glibc's own allocator is left for mapped blocks";
    const LargeBlocksMapped serving;
    ASSERT_TRUE(large_blocks_mapped());
    struct Case {
        std::size_t bytes;
        bool mapped;
    };
    const Case cases[] = {
        {kMappedBlockBytes - 64, false},
        {kMappedBlockBytes, true},
        {std::size_t{1} << 20, true},
        {kChunkCopy, true},
    };
    for (const BlockKind& kind : kKinds) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(kind.name) + " of " + std::to_string(c.bytes) + " bytes");
            std::shared_ptr<void> held;
            void* block = kind.take(c.bytes, held);
            EXPECT_EQ(is_mapped_block(block), c.mapped);
            const auto first = reinterpret_cast<std::uintptr_t>(block);
            held.reset();
            EXPECT_FALSE(is_mapped_block(reinterpret_cast<const void*>(first)));
            if (c.mapped) {
                EXPECT_FALSE(page_mapped(first));
                EXPECT_FALSE(page_mapped(first + c.bytes - 1));
            }
        }
    }
}

// Mapping follows its holders; a block is freed rightly whenever it is freed,
// also after the last holder has gone.
TEST(MemoryRelease, BlocksOutliveTheMappingThatTookThem) {
    if (!kGlibcAllocator) GTEST_SKIP() << "only glibc's own allocator is left for mapped blocks";
    ASSERT_FALSE(large_blocks_mapped());
    auto before = std::make_unique<std::vector<double>>(kChunkCopy / sizeof(double));
    EXPECT_FALSE(is_mapped_block(before->data()));

    auto first = std::make_unique<LargeBlocksMapped>();
    auto second = std::make_unique<LargeBlocksMapped>();
    first.reset();
    ASSERT_TRUE(large_blocks_mapped());
    auto during = std::make_unique<std::vector<double>>(kChunkCopy / sizeof(double));
    const auto mapped = reinterpret_cast<std::uintptr_t>(during->data());
    EXPECT_TRUE(is_mapped_block(during->data()));
    second.reset();
    EXPECT_FALSE(large_blocks_mapped());

    auto after = std::make_unique<std::vector<double>>(kChunkCopy / sizeof(double));
    EXPECT_FALSE(is_mapped_block(after->data()));
    during.reset();
    EXPECT_FALSE(page_mapped(mapped));
    before.reset();
    after.reset();
}

// Sixteen threads that each hold a chunk's copies at once, as sixteen
// streams do, and free them: glibc's arenas keep none of them, whichever
// thread took them.
TEST(MemoryRelease, ThreadsKeepNoPeakOfLargeBlocks) {
    if (!kGlibcAllocator) GTEST_SKIP() << "only glibc's own allocator is left for mapped blocks";
    const LargeBlocksMapped serving;
    constexpr std::size_t kThreads = 16;
    constexpr std::size_t kCopies = 3;
    const std::size_t arenas_before = arena_bytes();
    std::barrier all_taken(static_cast<std::ptrdiff_t>(kThreads));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            std::vector<std::vector<double>> copies;
            for (std::size_t k = 0; k < kCopies; ++k) copies.emplace_back(kChunkCopy / sizeof(double), 1.0);
            all_taken.arrive_and_wait();
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_LT(arena_bytes(), arenas_before + kChunkCopy);
}

// A mapped block freed by code that does not see the table (libstdc++'s own
// delete calls glibc's free, which unmaps it by its header) leaves its entry
// behind. Whatever comes to live at that address later is no mapped block of
// this library's unless it is headed as a whole mapping: a delete of a block
// an arena carved there must not unmap a range read from a stranger's header.
TEST(MemoryRelease, ABlockFreedElsewhereLeavesNoClaimOnItsAddress) {
    if (!kGlibcAllocator) GTEST_SKIP() << "only glibc's own allocator is looked at";
    const LargeBlocksMapped on;
    void* block = ::operator new(kChunkCopy);
    ASSERT_TRUE(is_mapped_block(block));
    const auto at = reinterpret_cast<std::uintptr_t>(block);
    // As libstdc++'s own delete frees it: through glibc's free.
    void (*volatile glibc_free)(void*) = &std::free;
    glibc_free(block);
    ASSERT_FALSE(page_mapped(at));
    // Something else at that address, headed as an arena's block is: in use
    // before it, never flagged as mapped.
    auto* start = reinterpret_cast<void*>(at - kHeapBlockHeader);
    void* region = mmap(start, kHeapPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
                        -1, 0);
    ASSERT_EQ(region, start);
    auto* header = static_cast<std::uint64_t*>(region);
    header[0] = 0;
    header[1] = 0x41;
    EXPECT_FALSE(is_mapped_block(reinterpret_cast<const void*>(at)));
    munmap(region, kHeapPage);
}

// Serving a worker leaves how the rest of the process allocates as it was:
// glibc takes a block that it has seen freed from its arenas, as it does in
// any process, instead of mapping it afresh every time (and faulting in its
// every page).
TEST(MemoryRelease, ServingLeavesTheProcessAllocatorAsItWas) {
    if (!kGlibcAllocator) GTEST_SKIP() << "only glibc's own allocator is looked at";
    const test::ServedWorker worker;
    constexpr std::size_t kArray = std::size_t{2} << 20;  // numpy's np.ones(262144)
    // Seen freed once, as numpy's first array is (through pointers the
    // compiler cannot see through: it drops a malloc freed unused).
    void* (*volatile glibc_malloc)(std::size_t) = &std::malloc;
    void (*volatile glibc_free)(void*) = &std::free;
    glibc_free(glibc_malloc(kArray));
    for (int run = 0; run < 8; ++run) {
        SCOPED_TRACE(run);
        const std::size_t before = glibc_mapped_bytes();
        void* block = std::malloc(kArray);
        ASSERT_NE(block, nullptr);
        std::memset(block, 1, kArray);
        EXPECT_LT(glibc_mapped_bytes(), before + kArray);
        std::free(block);
    }
}

}  // namespace
}  // namespace vorn::server
