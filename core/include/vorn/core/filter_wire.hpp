// Wire forms of FilterKind and RemoteTarget, both unions tagged from outside.
// A kind is its variant name ("Stateless", "Trainable", "Opaque"); readers
// also take a one-member object from the name to null or to an empty object.
// A target is a one-entry object or map from its variant name to its text
// ({"Tag":"gpu"}), the same in JSON and in both MessagePack layouts; readers
// also take the variant's index as the key in MessagePack.
//
// wire::Codec<FilterKind> and wire::Codec<RemoteTarget> let records hold them.
#pragma once

#include <string>

#include "vorn/core/filter.hpp"
#include "vorn/wire/codec.hpp"
#include "vorn/wire/content.hpp"
#include "vorn/wire/errors.hpp"
#include "vorn/wire/json.hpp"
#include "vorn/wire/json_reader.hpp"
#include "vorn/wire/msgpack_writer.hpp"

namespace vorn {

void write_filter_kind_json(std::string& out, FilterKind kind);
wire::Json filter_kind_to_json_document(FilterKind kind);
wire::WireResult<FilterKind> filter_kind_from_content(const wire::Content& c);
wire::WireResult<FilterKind> read_filter_kind_json(wire::JsonReader& r);

void write_remote_target_json(std::string& out, const RemoteTarget& target);
wire::Json remote_target_to_json_document(const RemoteTarget& target);
void write_remote_target_msgpack(wire::MsgPackWriter& w, const RemoteTarget& target);
wire::WireResult<RemoteTarget> remote_target_from_content(const wire::Content& c);
wire::WireResult<RemoteTarget> read_remote_target_json(wire::JsonReader& r);

}  // namespace vorn

namespace vorn::wire {

// FilterKind has no MessagePack form of its own; a record that holds one writes its name.
template <>
struct Codec<FilterKind> {
    static void write_json(std::string& out, FilterKind k) { write_filter_kind_json(out, k); }
    static void write_msgpack(MsgPackWriter& w, FilterKind k) { w.str(filter_kind_name(k)); }
    static WireStatus read(const Content& c, FilterKind& k) {
        WIRE_TRY(k, filter_kind_from_content(c));
        return {};
    }
    static WireStatus read_text(JsonReader& r, FilterKind& k) {
        WIRE_TRY(k, read_filter_kind_json(r));
        return {};
    }
    static void write_debug(std::string& out, FilterKind k) { out.append(filter_kind_name(k)); }
};

template <>
struct Codec<RemoteTarget> {
    static void write_json(std::string& out, const RemoteTarget& t) { write_remote_target_json(out, t); }
    static void write_msgpack(MsgPackWriter& w, const RemoteTarget& t) { write_remote_target_msgpack(w, t); }
    static WireStatus read(const Content& c, RemoteTarget& t) {
        WIRE_TRY(t, remote_target_from_content(c));
        return {};
    }
    static WireStatus read_text(JsonReader& r, RemoteTarget& t) {
        WIRE_TRY(t, read_remote_target_json(r));
        return {};
    }
    static void write_debug(std::string& out, const RemoteTarget& t) { out.append(t.display()); }
};

}  // namespace vorn::wire
