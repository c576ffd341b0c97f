// What decoding builds in memory, estimated from the bytes before they are
// decoded, so that a server can set that memory aside first and refuse what
// it cannot hold. The figures are upper estimates of what this library's
// readers build for those bytes (one pass over them, nothing of their size
// allocated): a reader's transient lists and trees count as well as the
// decoded form.
//
// A whole value whose tag comes first (as every writer puts it) is read
// straight from its bytes and estimated by what its kind builds: a tensor's
// numbers as its floats, a byte list as its bytes. A record (and a value
// whose tag follows its content) is first buffered as content: it is priced
// list by list by the rules the readers size their buffers with
// (wire/buffer_sizing.hpp: a list packed only when its first 16 items are
// numbers, any other item a node, room grown by doubling), whatever tag an
// item carries, and then by what the record's readers make of it: the parts
// that are read as values by what a value of their kind makes of the lists at
// their place, everything else as record fields or a document would be.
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
    // written (a stored upload, a stream chunk's text for its child); for a
    // message, what writing its texts for the child (a chunk's value, a
    // plan's filters and states) adds to the decoding's peak, once its
    // buffered content is let go of. A string is priced at its text as the
    // writer escapes it, never at a fixed rate per byte.
    std::uint64_t text = 0;
};

// A whole value as "/upload" decodes it: its MessagePack form when the first
// byte opens a MessagePack map, array or bin (no JSON text starts so), else
// its JSON text.
DecodeEstimate estimate_value_decode(std::string_view body);

// A record of any kind that may hold values anywhere: a stream message in
// MessagePack (`msgpack`), a control message in JSON text. `values` are the
// parts of `bytes` (views into them, none inside another) that the record's
// reader reads as whole values: what is made of each is priced by the kind
// its tag names (any kind when none comes first), and of everything else as
// record fields: `list_element` is the most a record's reader sets aside per
// element of a list it reads (a document's node at least). Whoever names a
// part vouches that it is read as a value: a value makes less of a list of
// numbers than a record's list of records does.
DecodeEstimate estimate_message_decode(std::string_view bytes, bool msgpack,
                                       std::span<const std::string_view> values = {}, std::uint64_t list_element = 0);

// Whether JSON text holds a container deeper than its reader goes
// (wire/buffer_sizing.hpp): the reader refuses it there, before any of its
// values is read. One pass, nothing allocated.
bool nests_past_json_reader(std::string_view text);

// What a value holds in memory beside the Value itself: its floats and shape,
// its bytes, or its document's nodes and texts (by capacity).
std::uint64_t held_bytes(const Value& v);

}  // namespace vorn
