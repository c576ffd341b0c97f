// Giving freed memory back to the system. glibc raises its bound for
// blocks it takes straight from the system to the largest block freed so far
// (up to 32 MB), and the free space it keeps at the top of each arena to
// twice that; every thread that allocates gets an arena of its own (up to
// eight a core), and a block freed inside an arena stays the process's. The
// worker's values move between threads (read on an I/O thread, decoded on
// the blocking pool, run and answered on a stream's thread): each arena
// would keep its own peak of the blocks that passed through it, and sixteen
// streams of chunks of a few megabytes took the worker to nearly twice its
// memory budget, though what it held at once stayed within it. So blocks of
// a quarter of a megabyte and more come straight from the system and go
// back to it when freed, and the arenas are few: what the allocator keeps
// is a few megabytes beside what the budget counts.
#pragma once

#include <cstddef>

namespace vorn::server {

// Blocks of this size and more come straight from the system and go back to
// it when freed: a copy of a chunk's floats for the child, a reply, an
// answer. Smaller blocks stay in the arenas (a mapping of its own would cost
// a block a system call and its first touch of every page).
inline constexpr std::size_t kFromSystemBytes = std::size_t{256} << 10;
// Below this much free memory held by the allocator, release_free_memory
// does nothing.
inline constexpr std::size_t kReleaseAboveBytes = std::size_t{4} << 20;
// An arena keeps no more than this free at its top.
inline constexpr std::size_t kArenaTopBytes = std::size_t{1} << 20;
// Arenas at most: the threads share them beyond that. What arenas keep of
// small blocks is bounded by their number.
inline constexpr int kMaxArenas = 4;

// Fixes the glibc bounds (kFromSystemBytes, kArenaTopBytes, kMaxArenas) for
// the whole process (a served worker's); arenas made before stay. Once is
// enough; again does no harm. Elsewhere than glibc, nothing to do.
void bound_kept_memory();

// Gives the free memory the allocator holds back to the system when it holds
// at least kReleaseAboveBytes (called where large work ends: a plan, an
// upload, a large answer sent); answers whether it did. Elsewhere than glibc,
// nothing to do. Safe on any thread.
bool release_free_memory();

}  // namespace vorn::server
