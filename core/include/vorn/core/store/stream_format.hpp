// StreamFormat: the payload format of a stream reference, written on the wire
// as "json_lines", "csv", "arrow" or "protobuf".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vorn {

enum class StreamFormat : std::uint8_t { JsonLines, Csv, Arrow, Protobuf };

inline constexpr std::size_t kStreamFormatCount = 4;

// "json_lines", "csv", "arrow", "protobuf".
std::string_view stream_format_wire_name(StreamFormat f);
// "JsonLines", "Csv", "Arrow", "Protobuf".
std::string_view stream_format_debug_name(StreamFormat f);
// The format whose wire name is exactly `name` (case matters).
std::optional<StreamFormat> stream_format_from_wire_name(std::string_view name);

}  // namespace vorn
