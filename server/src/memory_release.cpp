#include "vorn/server/memory_release.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>

#if defined(__GLIBC__)
#include <dlfcn.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VORN_FOREIGN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define VORN_FOREIGN_ALLOCATOR 1
#endif
#endif

#if defined(__GLIBC__) && !defined(VORN_FOREIGN_ALLOCATOR)
#define VORN_MAPS_LARGE_BLOCKS 1
#endif

namespace vorn::server {

#if VORN_MAPS_LARGE_BLOCKS
namespace {

// The blocks mapped here, by address: a fixed table (it must not allocate),
// open addressing with linear probes. When half of it is taken, further
// large blocks come from the allocator as others do.
constexpr std::size_t kSlots = std::size_t{1} << 15;
constexpr std::size_t kMostMapped = kSlots / 2;

class MappedTable {
public:
    bool insert(std::uintptr_t block) {
        std::lock_guard lock(mutex_);
        if (count_ >= kMostMapped) return false;
        std::size_t at = home(block);
        while (slots_[at] != 0) at = next(at);
        slots_[at] = block;
        ++count_;
        return true;
    }

    bool contains(std::uintptr_t block) {
        std::lock_guard lock(mutex_);
        return find(block) != kSlots;
    }

    bool erase(std::uintptr_t block) {
        std::lock_guard lock(mutex_);
        std::size_t hole = find(block);
        if (hole == kSlots) return false;
        // Moves back each later entry of the run that may no longer be
        // reached across the hole, so that no probe ever stops short.
        for (std::size_t at = next(hole); slots_[at] != 0; at = next(at)) {
            const std::size_t wanted = home(slots_[at]);
            if ((at - wanted) % kSlots >= (at - hole) % kSlots) {
                slots_[hole] = slots_[at];
                hole = at;
            }
        }
        slots_[hole] = 0;
        --count_;
        return true;
    }

private:
    static std::size_t home(std::uintptr_t block) {
        return static_cast<std::size_t>((block >> 12) * 0x9E3779B97F4A7C15ULL) % kSlots;
    }
    static std::size_t next(std::size_t at) { return (at + 1) % kSlots; }

    std::size_t find(std::uintptr_t block) const {
        for (std::size_t at = home(block);; at = next(at)) {
            if (slots_[at] == block) return at;
            if (slots_[at] == 0) return kSlots;
        }
    }

    std::mutex mutex_;
    std::array<std::uintptr_t, kSlots> slots_{};
    std::size_t count_ = 0;
};

constinit MappedTable mapped;
// Holders of LargeBlocksMapped; blocks are mapped while there is one.
constinit std::atomic<int> holders{0};
// No block was ever mapped: a free needs no look into the table.
constinit std::atomic<bool> ever_mapped{false};

// A mapped block begins with the header glibc gives a block it maps itself
// (the offset of the mapping's start, then its length with the "mapped"
// flag): were a block freed by code that does not see this table, glibc's
// free would unmap it whole all the same.
constexpr std::uint64_t kMappedFlag = 2;

bool allocator_is_glibcs() {
    void* libc = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
    if (!libc) return false;
    const bool same = dlsym(RTLD_DEFAULT, "malloc") == dlsym(libc, "malloc");
    dlclose(libc);
    return same;
}

std::size_t page_bytes() {
    static const std::size_t page = [] {
        const long bytes = sysconf(_SC_PAGESIZE);
        return bytes > 0 ? static_cast<std::size_t>(bytes) : std::size_t{kHeapPage};
    }();
    return page;
}

void* map_block(std::size_t bytes) {
    const std::size_t page = page_bytes();
    const std::size_t length = (bytes + kHeapBlockHeader + page - 1) / page * page;
    void* start = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (start == MAP_FAILED) return nullptr;
    auto* header = static_cast<std::uint64_t*>(start);
    header[0] = 0;
    header[1] = length | kMappedFlag;
    auto* block = static_cast<char*>(start) + kHeapBlockHeader;
    if (!mapped.insert(reinterpret_cast<std::uintptr_t>(block))) {
        munmap(start, length);
        return nullptr;
    }
    ever_mapped.store(true, std::memory_order_relaxed);
    return block;
}

void* take(std::size_t bytes) {
    if (bytes >= kMappedBlockBytes && holders.load(std::memory_order_relaxed) > 0) {
        if (void* block = map_block(bytes)) return block;
    }
    for (;;) {
        if (void* block = std::malloc(bytes == 0 ? 1 : bytes)) return block;
        std::new_handler handler = std::get_new_handler();
        if (!handler) throw std::bad_alloc();
        handler();
    }
}

void* take_nothrow(std::size_t bytes) noexcept {
    try {
        return take(bytes);
    } catch (...) {
        return nullptr;
    }
}

// A mapped block's start sits just past the header on a page's start.
bool may_be_mapped(const void* block) {
    return ever_mapped.load(std::memory_order_relaxed) &&
           reinterpret_cast<std::uintptr_t>(block) % kHeapPage == kHeapBlockHeader;
}

// Whether the header before `block` is that of a whole mapping starting at
// it. A block this table mapped may have been freed by code that does not
// see the table (libstdc++'s own delete, glibc's free): its entry then
// outlives it, and the address may since hold a block of glibc's, mapped
// (same header, so unmapping it whole is what free would do) or carved
// from an arena (never flagged as mapped, so it goes to free).
bool heads_a_mapping(const void* block) {
    const auto* header = reinterpret_cast<const std::uint64_t*>(static_cast<const char*>(block) - kHeapBlockHeader);
    const std::uint64_t length = header[1] & ~kMappedFlag;
    return header[0] == 0 && (header[1] & kMappedFlag) != 0 && length > 0 && length % page_bytes() == 0;
}

void give_back(void* block) noexcept {
    if (!block) return;
    if (may_be_mapped(block) && mapped.erase(reinterpret_cast<std::uintptr_t>(block)) && heads_a_mapping(block)) {
        char* start = static_cast<char*>(block) - kHeapBlockHeader;
        const std::uint64_t length = reinterpret_cast<const std::uint64_t*>(start)[1] & ~kMappedFlag;
        munmap(start, length);
        return;
    }
    std::free(block);
}

void give_back(void* block, std::size_t bytes) noexcept {
    // A block smaller than the bound was never mapped: no look needed.
    if (bytes < kMappedBlockBytes) return std::free(block);
    give_back(block);
}

}  // namespace

LargeBlocksMapped::LargeBlocksMapped() {
    static const bool glibcs = allocator_is_glibcs();
    if (!glibcs) return;
    page_bytes();
    counted_ = true;
    holders.fetch_add(1);
}

LargeBlocksMapped::~LargeBlocksMapped() {
    if (counted_) holders.fetch_sub(1);
}

bool large_blocks_mapped() { return holders.load() > 0; }

bool is_mapped_block(const void* block) {
    return may_be_mapped(block) && mapped.contains(reinterpret_cast<std::uintptr_t>(block)) && heads_a_mapping(block);
}

#else

LargeBlocksMapped::LargeBlocksMapped() { (void)counted_; }
LargeBlocksMapped::~LargeBlocksMapped() = default;
bool large_blocks_mapped() { return false; }
bool is_mapped_block(const void*) { return false; }

#endif

bool release_free_memory() {
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 33)
    // Counting the free blocks costs a walk of the arenas' bins; trimming
    // costs a system call a run of free pages, so it is saved for when there
    // is something worth giving back.
    const struct mallinfo2 held = mallinfo2();
    if (held.fordblks < kReleaseAboveBytes) return false;
    return malloc_trim(0) != 0;
#else
    return false;
#endif
}

}  // namespace vorn::server

#if VORN_MAPS_LARGE_BLOCKS
// This library's own allocation functions: linked into the extension
// module, they stay the module's (it exports nothing else than its entry),
// so the rest of the process allocates through its own.
void* operator new(std::size_t bytes) { return vorn::server::take(bytes); }
void* operator new[](std::size_t bytes) { return vorn::server::take(bytes); }
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept { return vorn::server::take_nothrow(bytes); }
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept { return vorn::server::take_nothrow(bytes); }
void operator delete(void* block) noexcept { vorn::server::give_back(block); }
void operator delete[](void* block) noexcept { vorn::server::give_back(block); }
void operator delete(void* block, std::size_t bytes) noexcept { vorn::server::give_back(block, bytes); }
void operator delete[](void* block, std::size_t bytes) noexcept { vorn::server::give_back(block, bytes); }
void operator delete(void* block, const std::nothrow_t&) noexcept { vorn::server::give_back(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { vorn::server::give_back(block); }
#endif
