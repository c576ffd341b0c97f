/*
 * Converts data references to and from JSON, MessagePack and debug text, and reads stream formats
 * from parsed content. One union table drives the text, binary and debug forms and all the DataRef
 * readers; the JSON document is built separately by visiting the variant. A change to a variant's
 * fields therefore touches both the table and that visitor. The readers return either a complete
 * DataRef or the error.
 */
#include "vorn/core/store/data_ref_wire.hpp"

#include <optional>
#include <span>
#include <type_traits>
#include <variant>

#include "vorn/core/cache_key_wire.hpp"
#include "vorn/core/value_json.hpp"
#include "vorn/core/value_msgpack.hpp"
#include "vorn/wire/record.hpp"

namespace vorn {

namespace {

using wire::field;
using wire::Record;
using wire::Union;
using Variant = DataRef::Variant;

// The tag sits under the key type beside the variant's own fields, so a local reference looks like
// {"type": "Local", "path": "a.csv"}. The variant names here must match those data_ref_tag
// returns, which the document form uses. The table is built on the first call and shared
// afterwards.
const Union<Variant>& data_ref_union() {
    static const Union<Variant> u = Union<Variant>::internal(
        "DataRef", "type",
        {
            Union<Variant>::with_fields<DataRef::Local>(
                Record<DataRef::Local>("Local", {field("path", &DataRef::Local::path)})),
            Union<Variant>::with_fields<DataRef::S3>(Record<DataRef::S3>(
                "S3", {field("bucket", &DataRef::S3::bucket), field("key", &DataRef::S3::key),
                       field("region", &DataRef::S3::region)})),
            Union<Variant>::with_fields<DataRef::Cached>(
                Record<DataRef::Cached>("Cached", {field("cache_key", &DataRef::Cached::cache_key)})),
            Union<Variant>::with_fields<DataRef::Stream>(Record<DataRef::Stream>(
                "Stream", {field("endpoint", &DataRef::Stream::endpoint), field("format", &DataRef::Stream::format)})),
            Union<Variant>::with_fields<DataRef::Inline>(
                Record<DataRef::Inline>("Inline", {field("value", &DataRef::Inline::value)})),
            Union<Variant>::with_fields<DataRef::Zarr>(Record<DataRef::Zarr>(
                "Zarr", {field("bucket", &DataRef::Zarr::bucket), field("array_path", &DataRef::Zarr::array_path),
                         field("region", &DataRef::Zarr::region)})),
        });
    return u;
}

}  // namespace

void write_data_ref_json(std::string& out, const DataRef& ref) { data_ref_union().write_json(out, ref.v); }

std::string data_ref_to_json_text(const DataRef& ref) { return data_ref_union().to_json(ref.v); }

// Built member by member rather than by reading the text form back, which
// would have to invent an answer for a text it cannot read.
wire::Json data_ref_to_json_document(const DataRef& ref) {
    // An absent region is written as null, so the key is present in the document either way.
    const auto optional_text = [](const std::optional<std::string>& s) { return s ? wire::Json(*s) : wire::Json(); };
    wire::JsonObject obj;
    obj.set("type", wire::Json(data_ref_tag(ref.kind())));
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            // The choice has to be made at compile time: the lambda is instantiated for each
            // variant type, and a branch naming a member the type lacks would not compile.
            if constexpr (std::is_same_v<T, DataRef::Local>) {
                obj.set("path", x.path);
            } else if constexpr (std::is_same_v<T, DataRef::S3>) {
                obj.set("bucket", x.bucket);
                obj.set("key", x.key);
                obj.set("region", optional_text(x.region));
            } else if constexpr (std::is_same_v<T, DataRef::Cached>) {
                // Cache keys and inline values have document builders of their own, so these
                // nested parts are not passed through text either.
                obj.set("cache_key", cache_key_to_json_document(x.cache_key));
            } else if constexpr (std::is_same_v<T, DataRef::Stream>) {
                obj.set("endpoint", x.endpoint);
                obj.set("format", wire::Json(stream_format_wire_name(x.format)));
            } else if constexpr (std::is_same_v<T, DataRef::Inline>) {
                obj.set("value", value_to_json_document(x.value));
            } else {
                // This last branch serves Zarr. A new variant without a branch of its own would
                // land here, and would compile only if it had these three members.
                obj.set("bucket", x.bucket);
                obj.set("array_path", x.array_path);
                obj.set("region", optional_text(x.region));
            }
        },
        ref.v);
    return wire::Json(std::move(obj));
}

void write_data_ref_msgpack(wire::MsgPackWriter& w, const DataRef& ref) { data_ref_union().write_msgpack(w, ref.v); }

std::vector<std::uint8_t> data_ref_to_msgpack(const DataRef& ref, wire::MsgPackLayout layout) {
    // The caller picks the layout here, whereas write_data_ref_msgpack uses the writer it is
    // given.
    return data_ref_union().to_msgpack(ref.v, layout);
}

wire::WireResult<DataRef> data_ref_from_json_text(std::string_view text) {
    // On failure WIRE_TRY returns the error, so a DataRef is built only from a variant that was
    // read.
    WIRE_TRY(Variant v, data_ref_union().from_json(text));
    return DataRef(std::move(v));
}

wire::WireResult<DataRef> data_ref_from_content(const wire::Content& c) {
    WIRE_TRY(Variant v, data_ref_union().read(c));
    return DataRef(std::move(v));
}

wire::WireResult<DataRef> read_data_ref_json(wire::JsonReader& r) {
    WIRE_TRY(Variant v, data_ref_union().read_text(r));
    return DataRef(std::move(v));
}

wire::WireResult<DataRef> data_ref_from_msgpack(std::span<const std::uint8_t> bytes) {
    WIRE_TRY(Variant v, data_ref_union().from_msgpack(bytes));
    return DataRef(std::move(v));
}

void write_data_ref_debug(std::string& out, const DataRef& ref) { data_ref_union().write_debug(out, ref.v); }

std::string DataRef::debug() const {
    std::string out;
    write_data_ref_debug(out, *this);
    return out;
}

// A unit-only enum tagged from outside: "csv", or a one-entry map naming the
// variant (by text or index) whose value is null or an empty map.
wire::WireResult<StreamFormat> stream_format_from_content(const wire::Content& c) {
    // Repeats the wire names for the list of accepted names in the error; the lookup itself uses
    // the table behind stream_format_from_wire_name, so both must be kept alike.
    constexpr std::string_view kNames[] = {"json_lines", "csv", "arrow", "protobuf"};
    constexpr std::string_view kUnitVariant = "unit variant";
    auto by_name = [&](std::string_view name) -> wire::WireResult<StreamFormat> {
        if (auto f = stream_format_from_wire_name(name)) return *f;
        return std::unexpected(wire::unknown_variant(name, std::span<const std::string_view>(kNames)));
    };
    // The plain form: the text alone names the format, and an unknown name is an error.
    if (c.is_str()) return by_name(c.as_str());
    if (!c.is_map()) return std::unexpected(wire::invalid_type(c.describe(), wire::expect::string_or_map));

    const wire::ContentMap& m = c.as_map();
    // An empty map names no variant and a larger one is ambiguous, so both are refused. Past this
    // point m[0] exists.
    if (m.size() != 1) return std::unexpected(wire::invalid_value(wire::found::map, wire::expect::map_with_single_key));
    WIRE_TRY(wire::Identifier id, wire::read_identifier(m[0].first, wire::expect::variant_identifier));
    // Only a starting value: each path below overwrites it or returns an error.
    StreamFormat format = StreamFormat::JsonLines;
    if (id.text) {
        WIRE_TRY(format, by_name(*id.text));
    } else if (id.index < kStreamFormatCount) {
        // The cast is valid because the index was just checked against the count. Index 1 gives
        // the same format as the name csv.
        format = static_cast<StreamFormat>(id.index);
    } else {
        return std::unexpected(
            wire::invalid_value(wire::found::integer(id.index), wire::variant_index_expectation(kStreamFormatCount)));
    }
    const wire::Content& unit = m[0].second;
    // The variant carries no data, so {"csv": null} and {"csv": {}} are accepted, while {"csv": 1}
    // or a map with entries is a type error.
    if (!unit.is_null() && !(unit.is_map() && unit.as_map().empty())) {
        return std::unexpected(wire::invalid_type(unit.describe(), kUnitVariant));
    }
    return format;
}

}  // namespace vorn
