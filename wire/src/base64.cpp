#include "vorn/wire/base64.hpp"

#include <array>

namespace vorn::wire {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kNotSymbol = 0xff;

constexpr std::array<std::uint8_t, 256> make_table() {
    std::array<std::uint8_t, 256> t{};
    for (auto& e : t) e = kNotSymbol;
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
    return t;
}
constexpr std::array<std::uint8_t, 256> kTable = make_table();

std::uint8_t sextet(char c) { return kTable[static_cast<unsigned char>(c)]; }
bool is_symbol(char c) { return sextet(c) != kNotSymbol; }

wire::WireError invalid_symbol(char c, std::size_t offset) {
    return wire::custom_error("Invalid symbol " + std::to_string(static_cast<unsigned char>(c)) + ", offset " +
                              std::to_string(offset) + ".");
}
wire::WireError invalid_last_symbol(char c, std::size_t offset) {
    return wire::custom_error("Invalid last symbol " + std::to_string(static_cast<unsigned char>(c)) + ", offset " +
                              std::to_string(offset) + ".");
}

}  // namespace

void base64_encode_to(std::string& out, std::span<const std::uint8_t> b) {
    // Written through a pointer into room made once: a push per character
    // made this about 250 MB/s, which shows on tensors of megabytes.
    const std::size_t at = out.size();
    out.resize(at + (b.size() + 2) / 3 * 4);
    char* o = out.data() + at;
    const std::uint8_t* p = b.data();
    const std::uint8_t* const whole_end = p + b.size() / 3 * 3;
    for (; p != whole_end; p += 3, o += 4) {
        const std::uint32_t n = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
        o[0] = kAlphabet[n >> 18];
        o[1] = kAlphabet[(n >> 12) & 63];
        o[2] = kAlphabet[(n >> 6) & 63];
        o[3] = kAlphabet[n & 63];
    }
    const std::size_t rest = b.size() % 3;
    if (rest == 1) {
        const std::uint32_t n = std::uint32_t{p[0]} << 16;
        o[0] = kAlphabet[n >> 18];
        o[1] = kAlphabet[(n >> 12) & 63];
        o[2] = '=';
        o[3] = '=';
    } else if (rest == 2) {
        const std::uint32_t n = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8);
        o[0] = kAlphabet[n >> 18];
        o[1] = kAlphabet[(n >> 12) & 63];
        o[2] = kAlphabet[(n >> 6) & 63];
        o[3] = '=';
    }
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    base64_encode_to(out, bytes);
    return out;
}

// The checks run in a fixed order and the first failing one names the error,
// so that two decoders given the same faulty text report the same fault.
wire::WireResult<std::vector<std::uint8_t>> base64_decode(std::string_view s) {
    std::vector<std::uint8_t> out;
    const std::size_t len = s.size();
    if (len == 0) return out;
    if (len % 4 == 1 && s.back() != '=' && !is_symbol(s.back())) {
        return std::unexpected(invalid_symbol(s.back(), len - 1));
    }
    const std::size_t last_start = len % 4 == 0 ? len - 4 : len - len % 4;

    // The whole groups, written through a pointer; a group holding a byte
    // that is no symbol (its table entry has the top bit set) is looked at
    // again for the first such byte, which names the error. Room for the
    // last group's bytes too: growing for them would hold the bytes twice
    // over, as a pickled filter of megabytes is held for its whole plan.
    out.reserve(last_start / 4 * 3 + 3);
    out.resize(last_start / 4 * 3);
    std::uint8_t* o = out.data();
    for (std::size_t i = 0; i < last_start; i += 4, o += 3) {
        const std::uint8_t a = sextet(s[i]), b = sextet(s[i + 1]), c = sextet(s[i + 2]), d = sextet(s[i + 3]);
        if ((a | b | c | d) & 0x80) {
            for (std::size_t k = i;; ++k) {
                if (!is_symbol(s[k])) return std::unexpected(invalid_symbol(s[k], k));
            }
        }
        const std::uint32_t n = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
        o[0] = static_cast<std::uint8_t>(n >> 16);
        o[1] = static_cast<std::uint8_t>(n >> 8);
        o[2] = static_cast<std::uint8_t>(n);
    }

    // The last group: symbols, then padding, never a symbol after padding.
    std::size_t symbols = 0;
    std::size_t first_pad = std::string_view::npos;
    std::uint8_t vals[4] = {0, 0, 0, 0};
    for (std::size_t i = last_start; i < len; ++i) {
        const std::size_t k = i - last_start;
        const char c = s[i];
        if (c == '=') {
            if (k < 2) return std::unexpected(invalid_symbol(c, i));
            if (first_pad == std::string_view::npos) first_pad = i;
            continue;
        }
        if (!is_symbol(c)) return std::unexpected(invalid_symbol(c, i));
        if (first_pad != std::string_view::npos) return std::unexpected(invalid_symbol('=', first_pad));
        vals[symbols++] = sextet(c);
    }
    if (symbols == 1) return std::unexpected(wire::custom_error("Invalid input length: " + std::to_string(len)));
    if (len % 4 != 0) return std::unexpected(wire::custom_error("Invalid padding"));

    const std::uint32_t n = (std::uint32_t{vals[0]} << 18) | (std::uint32_t{vals[1]} << 12) |
                            (std::uint32_t{vals[2]} << 6) | vals[3];
    const std::size_t last_symbol = last_start + symbols - 1;
    if (symbols == 2) {
        if (vals[1] & 0x0f) return std::unexpected(invalid_last_symbol(s[last_symbol], last_symbol));
        out.push_back(static_cast<std::uint8_t>(n >> 16));
    } else if (symbols == 3) {
        if (vals[2] & 0x03) return std::unexpected(invalid_last_symbol(s[last_symbol], last_symbol));
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        out.push_back(static_cast<std::uint8_t>(n >> 8));
    } else {
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        out.push_back(static_cast<std::uint8_t>(n >> 8));
        out.push_back(static_cast<std::uint8_t>(n));
    }
    return out;
}

void Base64BytesCodec::write_json(std::string& out, const std::vector<std::uint8_t>& b) {
    // Base64 text never needs escaping.
    out.push_back('"');
    base64_encode_to(out, b);
    out.push_back('"');
}

void Base64BytesCodec::write_msgpack(wire::MsgPackWriter& w, const std::vector<std::uint8_t>& b) {
    w.str(base64_encode(b));
}

wire::WireStatus Base64BytesCodec::read(const wire::Content& c, std::vector<std::uint8_t>& b) {
    WIRE_TRY(std::string text, wire::read_string(c));
    WIRE_TRY(b, base64_decode(text));
    return {};
}

wire::WireStatus Base64BytesCodec::read_text(wire::JsonReader& r, std::vector<std::uint8_t>& b) {
    WIRE_TRY(std::string text, r.read_string());
    auto decoded = base64_decode(text);
    if (!decoded) {
        wire::WireError e = decoded.error();
        r.fix_position(e);
        return std::unexpected(std::move(e));
    }
    b = std::move(*decoded);
    return {};
}

void Base64BytesCodec::write_debug(std::string& out, const std::vector<std::uint8_t>& b) {
    out.push_back('[');
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i) out.append(", ");
        out.append(std::to_string(b[i]));
    }
    out.push_back(']');
}

}  // namespace vorn::wire
