/*
 * Appends MessagePack items to one growing byte buffer, out_. Integers, lengths and counts take
 * the shortest form that holds them, while floats keep their width. No open container is tracked:
 * after a header the caller must write exactly the elements it announced, or the items that follow
 * are read as part of it.
 */
#include "vorn/wire/msgpack_writer.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace vorn::wire {

// Appends the low `nbytes` bytes of v, highest first. A negative number cast to unsigned keeps its
// two's complement this way: -200 in two bytes is ff 38.
void MsgPackWriter::be(std::uint64_t v, int nbytes) {
    for (int i = nbytes - 1; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void MsgPackWriter::nil() { out_.push_back(0xc0); }

void MsgPackWriter::boolean(bool b) { out_.push_back(b ? 0xc3 : 0xc2); }

// For example 5 is the single byte 05, 200 is cc c8 and 300 is cd 01 2c.
void MsgPackWriter::uint(std::uint64_t v) {
    if (v < 0x80) {
        out_.push_back(static_cast<std::uint8_t>(v));
    } else if (v <= 0xff) {
        out_.push_back(0xcc);
        be(v, 1);
    } else if (v <= 0xffff) {
        out_.push_back(0xcd);
        be(v, 2);
    } else if (v <= 0xffffffffu) {
        out_.push_back(0xce);
        be(v, 4);
    } else {
        out_.push_back(0xcf);
        be(v, 8);
    }
}

// Values from zero up take the unsigned forms, so signed markers appear for negative numbers
// alone.
void MsgPackWriter::sint(std::int64_t v) {
    if (v >= 0) {
        uint(static_cast<std::uint64_t>(v));
    } else if (v >= -32) {
        // The low byte of -32 to -1 is 0xe0 to 0xff, which is marker and value in one.
        out_.push_back(static_cast<std::uint8_t>(v));
    } else if (v >= -128) {
        out_.push_back(0xd0);
        be(static_cast<std::uint64_t>(v), 1);
    } else if (v >= -32768) {
        out_.push_back(0xd1);
        be(static_cast<std::uint64_t>(v), 2);
    } else if (v >= -2147483648LL) {
        out_.push_back(0xd2);
        be(static_cast<std::uint64_t>(v), 4);
    } else {
        out_.push_back(0xd3);
        be(static_cast<std::uint64_t>(v), 8);
    }
}

void MsgPackWriter::f64(double v) {
    out_.push_back(0xcb);
    be(std::bit_cast<std::uint64_t>(v), 8);
}

// Gives the same bytes as f64() for each value, written into room made once. It writes no array
// header; that is the caller's to write first.
void MsgPackWriter::f64_list(std::span<const double> values) {
    const std::size_t old = out_.size();
    const std::size_t need = old + 9 * values.size();
    // Room as well for what usually follows a tensor's values (its shape,
    // a record's last fields): a buffer filled to the brim by a long list
    // would otherwise be doubled, the copy and its double held at once, for
    // the next few bytes. A short list grows the buffer as any item does.
    if (need > out_.capacity()) out_.reserve(std::max(need + kTailBytes, 2 * out_.capacity()));
    out_.resize(need);
    // Taken after the resize, since growing the buffer may move it.
    std::uint8_t* p = out_.data() + old;
    for (double v : values) {
        std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
        if constexpr (std::endian::native == std::endian::little) bits = std::byteswap(bits);
        *p = 0xcb;
        std::memcpy(p + 1, &bits, 8);
        p += 9;
    }
}

void MsgPackWriter::f32(float v) {
    out_.push_back(0xca);
    be(std::bit_cast<std::uint32_t>(v), 4);
}

// Up to 31 bytes the length sits in the marker: "abc" is a3 and its three bytes. The text is not
// checked for UTF-8.
void MsgPackWriter::str(std::string_view s) {
    std::uint64_t n = s.size();
    if (n <= 31) {
        out_.push_back(static_cast<std::uint8_t>(0xa0 | n));
    } else if (n <= 0xff) {
        out_.push_back(0xd9);
        be(n, 1);
    } else if (n <= 0xffff) {
        out_.push_back(0xda);
        be(n, 2);
    } else {
        out_.push_back(0xdb);
        be(n, 4);
    }
    out_.insert(out_.end(), s.begin(), s.end());
}

// There is no form with the length in the marker, so empty data is c4 00.
void MsgPackWriter::bin(std::span<const std::uint8_t> b) {
    std::uint64_t n = b.size();
    if (n <= 0xff) {
        out_.push_back(0xc4);
        be(n, 1);
    } else if (n <= 0xffff) {
        out_.push_back(0xc5);
        be(n, 2);
    } else {
        out_.push_back(0xc6);
        be(n, 4);
    }
    out_.insert(out_.end(), b.begin(), b.end());
}

// Three elements give 93, sixteen give dc 00 10.
void MsgPackWriter::array_header(std::uint64_t n) {
    if (n <= 15) {
        out_.push_back(static_cast<std::uint8_t>(0x90 | n));
    } else if (n <= 0xffff) {
        out_.push_back(0xdc);
        be(n, 2);
    } else {
        out_.push_back(0xdd);
        be(n, 4);
    }
}

// n counts pairs, so 2 * n items must follow, each key before its value.
void MsgPackWriter::map_header(std::uint64_t n) {
    if (n <= 15) {
        out_.push_back(static_cast<std::uint8_t>(0x80 | n));
    } else if (n <= 0xffff) {
        out_.push_back(0xde);
        be(n, 2);
    } else {
        out_.push_back(0xdf);
        be(n, 4);
    }
}

// Writes the document depth first, with one level of recursion per nesting level. A Float stays a
// float 64 even when its value is whole, so 1.0 does not turn into an integer.
void MsgPackWriter::json(const Json& doc) {
    switch (doc.kind()) {
        case Json::Kind::Null: nil(); break;
        case Json::Kind::Bool: boolean(doc.as_bool()); break;
        case Json::Kind::Unsigned: uint(doc.as_unsigned()); break;
        case Json::Kind::Negative: sint(doc.as_negative()); break;
        case Json::Kind::Float: f64(doc.as_float()); break;
        case Json::Kind::String: str(doc.as_string()); break;
        case Json::Kind::Array:
            array_header(doc.as_array().size());
            for (const auto& e : doc.as_array()) json(e);
            break;
        case Json::Kind::Object:
            map_header(doc.as_object().size());
            for (const auto& [k, v] : doc.as_object()) {
                str(k);
                json(v);
            }
            break;
    }
}

// For bytes that are already MessagePack: they are appended unchecked and without a header.
void MsgPackWriter::raw(std::span<const std::uint8_t> bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }

}  // namespace vorn::wire
