// Codec<T>: how one kind of value is written and read in every form. A codec
// is a struct of five static functions:
//
//     static void write_json(std::string& out, const T& v);        // compact JSON text
//     static void write_msgpack(MsgPackWriter& w, const T& v);     // MessagePack
//     static WireStatus read(const Content& c, T& v);              // from a buffered tree
//     static WireStatus read_text(JsonReader& r, T& v);            // straight from JSON text
//     static void write_debug(std::string& out, const T& v);       // one-line debug text
//
// The built-in ones cover texts, booleans, unsigned integers, floats, JSON
// documents, optionals, lists and maps with text keys. A type with its own
// form specializes Codec<T> (a record: `struct Codec<X> : RecordCodec<X, x_record> {}`,
// see record.hpp). Where one C++ type has several forms, a field names its
// codec explicitly: `field<UsizeCodec>("cpu_cores", &Caps::cpu_cores)`.
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "vorn/wire/content.hpp"
#include "vorn/wire/datetime.hpp"
#include "vorn/wire/debug_text.hpp"
#include "vorn/wire/errors.hpp"
#include "vorn/wire/json.hpp"
#include "vorn/wire/json_reader.hpp"
#include "vorn/wire/json_writer.hpp"
#include "vorn/wire/msgpack_writer.hpp"

namespace vorn::wire {

template <typename T>
struct Codec;

// The debug rendering of a float: 1.0, 0.1, 1e16, 1.5e-7, NaN, inf.
void write_debug_f64(std::string& out, double v);
void write_debug_f32(std::string& out, float v);
// Null, Bool(true), Number(1.0), String("a"), Array [..], Object {"k": ..}.
void write_debug_json(std::string& out, const Json& doc);

template <>
struct Codec<std::string> {
    static void write_json(std::string& out, const std::string& v) { wire::write_string(out, v); }
    static void write_msgpack(MsgPackWriter& w, const std::string& v) { w.str(v); }
    static WireStatus read(const Content& c, std::string& v) {
        WIRE_TRY(v, read_string(c));
        return {};
    }
    static WireStatus read_text(JsonReader& r, std::string& v) {
        WIRE_TRY(v, r.read_string());
        return {};
    }
    static void write_debug(std::string& out, const std::string& v) { write_debug_string(out, v); }
};

template <>
struct Codec<bool> {
    static void write_json(std::string& out, bool v) { out.append(v ? "true" : "false"); }
    static void write_msgpack(MsgPackWriter& w, bool v) { w.boolean(v); }
    static WireStatus read(const Content& c, bool& v) {
        WIRE_TRY(v, read_bool(c));
        return {};
    }
    static WireStatus read_text(JsonReader& r, bool& v) {
        WIRE_TRY(v, r.read_bool());
        return {};
    }
    static void write_debug(std::string& out, bool v) { out.append(v ? "true" : "false"); }
};

// Unsigned integers of a declared width; the width names itself in errors.
template <typename T, IntWidth W>
struct UnsignedCodec {
    static void write_json(std::string& out, T v) { write_u64(out, v); }
    static void write_msgpack(MsgPackWriter& w, T v) { w.uint(v); }
    static WireStatus read(const Content& c, T& v) {
        WIRE_TRY(auto u, read_unsigned(c, W));
        v = static_cast<T>(u);
        return {};
    }
    static WireStatus read_text(JsonReader& r, T& v) {
        WIRE_TRY(auto u, r.read_unsigned(W));
        v = static_cast<T>(u);
        return {};
    }
    static void write_debug(std::string& out, T v) { write_u64(out, v); }
};
using U8Codec = UnsignedCodec<std::uint8_t, IntWidth::U8>;
using U32Codec = UnsignedCodec<std::uint32_t, IntWidth::U32>;
using U64Codec = UnsignedCodec<std::uint64_t, IntWidth::U64>;
using UsizeCodec = UnsignedCodec<std::uint64_t, IntWidth::Usize>;  // named "usize"

template <>
struct Codec<std::uint8_t> : U8Codec {};
template <>
struct Codec<std::uint32_t> : U32Codec {};
template <>
struct Codec<std::uint64_t> : U64Codec {};

template <>
struct Codec<double> {
    static void write_json(std::string& out, double v) { write_f64(out, v); }
    static void write_msgpack(MsgPackWriter& w, double v) { w.f64(v); }
    static WireStatus read(const Content& c, double& v) {
        WIRE_TRY(v, read_f64(c));
        return {};
    }
    static WireStatus read_text(JsonReader& r, double& v) {
        WIRE_TRY(v, r.read_f64());
        return {};
    }
    static void write_debug(std::string& out, double v) { write_debug_f64(out, v); }
};

// A 64-bit float that reads null (nil) back as NaN, for figures written as
// null when not finite (metric values, tensor values).
struct F64OrNullCodec : Codec<double> {
    static WireStatus read(const Content& c, double& v) {
        WIRE_TRY(v, read_f64_or_null(c));
        return {};
    }
    static WireStatus read_text(JsonReader& r, double& v) {
        WIRE_TRY(v, r.read_f64_or_null());
        return {};
    }
};

template <>
struct Codec<float> {
    static void write_json(std::string& out, float v) { write_f32(out, v); }
    static void write_msgpack(MsgPackWriter& w, float v) { w.f32(v); }
    static WireStatus read(const Content& c, float& v) {
        WIRE_TRY(v, read_f32(c));
        return {};
    }
    static WireStatus read_text(JsonReader& r, float& v) {
        WIRE_TRY(v, r.read_f32());
        return {};
    }
    static void write_debug(std::string& out, float v) { write_debug_f32(out, v); }
};

// A free-form JSON document ("any valid JSON value").
template <>
struct Codec<Json> {
    static void write_json(std::string& out, const Json& v) { wire::write_json(out, v); }
    static void write_msgpack(MsgPackWriter& w, const Json& v) { w.json(v); }
    static WireStatus read(const Content& c, Json& v) {
        WIRE_TRY(v, read_json(c));
        return {};
    }
    static WireStatus read_text(JsonReader& r, Json& v) {
        WIRE_TRY(v, r.read_json());
        return {};
    }
    static void write_debug(std::string& out, const Json& v) { write_debug_json(out, v); }
};

// none as null (nil); a value by the inner codec.
template <typename T, typename C = Codec<T>>
struct OptionalCodec {
    static void write_json(std::string& out, const std::optional<T>& v) {
        if (v) C::write_json(out, *v); else out.append("null");
    }
    static void write_msgpack(MsgPackWriter& w, const std::optional<T>& v) {
        if (v) C::write_msgpack(w, *v); else w.nil();
    }
    static WireStatus read(const Content& c, std::optional<T>& v) {
        if (c.is_null()) {
            v.reset();
            return {};
        }
        T inner{};
        WIRE_CHECK(C::read(c, inner));
        v = std::move(inner);
        return {};
    }
    static WireStatus read_text(JsonReader& r, std::optional<T>& v) {
        WIRE_TRY(bool was_null, r.read_null_if_present());
        if (was_null) {
            v.reset();
            return {};
        }
        T inner{};
        WIRE_CHECK(C::read_text(r, inner));
        v = std::move(inner);
        return {};
    }
    static void write_debug(std::string& out, const std::optional<T>& v) {
        if (!v) {
            out.append("None");
            return;
        }
        out.append("Some(");
        C::write_debug(out, *v);
        out.push_back(')');
    }
};
template <typename T>
struct Codec<std::optional<T>> : OptionalCodec<T> {};

// A list: a JSON array, a MessagePack array ("a sequence").
template <typename T, typename C = Codec<T>>
struct ListCodec {
    static void write_json(std::string& out, const std::vector<T>& v) {
        out.push_back('[');
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out.push_back(',');
            C::write_json(out, v[i]);
        }
        out.push_back(']');
    }
    static void write_msgpack(MsgPackWriter& w, const std::vector<T>& v) {
        w.array_header(v.size());
        for (const auto& e : v) C::write_msgpack(w, e);
    }
    static WireStatus read(const Content& c, std::vector<T>& v) {
        // Lists of floats convert packed numbers without building nodes.
        if constexpr (std::is_same_v<C, Codec<double>> || std::is_same_v<C, F64OrNullCodec>) {
            WIRE_TRY(v, read_f64_list(c, std::is_same_v<C, F64OrNullCodec>));
            return {};
        }
        if (!c.is_seq()) return std::unexpected(invalid_type(c.describe(), expect::a_sequence));
        v.clear();
        v.reserve(c.as_seq().size());
        for (const auto& e : c.as_seq()) {
            T item{};
            WIRE_CHECK(C::read(e, item));
            v.push_back(std::move(item));
        }
        return {};
    }
    static WireStatus read_text(JsonReader& r, std::vector<T>& v) {
        WIRE_CHECK(r.begin_array(expect::a_sequence));
        v.clear();
        WireStatus body = [&]() -> WireStatus {
            while (true) {
                WIRE_TRY(bool more, r.next_element());
                if (!more) return {};
                T item{};
                WIRE_CHECK(C::read_text(r, item));
                v.push_back(std::move(item));
            }
        }();
        return r.end_array(std::move(body));
    }
    static void write_debug(std::string& out, const std::vector<T>& v) {
        out.push_back('[');
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out.append(", ");
            C::write_debug(out, v[i]);
        }
        out.push_back(']');
    }
};
template <typename T>
struct Codec<std::vector<T>> : ListCodec<T> {};

// A map with text keys ("a map"); a repeated key keeps its last value.
template <typename T, typename C = Codec<T>>
struct MapCodec {
    using M = std::map<std::string, T>;
    static void write_json(std::string& out, const M& m) {
        out.push_back('{');
        bool first = true;
        for (const auto& [k, v] : m) {
            if (!first) out.push_back(',');
            first = false;
            wire::write_string(out, k);
            out.push_back(':');
            C::write_json(out, v);
        }
        out.push_back('}');
    }
    static void write_msgpack(MsgPackWriter& w, const M& m) {
        w.map_header(m.size());
        for (const auto& [k, v] : m) {
            w.str(k);
            C::write_msgpack(w, v);
        }
    }
    static WireStatus read(const Content& c, M& m) {
        if (!c.is_map()) return std::unexpected(invalid_type(c.describe(), expect::a_map));
        m.clear();
        for (const auto& [key, val] : c.as_map()) {
            WIRE_TRY(auto k, read_string(key));
            T item{};
            WIRE_CHECK(C::read(val, item));
            m.insert_or_assign(std::move(k), std::move(item));
        }
        return {};
    }
    static WireStatus read_text(JsonReader& r, M& m) {
        WIRE_CHECK(r.begin_object(expect::a_map));
        m.clear();
        WireStatus body = [&]() -> WireStatus {
            while (true) {
                WIRE_TRY(auto key, r.next_key());
                if (!key) return {};
                T item{};
                WIRE_CHECK(C::read_text(r, item));
                m.insert_or_assign(std::move(*key), std::move(item));
            }
        }();
        return r.end_object(std::move(body));
    }
    static void write_debug(std::string& out, const M& m) {
        out.push_back('{');
        bool first = true;
        for (const auto& [k, v] : m) {
            if (!first) out.append(", ");
            first = false;
            write_debug_string(out, k);
            out.append(": ");
            C::write_debug(out, v);
        }
        out.push_back('}');
    }
};
template <typename T>
struct Codec<std::map<std::string, T>> : MapCodec<T> {};

}  // namespace vorn::wire
