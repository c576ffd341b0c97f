// What decoding builds in memory, estimated from the bytes before they are
// decoded, so that a server can set that memory aside first and refuse what
// it cannot hold. The figures are upper estimates of what this library's
// readers build for those bytes (one pass over them, nothing allocated): a
// reader's transient lists and trees count as well as the decoded form.
//
// A whole value whose tag comes first (as every writer puts it) is estimated
// by what its kind builds: a tensor's numbers as its floats, a byte list as
// its bytes. Everything else (a JSON document, a tag after its content, a
// record that holds values) is estimated at the rates of the costliest path
// any reader takes for each item: a number as a packed cell and a document
// node, any other item as a buffered node and a document member, each with
// room to grow. Those rates are sound whatever a peer puts where, but far
// above what a tensor costs: a record's parts that its reader reads as values
// (a stream chunk's value, a plan's input) are named by the record's layer
// and estimated by their kind.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "vorn/core/value.hpp"

namespace vorn {

struct DecodeEstimate {
    // What the readers hold at most while decoding, the decoded form included
    // (not the bytes being decoded).
    std::uint64_t decoding = 0;
    // What the decoded form's compact JSON text holds at most while it is
    // written (a stored upload, a stream chunk's text for its child).
    std::uint64_t text = 0;
};

// A whole value as "/upload" decodes it: its MessagePack form when the first
// byte opens a MessagePack map, array or bin (no JSON text starts so), else
// its JSON text.
DecodeEstimate estimate_value_decode(std::string_view body);

// A record of any kind that may hold values anywhere: a stream message in
// MessagePack (`msgpack`), a control message in JSON text. `values` are the
// parts of `bytes` (views into them, none inside another) that the record's
// reader reads as whole values: each is estimated by what a value of the
// kind its tag names builds from the record's buffered content, and
// everything else at the costliest rates. Whoever names a part vouches
// that it is read as a value: a value's rates are far below a document's.
DecodeEstimate estimate_message_decode(std::string_view bytes, bool msgpack,
                                       std::span<const std::string_view> values = {}, std::uint64_t list_element = 0);

// What a value holds in memory beside the Value itself: its floats and shape,
// its bytes, or its document's nodes and texts (by capacity).
std::uint64_t held_bytes(const Value& v);

}  // namespace vorn
