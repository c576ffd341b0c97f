// Helpers for the record tests: reading a record the way an enclosing message
// does (from a buffered tree), writing it alone, and spelling bytes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/wire/codec.hpp"
#include "vorn/wire/json_reader.hpp"
#include "vorn/wire/msgpack_reader.hpp"
#include "vorn/wire/msgpack_writer.hpp"

namespace vorn::test {

using Bytes = std::vector<std::uint8_t>;

template <typename T>
std::string json_of(const T& v) {
    std::string out;
    wire::Codec<T>::write_json(out, v);
    return out;
}

template <typename T>
Bytes msgpack_of(const T& v, wire::MsgPackLayout layout = wire::MsgPackLayout::Compact) {
    wire::MsgPackWriter w(layout);
    wire::Codec<T>::write_msgpack(w, v);
    return w.take();
}

// Parsed whole first, then matched: the errors carry no position.
template <typename T>
wire::WireResult<T> read_json_tree(std::string_view text) {
    WIRE_TRY(wire::Content c, wire::parse_content(text));
    T v{};
    WIRE_CHECK(wire::Codec<T>::read(c, v));
    return v;
}

template <typename T>
wire::WireResult<T> read_msgpack_tree(std::span<const std::uint8_t> bytes) {
    WIRE_TRY(wire::Content c, wire::parse_msgpack(bytes));
    T v{};
    WIRE_CHECK(wire::Codec<T>::read(c, v));
    return v;
}

template <typename T>
std::string debug_of(const T& v) {
    std::string out;
    wire::Codec<T>::write_debug(out, v);
    return out;
}

// The error text of a failed read, or a note that it did not fail.
template <typename R>
std::string error_of(const R& r) {
    return r ? std::string("<no error>") : r.error().message();
}

// Bytes from pieces: integers are single bytes, texts their characters.
struct Piece {
    Piece(int b) : bytes{static_cast<std::uint8_t>(b)} {}
    Piece(const char* s) : bytes(s, s + std::char_traits<char>::length(s)) {}
    Bytes bytes;
};
inline Bytes bytes(std::initializer_list<Piece> pieces) {
    Bytes out;
    for (const auto& p : pieces) out.insert(out.end(), p.bytes.begin(), p.bytes.end());
    return out;
}

}  // namespace vorn::test
