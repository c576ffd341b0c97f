// What a record's reader holds at most for some bytes: the buffered content it
// parses them into first (list by list, as the readers size their buffers:
// wire/buffer_sizing.hpp), and what it then makes of that content (the
// record's fields, and the values in it by their kind). One pass over the
// bytes, nothing of their size allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "vorn/core/value.hpp"

namespace vorn::detail {

// A part of the bytes that is read as a whole value: where it starts, and
// the kind its tag names when the tag comes first (none: any kind).
struct ValuePart {
    std::size_t offset = 0;
    std::optional<Value::Kind> kind;
};

// What reading the bytes holds at its peak, and what it has made of them
// once their buffered content is let go of (the records and values read).
struct BufferedCost {
    std::uint64_t peak = 0;
    std::uint64_t made = 0;
};

// `parts` in the order of their offsets, none inside another. Everything
// else is read as record fields: `list_element` is the most a record's
// reader sets aside per element of a list it reads.
BufferedCost buffered_decode_bytes(std::string_view bytes, bool msgpack, std::span<const ValuePart> parts,
                                   std::uint64_t list_element);

}  // namespace vorn::detail
