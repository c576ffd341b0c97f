// What the protocol's records share: their document form, a codec for a boxed
// record (a child held on the heap, written and read as the child itself),
// and one for a record type that wraps a tagged union in its member `v` (so
// that the type can carry operations of its own while its form stays the
// union's).
#pragma once

#include <string>
#include <string_view>

#include "vorn/compiler/box.hpp"
#include "vorn/wire/codec.hpp"
#include "vorn/wire/json.hpp"
#include "vorn/wire/record.hpp"

namespace vorn::protocol {

// A record's document form: its text form read back as a document, so the
// members and values are the text's own and only their order changes (a
// document keeps keys in byte order). Text nested deeper than the reader's
// limit cannot be read back and gives null; the records sent as documents
// (a worker's description of itself) never nest that deep.
wire::Json document_from_text(std::string_view text);

template <typename T, typename C = wire::Codec<T>>
struct BoxCodec {
    static void write_json(std::string& out, const Box<T>& b) { C::write_json(out, *b); }
    static void write_msgpack(wire::MsgPackWriter& w, const Box<T>& b) { C::write_msgpack(w, *b); }
    static wire::WireStatus read(const wire::Content& c, Box<T>& b) { return C::read(c, *b); }
    static wire::WireStatus read_text(wire::JsonReader& r, Box<T>& b) { return C::read_text(r, *b); }
    static void write_debug(std::string& out, const Box<T>& b) { C::write_debug(out, *b); }
};

// W holds `typename W::Variant v`; Def declares the union over W::Variant.
template <typename W, const wire::Union<typename W::Variant>& (*Def)()>
struct WrappedUnionCodec {
    static void write_json(std::string& out, const W& w) { Def().write_json(out, w.v); }
    static void write_msgpack(wire::MsgPackWriter& mw, const W& w) { Def().write_msgpack(mw, w.v); }
    static wire::WireStatus read(const wire::Content& c, W& w) {
        WIRE_TRY(w.v, Def().read(c));
        return {};
    }
    static wire::WireStatus read_text(wire::JsonReader& r, W& w) {
        WIRE_TRY(w.v, Def().read_text(r));
        return {};
    }
    static void write_debug(std::string& out, const W& w) { Def().write_debug(out, w.v); }
};

}  // namespace vorn::protocol
