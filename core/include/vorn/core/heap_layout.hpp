// What a block of memory costs beside its bytes, in one place: the memory
// estimates price blocks by it, and the worker maps its own large blocks by
// it. A block from the allocator's arenas carries a header; a block of
// kMappedBlockBytes and more that the worker serves maps pages of its own.
#pragma once

#include <cstdint>

namespace vorn {

// The header in front of each block, of the arenas' and of a mapped one.
inline constexpr std::uint64_t kHeapBlockHeader = 16;
// The page a mapping is made of: a mapped block takes the rest of its last.
inline constexpr std::uint64_t kHeapPage = 4096;
// Blocks of this size and more are mapped: glibc's own first bound, and the
// bound from which a serving worker maps the blocks it takes itself and
// gives them back to the system when they are freed.
inline constexpr std::uint64_t kMappedBlockBytes = 128 * 1024;
}  // namespace vorn
