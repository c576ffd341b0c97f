// Base64 (RFC 4648, standard alphabet, "=" padding, no line breaks) for the
// pickled filters that travel inside plans. The decoder takes the canonical
// form only and names the first fault exactly, since its text reaches peers
// inside the worker's "invalid message" answer.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/wire/codec.hpp"
#include "vorn/wire/errors.hpp"

namespace vorn::wire {

std::string base64_encode(std::span<const std::uint8_t> bytes);
void base64_encode_to(std::string& out, std::span<const std::uint8_t> bytes);

// Fails with "Invalid symbol {byte}, offset {i}.", "Invalid last symbol {byte},
// offset {i}.", "Invalid input length: {len}" or "Invalid padding".
wire::WireResult<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// The field codec `base64_bytes`: bytes carried as Base64 text in every form
// (a JSON string, a MessagePack str; a bin of UTF-8 text is read like a str).
struct Base64BytesCodec {
    static void write_json(std::string& out, const std::vector<std::uint8_t>& b);
    static void write_msgpack(wire::MsgPackWriter& w, const std::vector<std::uint8_t>& b);
    static wire::WireStatus read(const wire::Content& c, std::vector<std::uint8_t>& b);
    static wire::WireStatus read_text(wire::JsonReader& r, std::vector<std::uint8_t>& b);
    // The bytes as a list of decimal values, [0, 1, 2].
    static void write_debug(std::string& out, const std::vector<std::uint8_t>& b);
};

}  // namespace vorn::wire
