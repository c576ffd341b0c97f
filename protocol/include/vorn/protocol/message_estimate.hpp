// What decoding a message a worker receives builds, estimated from its bytes
// before they are decoded (see core/decode_estimate.hpp). The values its
// records hold where their readers read them as values (a stream chunk's
// value, a plan's input and its filters' states) are priced by what a value
// of the kind their tag names makes of the lists the reader buffered for
// them; everything else as record fields are read. Every list is priced by
// what the reader really holds for it, whatever its tag says.
//
// The values are found in a record's array form (a union's tag first) and its
// keyed form (a union's tag as the first member), as the readers read them,
// at the fields the record declarations name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vorn/core/decode_estimate.hpp"

namespace vorn {

// A StreamMessage in MessagePack.
DecodeEstimate estimate_stream_message(std::string_view bytes);
// A CoordinatorToWorker message in JSON text.
DecodeEstimate estimate_control_message(std::string_view text);

// The parts of the bytes that their readers read as values, in order.
std::vector<std::string_view> stream_message_values(std::string_view bytes);
std::vector<std::string_view> control_message_values(std::string_view text);

}  // namespace vorn
