// Giving the worker's freed memory back to the system, without changing how
// the process that hosts it allocates.
//
// glibc keeps a freed block in the arena it came from, every thread that
// allocates gets an arena of its own (up to eight a core), and each arena
// keeps the free room at its top up to a bound it raises to twice the
// largest block it has mapped and freed. The worker's values move between
// threads (read on an I/O thread, decoded on the blocking pool, run and
// answered on a stream's thread), so each arena would keep its own peak of
// the megabytes that passed through it: sixteen streams of chunks of a few
// megabytes took the worker to 2.4 times its memory budget, four streams of
// 16 MB chunks to 9 times, though what it held at once stayed within it.
//
// So while a worker serves, the blocks of kMappedBlockBytes and more that
// this library's own code takes (a chunk's floats, a child's copy, an
// answer, a message's bytes) are mapped for themselves and unmapped when
// freed; everything else, and everything the rest of the process takes,
// comes from the process's allocator as it is set. No bound of the
// process's allocator is changed: a program that serves a worker on a thread
// of its own allocates after `serve()` as before it.
#pragma once

#include <cstddef>

#include "vorn/core/heap_layout.hpp"

namespace vorn::server {

// Below this much free memory held by the allocator, release_free_memory
// does nothing.
inline constexpr std::size_t kReleaseAboveBytes = std::size_t{4} << 20;

// While one is held (a serving worker holds one), this library's blocks of
// kMappedBlockBytes and more are mapped for themselves and go back to the
// system when freed. Blocks taken before stay as they are, and any block is
// freed rightly whenever it is freed. Where the process's allocator is not
// glibc's own (a sanitizer's, one loaded before it), nothing changes.
class LargeBlocksMapped {
public:
    LargeBlocksMapped();
    ~LargeBlocksMapped();
    LargeBlocksMapped(const LargeBlocksMapped&) = delete;
    LargeBlocksMapped& operator=(const LargeBlocksMapped&) = delete;

private:
    bool counted_ = false;  // the allocator is glibc's own: it maps
};

// Whether this library's large blocks are mapped now.
bool large_blocks_mapped();

// Whether `block` is one this library mapped for itself and still holds:
// one that its delete unmaps.
bool is_mapped_block(const void* block);

// Gives the free memory the allocator holds back to the system when it holds
// at least kReleaseAboveBytes (called where large work ends: a plan, an
// upload, a large answer sent); answers whether it did. Elsewhere than glibc,
// nothing to do. Safe on any thread.
bool release_free_memory();

}  // namespace vorn::server
