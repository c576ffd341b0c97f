// Wire forms of DataRef and StreamFormat, declared once as a tagged union
// (tag "type", variant names "Local", "S3", "Cached", "Stream", "Inline",
// "Zarr"; fields in declaration order; `region` always written, null when
// absent). That one declaration gives:
//   - JSON text: {"type":"S3","bucket":"b","key":"k","region":null}
//   - JSON document: the same members, sorted by key when written
//   - MessagePack: ["S3","b","k",nil] (compact), or a map with "type" first (keyed)
//   - readers from JSON text (tag anywhere; tag-stage errors carry the
//     position) and from a decoded tree (also byte-string names and index tags)
//   - the debug text: S3 { bucket: "b", key: "k", region: None }
// wire::Codec<DataRef> and wire::Codec<StreamFormat> let records hold them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/core/store/data_ref.hpp"
#include "vorn/wire/codec.hpp"
#include "vorn/wire/content.hpp"
#include "vorn/wire/errors.hpp"
#include "vorn/wire/json.hpp"
#include "vorn/wire/json_reader.hpp"
#include "vorn/wire/msgpack_writer.hpp"

namespace vorn {

void write_data_ref_json(std::string& out, const DataRef& ref);
std::string data_ref_to_json_text(const DataRef& ref);
wire::Json data_ref_to_json_document(const DataRef& ref);
void write_data_ref_msgpack(wire::MsgPackWriter& w, const DataRef& ref);
std::vector<std::uint8_t> data_ref_to_msgpack(const DataRef& ref,
                                              wire::MsgPackLayout layout = wire::MsgPackLayout::Compact);

// A whole JSON text holding one reference and nothing after it but whitespace.
wire::WireResult<DataRef> data_ref_from_json_text(std::string_view text);
// A reference nested in a record that was decoded whole first (JSON or MessagePack).
wire::WireResult<DataRef> data_ref_from_content(const wire::Content& c);
// A reference nested in a record read straight from JSON text.
wire::WireResult<DataRef> read_data_ref_json(wire::JsonReader& r);
// A whole MessagePack item holding one reference.
wire::WireResult<DataRef> data_ref_from_msgpack(std::span<const std::uint8_t> bytes);

void write_data_ref_debug(std::string& out, const DataRef& ref);

wire::WireResult<StreamFormat> stream_format_from_content(const wire::Content& c);

}  // namespace vorn

namespace vorn::wire {

template <>
struct Codec<StreamFormat> {
    static void write_json(std::string& out, StreamFormat f) { write_string(out, stream_format_wire_name(f)); }
    static void write_msgpack(MsgPackWriter& w, StreamFormat f) { w.str(stream_format_wire_name(f)); }
    static WireStatus read(const Content& c, StreamFormat& f) {
        WIRE_TRY(f, stream_format_from_content(c));
        return {};
    }
    // Read from its parsed content, like any value nested in a reference.
    static WireStatus read_text(JsonReader& r, StreamFormat& f) {
        WIRE_TRY(auto c, r.read_content());
        auto format = stream_format_from_content(c);
        if (!format) {
            WireError e = format.error();
            r.fix_position(e);
            return std::unexpected(std::move(e));
        }
        f = *format;
        return {};
    }
    static void write_debug(std::string& out, StreamFormat f) { out.append(stream_format_debug_name(f)); }
};

template <>
struct Codec<DataRef> {
    static void write_json(std::string& out, const DataRef& v) { write_data_ref_json(out, v); }
    static void write_msgpack(MsgPackWriter& w, const DataRef& v) { write_data_ref_msgpack(w, v); }
    static WireStatus read(const Content& c, DataRef& v) {
        WIRE_TRY(v, data_ref_from_content(c));
        return {};
    }
    static WireStatus read_text(JsonReader& r, DataRef& v) {
        WIRE_TRY(v, read_data_ref_json(r));
        return {};
    }
    static void write_debug(std::string& out, const DataRef& v) { write_data_ref_debug(out, v); }
};

}  // namespace vorn::wire
