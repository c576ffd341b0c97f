// The JSON forms of Event: compact text {"event_type":"NodeCompleted",...}
// with the variant's fields in declaration order; the same members as a JSON
// document (sorted by key once written); and the reader, which takes the tag
// anywhere in an object, or first in an array of the fields, and reads a tag
// given as a name or as the variant index. Events have no MessagePack form.
#pragma once

#include <string>
#include <string_view>

#include "vorn/runtime/event.hpp"
#include "vorn/wire/content.hpp"
#include "vorn/wire/errors.hpp"
#include "vorn/wire/json.hpp"
#include "vorn/wire/record.hpp"

namespace vorn {

inline constexpr std::string_view kEventTag = "event_type";

// The field lists of every variant, tagged under "event_type".
const wire::Union<Event::Variant>& event_fields();

void write_event_json(std::string& out, const Event& e);
std::string event_to_json_text(const Event& e);
wire::Json event_to_json_document(const Event& e);

// From a parsed document (the `event` member of a worker message).
wire::WireResult<Event> event_from_json_document(const wire::Json& doc);
wire::WireResult<Event> event_from_content(const wire::Content& c);
// From JSON text, parsed first: only errors met while scanning the text
// carry their position.
wire::WireResult<Event> event_from_json_text(std::string_view text);

// NodeFailed { run_id: "r", node_id: "n", error: "boom" }
std::string event_debug(const Event& e);

}  // namespace vorn

namespace vorn::wire {

// A time span on the wire: whole milliseconds as an unsigned 64-bit integer.
struct TimeSpanCodec {
    static void write_json(std::string& out, const TimeSpan& t) { write_u64(out, t.as_millis()); }
    static void write_msgpack(MsgPackWriter& w, const TimeSpan& t) { w.uint(t.as_millis()); }
    static WireStatus read(const Content& c, TimeSpan& t) {
        WIRE_TRY(auto ms, read_unsigned(c, IntWidth::U64));
        t = TimeSpan::from_millis(ms);
        return {};
    }
    static WireStatus read_text(JsonReader& r, TimeSpan& t) {
        WIRE_TRY(auto ms, r.read_unsigned(IntWidth::U64));
        t = TimeSpan::from_millis(ms);
        return {};
    }
    // Debug text as a duration: 1.5s, 12ms, 0ns.
    static void write_debug(std::string& out, const TimeSpan& t);
};

template <>
struct Codec<TimeSpan> : TimeSpanCodec {};

}  // namespace vorn::wire
