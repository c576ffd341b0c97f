/*
 * Builds Content values, which carry an origin and an integer form beside the value, and reads
 * them back as plain C++ types or Json. The factories settle how a value is stored, and the read_
 * functions at the end rely on that when they pick a branch by kind. A sequence may be held as
 * shared packed number cells instead of nodes; as_seq, comparison and read_json each deal with
 * both layouts. A reader that cannot take a value returns an error built from describe() or the
 * found:: texts, together with what was expected.
 */
#include "vorn/wire/content.hpp"

#include <cmath>
#include <limits>

#include "vorn/wire/utf8.hpp"

namespace vorn::wire {

Content Content::unsigned_int(std::uint64_t v, Origin o, IntForm form) {
    Content c(o, v);
    c.form_ = form;
    return c;
}

// A value of zero or more is stored as unsigned, so equal integers have one representation
// whichever factory made them: 5 becomes Unsigned 5, while -5 stays Signed. read_unsigned counts
// on this when it turns down every Signed value.
Content Content::signed_int(std::int64_t v, Origin o, IntForm form) {
    Content c = v >= 0 ? Content(o, static_cast<std::uint64_t>(v)) : Content(o, v);
    c.form_ = form;
    return c;
}

Content Content::numbers(std::shared_ptr<const NumberCells> cells) {
    // Read before the move, since cells may be empty once it has been handed on. The pointer must
    // not be null.
    Origin o = cells->origin();
    return Content(o, std::move(cells));
}

// Returns a borrowed pointer, or null when the value is not held as packed cells. It must not be
// kept past a change to this Content, such as the non-const as_seq(), which drops the cells.
const NumberCells* Content::packed() const {
    if (auto* p = std::get_if<std::shared_ptr<const NumberCells>>(&v_)) return p->get();
    return nullptr;
}

// Leaves the packed layout in place and hands out the expanded nodes of the cells. On a value that
// is no sequence std::get throws.
const ContentSeq& Content::as_seq() const {
    if (const NumberCells* cells = packed()) return cells->expanded();
    return std::get<ContentSeq>(v_);
}

// A caller with write access may change the nodes, and the shared cells are const, so the value
// first gives them up for its own copy. Other holders of the same cells see no change, and
// packed() returns null here afterwards.
ContentSeq& Content::as_seq() {
    if (const NumberCells* cells = packed()) {
        ContentSeq nodes = cells->expanded();  // copied before the cells may go
        v_ = std::move(nodes);                 // nodes of its own from now on
    }
    return std::get<ContentSeq>(v_);
}

bool operator==(const Content& a, const Content& b) {
    // Origin and integer form are part of equality: the same number from two origins compares
    // unequal.
    if (a.origin_ != b.origin_ || a.form_ != b.form_) return false;
    // The variant's own comparison would call a packed and an unpacked sequence different, and
    // would compare two packed ones by pointer. Going through as_seq() compares the elements
    // instead.
    if ((a.packed() || b.packed()) && a.kind() == Content::Kind::Seq && b.kind() == Content::Kind::Seq) {
        return a.as_seq() == b.as_seq();
    }
    return a.v_ == b.v_;
}

// Gives 0.0 for a kind that is no number, so callers check the kind first. Integers above 2^53 may
// be rounded: 9007199254740993 becomes 9007199254740992.
double Content::number_as_f64() const {
    switch (kind()) {
        case Kind::Unsigned: return static_cast<double>(as_unsigned());
        case Kind::Signed: return static_cast<double>(as_signed());
        case Kind::F32: return static_cast<double>(as_f32());
        case Kind::F64: return as_f64();
        default: return 0.0;
    }
}

std::string Content::describe() const {
    // The origin changes the wording for Null and F64 only; the other kinds read the same for each
    // origin.
    bool json = origin_ == Origin::Json;
    switch (kind()) {
        case Kind::Null: return std::string(json ? found::json_null : found::unit);
        case Kind::Bool: return found::boolean(as_bool());
        case Kind::Unsigned: return found::integer(as_unsigned());
        case Kind::Signed: return found::integer(as_signed());
        case Kind::F32: return found::msgpack_float(static_cast<double>(as_f32()));
        case Kind::F64: return json ? found::json_float(as_f64()) : found::msgpack_float(as_f64());
        case Kind::Str: return found::string(as_str());
        case Kind::Bin: return std::string(found::byte_array);
        case Kind::Seq: return std::string(found::sequence);
        case Kind::Map: return std::string(found::map);
        case Kind::Ext: return std::string(found::newtype_struct);
    }
    return {};
}

// Converts depth first and stamps the same origin on each node, object keys included, because
// describe() and operator== look at the origin of the single node.
Content content_from_json(const Json& doc, Origin origin) {
    switch (doc.kind()) {
        case Json::Kind::Null: return Content::null(origin);
        case Json::Kind::Bool: return Content::boolean(doc.as_bool(), origin);
        case Json::Kind::Unsigned: return Content::unsigned_int(doc.as_unsigned(), origin);
        case Json::Kind::Negative: return Content::signed_int(doc.as_negative(), origin);
        case Json::Kind::Float: return Content::f64(doc.as_float(), origin);
        case Json::Kind::String: return Content::str(doc.as_string(), origin);
        case Json::Kind::Array: {
            ContentSeq s;
            s.reserve(doc.as_array().size());
            for (const auto& e : doc.as_array()) s.push_back(content_from_json(e, origin));
            return Content::seq(std::move(s), origin);
        }
        case Json::Kind::Object: {
            ContentMap m;
            m.reserve(doc.as_object().size());
            for (const auto& [k, v] : doc.as_object()) m.emplace_back(Content::str(k, origin), content_from_json(v, origin));
            return Content::map(std::move(m), origin);
        }
    }
    return Content::null(origin);
}

std::string_view int_width_name(IntWidth w) {
    switch (w) {
        case IntWidth::U8: return "u8";
        case IntWidth::U16: return "u16";
        case IntWidth::U32: return "u32";
        case IntWidth::U64: return "u64";
        case IntWidth::Usize: return "usize";
    }
    return "u64";
}

// U64 and Usize share the default branch, so for them the range check in read_unsigned can never
// fail.
std::uint64_t int_width_max(IntWidth w) {
    switch (w) {
        case IntWidth::U8: return 0xff;
        case IntWidth::U16: return 0xffff;
        case IntWidth::U32: return 0xffffffffu;
        default: return std::numeric_limits<std::uint64_t>::max();
    }
}

WireResult<std::string> read_string(const Content& c) {
    if (c.is_str()) return c.as_str();
    if (c.kind() == Content::Kind::Bin) {
        // Binary data passes as a string if it is valid UTF-8. Otherwise the error is an invalid
        // value rather than an invalid type, since the kind was acceptable and only the bytes were
        // not.
        std::string_view s(reinterpret_cast<const char*>(c.as_bin().data()), c.as_bin().size());
        if (is_valid_utf8(s)) return std::string(s);
        return std::unexpected(invalid_value(found::byte_array, expect::a_string));
    }
    return std::unexpected(invalid_type(c.describe(), expect::a_string));
}

WireResult<bool> read_bool(const Content& c) {
    if (c.kind() == Content::Kind::Bool) return c.as_bool();
    return std::unexpected(invalid_type(c.describe(), expect::a_boolean));
}

WireResult<std::uint64_t> read_unsigned(const Content& c, IntWidth w) {
    std::string_view name = int_width_name(w);
    if (c.kind() == Content::Kind::Unsigned) {
        // The width's name doubles as the expected text: 300 read as U8 is an invalid value where
        // "u8" was expected.
        if (c.as_unsigned() > int_width_max(w)) return std::unexpected(invalid_value(found::integer(c.as_unsigned()), name));
        return c.as_unsigned();
    }
    // A negative integer is reported as a bad value, while a float, even 3.0, falls through to the
    // type error below.
    if (c.kind() == Content::Kind::Signed) return std::unexpected(invalid_value(found::integer(c.as_signed()), name));
    return std::unexpected(invalid_type(c.describe(), name));
}

WireResult<std::int64_t> read_i64(const Content& c) {
    if (c.kind() == Content::Kind::Signed) return c.as_signed();
    if (c.kind() == Content::Kind::Unsigned) {
        // Compared as unsigned before the cast: 9223372036854775808 is one past the largest i64
        // and would otherwise turn negative.
        if (c.as_unsigned() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::unexpected(invalid_value(found::integer(c.as_unsigned()), "i64"));
        }
        return static_cast<std::int64_t>(c.as_unsigned());
    }
    return std::unexpected(invalid_type(c.describe(), "i64"));
}

WireResult<double> read_f64(const Content& c) {
    if (c.is_number()) return c.number_as_f64();
    return std::unexpected(invalid_type(c.describe(), "f64"));
}

WireResult<float> read_f32(const Content& c) {
    // An F32 is returned as it is; other numbers go through double and are then narrowed, which
    // can lose digits.
    if (c.kind() == Content::Kind::F32) return c.as_f32();
    if (c.is_number()) return static_cast<float>(c.number_as_f64());
    return std::unexpected(invalid_type(c.describe(), "f32"));
}

// Counterpart of read_json, which writes NaN and the infinities as null. All of them come back as
// NaN, so an infinity does not survive the round trip.
WireResult<double> read_f64_or_null(const Content& c) {
    if (c.is_null()) return std::numeric_limits<double>::quiet_NaN();
    return read_f64(c);
}

WireResult<Json> read_json(const Content& c) {
    switch (c.kind()) {
        case Content::Kind::Null: return Json();
        case Content::Kind::Bool: return Json(c.as_bool());
        case Content::Kind::Unsigned: return Json(c.as_unsigned());
        case Content::Kind::Signed: return Json(c.as_signed());
        case Content::Kind::F32:
        case Content::Kind::F64: {
            double d = c.number_as_f64();
            if (!std::isfinite(d)) return Json();  // no JSON number for it
            return Json(d);
        }
        case Content::Kind::Str: return Json(c.as_str());
        case Content::Kind::Seq: {
            // Packed cells are converted straight from their words, which spares building the
            // expanded nodes. The result has to match what the node loop below gives for the same
            // elements.
            if (const NumberCells* cells = c.packed()) {
                JsonArray a;
                a.reserve(cells->size());
                for (std::size_t i = 0; i < cells->size(); ++i) {
                    switch (cells->kind_at(i)) {
                        case Content::Kind::Unsigned: a.emplace_back(cells->unsigned_at(i)); break;
                        // The cell's word is reinterpreted as signed, which restores the negative
                        // value.
                        case Content::Kind::Signed: a.emplace_back(static_cast<std::int64_t>(cells->words()[i])); break;
                        case Content::Kind::Null: a.emplace_back(); break;
                        default: {
                            double d = cells->f64_at(i);
                            if (std::isfinite(d)) a.emplace_back(d); else a.emplace_back();  // no JSON number for it
                        }
                    }
                }
                return Json(std::move(a));
            }
            JsonArray a;
            a.reserve(c.as_seq().size());
            for (const auto& e : c.as_seq()) {
                WIRE_TRY(Json j, read_json(e));
                a.push_back(std::move(j));
            }
            return Json(std::move(a));
        }
        case Content::Kind::Map: {
            std::vector<JsonObject::Member> members;
            members.reserve(c.as_map().size());
            for (const auto& [k, v] : c.as_map()) {
                // Keys must be Str: an integer or binary key fails the whole conversion, even
                // where read_string would accept the bytes.
                if (!k.is_str()) return std::unexpected(invalid_type(k.describe(), "a string key"));
                WIRE_TRY(Json j, read_json(v));
                members.emplace_back(k.as_str(), std::move(j));
            }
            return Json(JsonObject::from_members(std::move(members)));
        }
        // JSON has no counterpart for these two, so they end in the type error below, also when
        // nested in a sequence or map.
        case Content::Kind::Bin:
        case Content::Kind::Ext: break;
    }
    return std::unexpected(invalid_type(c.describe(), expect::any_json));
}

WireStatus read_unit(const Content& c, std::string_view expected) {
    if (c.is_null()) return {};
    return std::unexpected(invalid_type(c.describe(), expected));
}

// An identifier is either a name or a number: text and bytes fill the name and leave the number 0,
// an integer leaves the name empty and fills the number.
WireResult<Identifier> read_identifier(const Content& c, std::string_view expected) {
    switch (c.kind()) {
        case Content::Kind::Str: return Identifier{c.as_str(), 0};
        case Content::Kind::Bin:
            return Identifier{std::string(reinterpret_cast<const char*>(c.as_bin().data()), c.as_bin().size()), 0};
        case Content::Kind::Unsigned:
            // Only the U8 and U64 forms count as an identifier; an integer of another form gets
            // the type error, whatever its value.
            if (c.int_form() == IntForm::U8 || c.int_form() == IntForm::U64) return Identifier{std::nullopt, c.as_unsigned()};
            break;
        default: break;
    }
    return std::unexpected(invalid_type(c.describe(), expected));
}

}  // namespace vorn::wire
