// How the readers size what they buffer: how deep they go, when a list of
// numbers is packed, how far a length header is trusted, how a list grows as
// its elements come.
// The readers size their buffers through these rules alone, and whoever
// estimates what reading some bytes will take (before reading them) prices
// them by the same rules, so that the two cannot come apart.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace vorn::wire {

// Arrays and objects nest at most this many levels in JSON text (one more is
// "recursion limit exceeded"); arrays, maps and extension items at most this
// many in MessagePack (one more is "depth limit exceeded"). A reader stops
// there, having built what came before; an estimate walks no deeper.
inline constexpr int kJsonMaxDepth = 127;
inline constexpr int kMsgPackMaxDepth = 1023;

// A list is held packed (a word and a kind tag per element) once its first
// kPackFrom elements have all been numbers or nulls; every other list is
// held as nodes.
inline constexpr std::size_t kPackFrom = 16;

// A length header is trusted for pre-sizing only up to 1 MiB of elements
// (131,072 floats, 1,048,576 bytes); longer lists grow as elements arrive.
inline constexpr std::size_t kMaxTrustedBytes = std::size_t{1} << 20;
inline constexpr std::size_t cautious_count(std::uint64_t count, std::size_t element_size) {
    const std::size_t limit = kMaxTrustedBytes / (element_size ? element_size : 1);
    return count < limit ? static_cast<std::size_t>(count) : limit;
}

// Bytes of JSON list text per part when a list of plain floats is read in
// parts: below this a thread costs more than the parsing it takes over. A
// list buffered as content is tried so (its floats read into parts, joined,
// then packed) only when at least kOnePassListMinRest bytes of the text
// remain at its start; each part has room for exactly its values.
inline constexpr std::size_t kReadBytesPerPart = std::size_t{1} << 16;
inline constexpr std::size_t kOnePassListMinRest = 2 * kReadBytesPerPart;

// A full buffer that takes one more element moves to this many; while it
// moves, the old block and the new one are both held.
inline constexpr std::size_t kGrowthFactor = 2;
inline constexpr std::size_t grown_capacity(std::size_t capacity) {
    return capacity == 0 ? 1 : kGrowthFactor * capacity;
}

// Makes room for one more element of `v` as the rules above say.
template <typename V>
void room_for_one_more(V& v) {
    if (v.size() == v.capacity()) v.reserve(grown_capacity(v.capacity()));
}

// A buffer that starts with room for `reserved` elements and has `n` pushed
// onto it one by one: its room at the end, and the most it holds at once
// (both in elements), the last move's old and new blocks together.
struct Growth {
    std::uint64_t capacity = 0;
    std::uint64_t peak = 0;
};
inline constexpr Growth growth_to(std::uint64_t n, std::uint64_t reserved) {
    Growth g{reserved, reserved};
    while (g.capacity < n) {
        const std::uint64_t next = grown_capacity(static_cast<std::size_t>(g.capacity));
        g.peak = std::max(g.peak, g.capacity + next);
        g.capacity = next;
    }
    return g;
}

}  // namespace vorn::wire
