// Lets worker messages hold an Event (the runtime declares its JSON forms).
#pragma once

#include "vorn/runtime/event.hpp"
#include "vorn/runtime/event_json.hpp"
#include "vorn/wire/codec.hpp"

// Forwards to the event's own functions, so the forms are defined in one place. MessagePack and
// direct text reading go through event_fields() on the member v, while read takes already buffered
// content and assigns the whole event from event_from_content.
template <>
struct vorn::wire::Codec<vorn::Event> {
    static void write_json(std::string& out, const vorn::Event& e) { vorn::write_event_json(out, e); }
    static void write_msgpack(MsgPackWriter& w, const vorn::Event& e) { vorn::event_fields().write_msgpack(w, e.v); }
    static WireStatus read(const Content& c, vorn::Event& e) {
        WIRE_TRY(e, vorn::event_from_content(c));
        return {};
    }
    static WireStatus read_text(JsonReader& r, vorn::Event& e) {
        WIRE_TRY(e.v, vorn::event_fields().read_text(r));
        return {};
    }
    static void write_debug(std::string& out, const vorn::Event& e) { out.append(vorn::event_debug(e)); }
};
