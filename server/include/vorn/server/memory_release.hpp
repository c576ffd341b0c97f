// Giving freed memory back to the system after large work. glibc raises its
// bound for blocks it takes straight from the system to the largest block
// freed so far (up to 32 MB), and the free space it keeps at the top of each
// arena to twice that; every thread that allocates has an arena of its own,
// and trimming does not reach the tops of those. A worker that moved values
// of some megabytes on its many threads would so keep hundreds of megabytes
// while idle.
#pragma once

#include <cstddef>

namespace vorn::server {

// Blocks of this size and more come straight from the system and go back to
// it when freed. Below this much free memory held by the allocator,
// release_free_memory does nothing.
inline constexpr std::size_t kReleaseAboveBytes = std::size_t{4} << 20;
// An arena keeps no more than this free at its top.
inline constexpr std::size_t kArenaTopBytes = std::size_t{1} << 20;

// Fixes both glibc bounds (kReleaseAboveBytes, kArenaTopBytes) for the whole
// process (a served worker's). Once is enough; again does no harm. Elsewhere
// than glibc, nothing to do.
void bound_kept_memory();

// Gives the free memory the allocator holds back to the system when it holds
// at least kReleaseAboveBytes (called where large work ends: a plan, an
// upload, a large answer sent); answers whether it did. Elsewhere than glibc,
// nothing to do. Safe on any thread.
bool release_free_memory();

}  // namespace vorn::server
