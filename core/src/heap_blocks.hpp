// What the estimates take the allocator and the standard library to do with
// a request for memory, in one place: each block carries a header and is
// rounded up, a block large enough to be mapped may take up to a page more,
// a string short enough lives inside its object with no block at all, and a
// shared object carries its counts.
#pragma once

#include <cstdint>

#include "vorn/core/heap_layout.hpp"

namespace vorn::detail {

// A string this long or shorter lives inside its object; a longer one read
// from JSON text starts with room for twice that.
inline constexpr std::uint64_t kInlineString = 15;

// What std::make_shared puts beside its object in the same block: the
// shared and weak counts.
inline constexpr std::uint64_t kSharedCounts = 16;

// What the allocator hands out for `bytes`: a header and rounding, and for a
// block it maps, up to a page more.
inline constexpr std::uint64_t block(std::uint64_t bytes) {
    return bytes == 0 ? 0 : bytes + kHeapBlockHeader + (bytes >= kMappedBlockBytes ? kHeapPage : 0);
}

// The block a string of `length` bytes holds (its terminating zero included).
inline constexpr std::uint64_t string_block(std::uint64_t length) {
    return length > kInlineString ? block(length + 1) : 0;
}

}  // namespace vorn::detail
