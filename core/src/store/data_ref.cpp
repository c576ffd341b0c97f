/*
 * Maps stream formats and data reference kinds to their names through tables indexed by enum
 * value. Each table must therefore keep its enum's order and have an entry for each value.
 */
#include "vorn/core/store/data_ref.hpp"

namespace vorn {

namespace {

constexpr std::string_view kWireNames[] = {"json_lines", "csv", "arrow", "protobuf"};
constexpr std::string_view kDebugNames[] = {"JsonLines", "Csv", "Arrow", "Protobuf"};
constexpr std::string_view kTags[] = {"Local", "S3", "Cached", "Stream", "Inline", "Zarr"};

}  // namespace

std::string_view stream_format_wire_name(StreamFormat f) { return kWireNames[static_cast<std::size_t>(f)]; }

std::string_view stream_format_debug_name(StreamFormat f) { return kDebugNames[static_cast<std::size_t>(f)]; }

std::optional<StreamFormat> stream_format_from_wire_name(std::string_view name) {
    // The match is exact: csv is found at index 1, while Csv gives nullopt.
    for (std::size_t i = 0; i < kStreamFormatCount; ++i) {
        if (kWireNames[i] == name) return static_cast<StreamFormat>(i);
    }
    return std::nullopt;
}

std::string_view data_ref_tag(DataRef::Kind kind) { return kTags[static_cast<std::size_t>(kind)]; }

}  // namespace vorn
