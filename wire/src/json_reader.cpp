/*
 * Reads JSON text through one cursor, pos_, that the typed reads, the generic read_content and
 * read_json and the skipping of values all advance. Containers are read by a begin call,
 * next_element or next_key until it reports the end, and the matching end call, which consumes the
 * closing bracket. Three pieces of state link those calls: remaining_depth_ limits nesting,
 * firsts_ tells whether a comma is due, and colon_owed_ makes the next value read consume the
 * colon after a key. Lists of floats are first tried on a fast path that consumes nothing when it
 * fails, so the general code reads the same text again and reports the errors.
 */
#include "vorn/wire/json_reader.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <cmath>
#include <limits>
#include <memory>

#include "decimal_to_double.hpp"
#include "list_parts.hpp"
#include "vorn/wire/utf8.hpp"

namespace vorn::wire {

namespace {

bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives -1 for a character that is not a hex digit, which decode_hex_escape turns into an error.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string describe_number(const JsonNumber& n) {
    if (auto* u = std::get_if<std::uint64_t>(&n)) return found::integer(*u);
    if (auto* i = std::get_if<std::int64_t>(&n)) return found::integer(*i);
    return found::json_float(std::get<double>(n));
}

// Integers above 2^53 are rounded to the nearest double here, where the other two forms of
// JsonNumber would keep them exact.
double number_to_f64(const JsonNumber& n) {
    if (auto* u = std::get_if<std::uint64_t>(&n)) return static_cast<double>(*u);
    if (auto* i = std::get_if<std::int64_t>(&n)) return static_cast<double>(*i);
    return std::get<double>(n);
}

}  // namespace

// ---- positions ----

std::pair<std::uint64_t, std::uint64_t> JsonReader::position_of(std::size_t offset) const {
    std::uint64_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset && i < text_.size(); ++i) {
        if (text_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return {line, offset - line_start};
}

// Places the error after the bytes already consumed. Callers that have stepped over the offending
// byte use this one, and callers still standing on it use peek_error, so that both point at the
// same byte.
WireError JsonReader::error_here(std::string_view text) const {
    WireError e = custom_error(text);
    fix_position(e);
    return e;
}

// The error with the byte being looked at counted as read.
WireError JsonReader::peek_error(std::string_view text) const {
    WireError e = custom_error(text);
    // At the end of the text there is no further byte to count, so the offset is held at the
    // text's size.
    auto [line, col] = position_of(std::min(pos_ + 1, text_.size()));
    e.fix_position(line, col);
    return e;
}

void JsonReader::fix_position(WireError& e) const {
    auto [line, col] = position_of(pos_);
    e.fix_position(line, col);
}

// ---- low-level scanning ----

std::optional<char> JsonReader::skip_ws() {
    while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
    // The character is returned but not consumed; an empty result means that only whitespace was
    // left.
    if (pos_ < text_.size()) return text_[pos_];
    return std::nullopt;
}

WireStatus JsonReader::prefix() {
    // next_key and begin_enum leave the colon unread and set the flag. A value read starts by
    // calling this, and a second call for the same value, as when peek is followed by read_bool,
    // finds the flag cleared and does nothing.
    if (!colon_owed_) return {};
    colon_owed_ = false;
    auto c = skip_ws();
    // The flag is already down at this point, so a missing colon is reported once and not again by
    // the next read.
    if (!c) return std::unexpected(peek_error(syntax::eof_object));
    if (*c != ':') return std::unexpected(peek_error(syntax::expected_colon));
    ++pos_;
    return {};
}

// The caller has consumed the first letter and chosen the word by it; this checks the remaining
// ones. For "nulx" the u and the l match, and the error is placed after the x. What follows the
// word is not looked at, so "nullx" fails at whatever reads next.
WireStatus JsonReader::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        if (pos_ >= text_.size()) return std::unexpected(error_here(syntax::eof_value));
        char c = text_[pos_++];
        if (c != expected) return std::unexpected(error_here(syntax::expected_ident));
    }
    return {};
}

// At the first digit (after the minus sign of a negative number).
WireResult<JsonNumber> JsonReader::parse_number_any(bool positive) {
    // The range handed to the float conversion has to include the minus sign, which the caller has
    // already consumed when positive is false.
    const std::size_t begin = positive ? pos_ : pos_ - 1;
    if (pos_ >= text_.size()) return std::unexpected(error_here(syntax::eof_value));
    // Where the first digit other than zero stands: with the point and the
    // exponent, it places the number's leading digit.
    std::size_t first_significant = std::string_view::npos;
    char c = text_[pos_++];
    if (c == '0') {
        // A leading zero must stand alone: 0 and 0.5 pass, 01 is refused.
        if (pos_ < text_.size() && is_digit(text_[pos_])) return std::unexpected(peek_error(syntax::invalid_number));
    } else if (c >= '1' && c <= '9') {
        // pos_ has already moved past the digit, hence the step back.
        first_significant = pos_ - 1;
        while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    } else {
        return std::unexpected(error_here(syntax::invalid_number));
    }
    const std::size_t int_end = pos_;
    bool is_float = false;
    if (pos_ < text_.size() && text_[pos_] == '.') {
        ++pos_;
        std::size_t digits_begin = pos_;
        while (pos_ < text_.size() && is_digit(text_[pos_])) {
            // The fraction holds the first significant digit only when the integer part was 0, as
            // in 0.05, where it is the 5.
            if (text_[pos_] != '0' && first_significant == std::string_view::npos) first_significant = pos_;
            ++pos_;
        }
        if (pos_ == digits_begin) {
            // Text that stops right after the point is reported as ended too early; any other
            // character there makes the number invalid.
            return std::unexpected(peek_error(pos_ < text_.size() ? syntax::invalid_number : syntax::eof_value));
        }
        is_float = true;
    }
    // False for zeros such as 0.00, whose exponent can be of any size without changing the value.
    const bool nonzero = first_significant != std::string_view::npos;
    std::int64_t exponent = 0;
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        ++pos_;
        bool positive_exp = true;
        if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) {
            positive_exp = text_[pos_] == '+';
            ++pos_;
        }
        if (pos_ >= text_.size()) return std::unexpected(error_here(syntax::eof_value));
        char e = text_[pos_++];
        if (!is_digit(e)) return std::unexpected(error_here(syntax::invalid_number));
        std::int64_t exp = e - '0';
        while (pos_ < text_.size() && is_digit(text_[pos_])) {
            ++pos_;
            exp = exp * 10 + (text_[pos_ - 1] - '0');
            // The limit is tested after each digit, so exp never gets beyond 2147483647 * 10 + 9
            // and the 64-bit arithmetic cannot overflow, however many digits follow.
            if (exp > std::numeric_limits<std::int32_t>::max()) {
                // An exponent beyond any float: too large unless it shrinks the value to zero.
                if (nonzero && positive_exp) return std::unexpected(error_here(syntax::number_out_of_range));
                while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
                // The remaining exponent digits were consumed first, so the cursor stands after
                // the whole number, as on the other successful paths.
                return JsonNumber(positive ? 0.0 : -0.0);
            }
        }
        exponent = positive_exp ? exp : -exp;
        is_float = true;
    }
    if (!is_float) {
        std::uint64_t sig = 0;
        // The digits are read without their sign, because from_chars takes no minus for an
        // unsigned type. The integer forms that result are unsigned for values from 0 up and
        // signed for values below 0; the typed reads rely on that split.
        auto r = std::from_chars(text_.data() + (positive ? begin : begin + 1), text_.data() + int_end, sig);
        if (r.ec == std::errc()) {
            if (positive) return JsonNumber(sig);
            // Integers have no negative zero, so -0 becomes a float in order to keep its sign.
            if (sig == 0) return JsonNumber(-0.0);
            // The magnitude may reach 2^63, one more than the largest int64_t. Subtracting from 0
            // in unsigned arithmetic avoids negating a signed value: 5 wraps to 2^64 - 5, which
            // converts to -5, and 2^63 stays itself and converts to the smallest int64_t.
            if (sig <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
                return JsonNumber(static_cast<std::int64_t>(0 - sig));
            }
            // Magnitudes above 2^63 that still fit 64 bits have no signed form and become the
            // nearest double.
            return JsonNumber(-static_cast<double>(sig));
        }
        // Too long for 64 bits: a float.
    }
    double d = 0;
    auto r = detail::json_number_to_double(text_.data() + begin, text_.data() + pos_, d);
    if (r.ec == std::errc::result_out_of_range) {
        // from_chars reports both overflow and underflow; only overflow is an
        // error. The two lie hundreds of powers of ten apart: the power of
        // ten of the leading digit tells them apart, whatever follows it and
        // however long the text (a copy of it would be a second body).
        const auto leading = static_cast<std::int64_t>(int_end) - static_cast<std::int64_t>(first_significant) -
                             (first_significant < int_end ? 1 : 0) + exponent;
        if (nonzero && leading >= 0) return std::unexpected(error_here(syntax::number_out_of_range));
        // An underflow is accepted as zero and keeps the sign of the text.
        d = positive ? 0.0 : -0.0;
    } else if (r.ec != std::errc() || std::isinf(d)) {
        return std::unexpected(error_here(syntax::number_out_of_range));
    }
    return JsonNumber(d);
}

WireResult<std::uint16_t> JsonReader::decode_hex_escape() {
    // With fewer than four bytes left the escape cannot be complete. The cursor goes to the end so
    // that the error is placed there, even when one of the bytes left is not a hex digit.
    if (pos_ + 4 > text_.size()) {
        pos_ = text_.size();
        return std::unexpected(error_here(syntax::eof_string));
    }
    std::uint16_t n = 0;
    for (int k = 0; k < 4; ++k) {
        int v = hex_value(text_[pos_++]);
        if (v < 0) return std::unexpected(error_here(syntax::invalid_escape));
        // Each digit shifts the earlier ones up by four bits, so 20ac builds 0x2, 0x20, 0x20a and
        // 0x20ac. Four digits fill the 16 bits exactly.
        n = static_cast<std::uint16_t>((n << 4) + v);
    }
    return n;
}

// After the backslash.
WireStatus JsonReader::parse_escape(std::string& out) {
    if (pos_ >= text_.size()) return std::unexpected(error_here(syntax::eof_string));
    char c = text_[pos_++];
    switch (c) {
        case '"': out.push_back('"'); return {};
        case '\\': out.push_back('\\'); return {};
        case '/': out.push_back('/'); return {};
        case 'b': out.push_back('\b'); return {};
        case 'f': out.push_back('\f'); return {};
        case 'n': out.push_back('\n'); return {};
        case 'r': out.push_back('\r'); return {};
        case 't': out.push_back('\t'); return {};
        case 'u': break;
        default: return std::unexpected(error_here(syntax::invalid_escape));
    }
    WIRE_TRY(std::uint16_t n, decode_hex_escape());
    // A value from dc00 to dfff is the second half of a surrogate pair and cannot come first.
    if (n >= 0xdc00 && n <= 0xdfff) return std::unexpected(error_here(syntax::lone_leading_surrogate));
    // Outside the surrogate range the four digits are the code point itself.
    if (n < 0xd800 || n > 0xdbff) {
        append_utf8(out, n);
        return {};
    }
    // A leading surrogate: a trailing one must follow as another \u escape.
    for (char want : {'\\', 'u'}) {
        if (pos_ >= text_.size()) return std::unexpected(error_here(syntax::eof_string));
        if (text_[pos_++] != want) return std::unexpected(error_here(syntax::unexpected_end_of_hex_escape));
    }
    WIRE_TRY(std::uint16_t n2, decode_hex_escape());
    if (n2 < 0xdc00 || n2 > 0xdfff) return std::unexpected(error_here(syntax::lone_leading_surrogate));
    append_utf8(out, ((static_cast<std::uint32_t>(n - 0xd800) << 10) | (n2 - 0xdc00)) + 0x10000);
    return {};
}

// After the opening quote.
WireResult<std::string> JsonReader::parse_str() {
    std::string out;
    // start marks the text not yet copied to out. Plain stretches are appended whole when an
    // escape or the closing quote ends them, and start is set again after each escape.
    std::size_t start = pos_;
    while (true) {
        while (pos_ < text_.size()) {
            // The unsigned type matters: where char is signed, bytes of 0x80 and above would be
            // negative and taken for control characters by the test against 0x20.
            unsigned char c = static_cast<unsigned char>(text_[pos_]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++pos_;
        }
        if (pos_ >= text_.size()) return std::unexpected(error_here(syntax::eof_string));
        char c = text_[pos_];
        if (c == '"') {
            out.append(text_.data() + start, pos_ - start);
            ++pos_;
            // Validity is checked once over the finished string, since a multi-byte character
            // cannot be judged from the single bytes the scan looks at.
            if (!is_valid_utf8(out)) return std::unexpected(error_here(syntax::invalid_unicode));
            return out;
        }
        if (c == '\\') {
            out.append(text_.data() + start, pos_ - start);
            ++pos_;
            WIRE_CHECK(parse_escape(out));
            start = pos_;
            continue;
        }
        // Steps over the control character first, so that the reported column counts it.
        ++pos_;
        return std::unexpected(error_here(syntax::control_character));
    }
}

// Follows the same scan as parse_str but builds nothing. It checks the escapes' form, while the
// pairing of surrogates and the validity of the UTF-8 are left to parse_str, which needs them for
// its result.
WireStatus JsonReader::ignore_str() {
    while (true) {
        while (pos_ < text_.size()) {
            unsigned char c = static_cast<unsigned char>(text_[pos_]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++pos_;
        }
        if (pos_ >= text_.size()) return std::unexpected(error_here(syntax::eof_string));
        char c = text_[pos_];
        if (c == '"') {
            ++pos_;
            return {};
        }
        if (c != '\\') return std::unexpected(error_here(syntax::control_character));
        ++pos_;
        if (pos_ >= text_.size()) return std::unexpected(error_here(syntax::eof_string));
        char e = text_[pos_++];
        switch (e) {
            case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
            case 'u': {
                // The decoded value is dropped; the call is made for its check of the four digits
                // and for moving the cursor past them.
                WIRE_CHECK(decode_hex_escape());
                break;
            }
            default: return std::unexpected(error_here(syntax::invalid_escape));
        }
    }
}

// A number that is only checked, never converted (so never out of range).
WireStatus JsonReader::ignore_number() {
    // A zero byte stands in for the end of the text. It is not a digit, so it takes the error
    // branch below.
    char c = pos_ < text_.size() ? text_[pos_] : '\0';
    if (c == '0') {
        ++pos_;
        if (pos_ < text_.size() && is_digit(text_[pos_])) return std::unexpected(peek_error(syntax::invalid_number));
    } else if (c >= '1' && c <= '9') {
        ++pos_;
        while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    } else {
        // The offending byte is counted as read when there is one; at the end of the text the
        // cursor stays within it.
        if (pos_ < text_.size()) ++pos_;
        return std::unexpected(error_here(syntax::invalid_number));
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
        ++pos_;
        std::size_t digits = pos_;
        while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
        // At least one digit must follow the point, so 1. is refused here as it is in
        // parse_number_any.
        if (pos_ == digits) return std::unexpected(peek_error(syntax::invalid_number));
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        ++pos_;
        if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        char d = pos_ < text_.size() ? text_[pos_] : '\0';
        if (!is_digit(d)) {
            if (pos_ < text_.size()) ++pos_;
            return std::unexpected(error_here(syntax::invalid_number));
        }
        while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    }
    return {};
}

WireStatus JsonReader::enter() {
    // The last unit is never handed out: starting from 3, two containers can be open and the third
    // is refused. A refused call puts its unit back, so the caller owes a leave() only after
    // success.
    if (--remaining_depth_ == 0) {
        ++remaining_depth_;
        return std::unexpected(peek_error(syntax::recursion_limit));
    }
    return {};
}

// Expects the cursor where next_element reported the end, on the closing bracket. It also runs
// when a caller stopped before the list did, and then the comma in front of the unread elements
// becomes an error.
WireStatus JsonReader::finish_seq() {
    auto c = skip_ws();
    if (!c) return std::unexpected(peek_error(syntax::eof_list));
    if (*c == ']') {
        ++pos_;
        return {};
    }
    if (*c == ',') {
        ++pos_;
        auto d = skip_ws();
        // Looks past the comma to choose the message: [1,] has a trailing comma, while [1,2] read
        // for one element only has trailing characters. An empty d compares unequal to the bracket
        // and gives the second message.
        return std::unexpected(peek_error(d == ']' ? syntax::trailing_comma : syntax::trailing_characters));
    }
    return std::unexpected(peek_error(syntax::trailing_characters));
}

WireStatus JsonReader::finish_map() {
    auto c = skip_ws();
    if (!c) return std::unexpected(peek_error(syntax::eof_object));
    if (*c == '}') {
        ++pos_;
        return {};
    }
    // Unlike finish_seq this does not look beyond a comma, so members left unread are reported as
    // a trailing comma as well.
    return std::unexpected(peek_error(*c == ',' ? syntax::trailing_comma : syntax::trailing_characters));
}

// ---- values ----

WireResult<JsonReader::Next> JsonReader::peek() {
    // Consumes an owed colon and whitespace but nothing of the value, so the read chosen from the
    // answer starts on the value's first character.
    WIRE_CHECK(prefix());
    auto c = skip_ws();
    // The end of the text is an answer here and not an error; the caller decides which message it
    // deserves.
    if (!c) return Next::End;
    switch (*c) {
        case 'n': return Next::Null;
        case 't': case 'f': return Next::Bool;
        case '"': return Next::String;
        case '[': return Next::Array;
        case '{': return Next::Object;
        case '-': return Next::Number;
        default: return is_digit(*c) ? Next::Number : Next::Other;
    }
}

WireError JsonReader::invalid_type_here(std::string_view expected) {
    // Describes the value at the cursor for a type mismatch. A scalar is read in full to show its
    // content, so when it is malformed its own syntax error is returned in place of the mismatch.
    if (auto s = prefix(); !s) return s.error();
    auto c = skip_ws();
    if (!c) return peek_error(syntax::eof_value);
    std::string found_text;
    switch (*c) {
        case 'n':
            ++pos_;
            if (auto s = parse_ident("ull"); !s) return s.error();
            found_text = found::json_null;
            break;
        case 't':
            ++pos_;
            if (auto s = parse_ident("rue"); !s) return s.error();
            found_text = found::boolean(true);
            break;
        case 'f':
            ++pos_;
            if (auto s = parse_ident("alse"); !s) return s.error();
            found_text = found::boolean(false);
            break;
        case '"': {
            ++pos_;
            auto s = parse_str();
            if (!s) return s.error();
            found_text = found::string(*s);
            break;
        }
        // Arrays and objects are only named. Their brackets stay unread, so the error is placed
        // before the container and not after it.
        case '[': found_text = found::sequence; break;
        case '{': found_text = found::map; break;
        default: {
            // Something that starts no JSON value cannot be of a wrong type, so it is a syntax
            // error.
            if (*c != '-' && !is_digit(*c)) return peek_error(syntax::expected_value);
            bool positive = *c != '-';
            if (!positive) ++pos_;
            auto n = parse_number_any(positive);
            if (!n) return n.error();
            found_text = describe_number(*n);
        }
    }
    WireError e = invalid_type(found_text, expected);
    fix_position(e);
    return e;
}

WireResult<std::string> JsonReader::read_string(std::string_view expected) {
    WIRE_CHECK(prefix());
    auto c = skip_ws();
    if (!c) return std::unexpected(peek_error(syntax::eof_value));
    // The quote test comes first so that the mismatch is described from the untouched value.
    if (*c != '"') return std::unexpected(invalid_type_here(expected));
    ++pos_;
    return parse_str();
}

WireResult<bool> JsonReader::read_bool() {
    WIRE_CHECK(prefix());
    auto c = skip_ws();
    if (!c) return std::unexpected(peek_error(syntax::eof_value));
    if (*c == 't') {
        ++pos_;
        WIRE_CHECK(parse_ident("rue"));
        return true;
    }
    if (*c == 'f') {
        ++pos_;
        WIRE_CHECK(parse_ident("alse"));
        return false;
    }
    return std::unexpected(invalid_type_here(expect::a_boolean));
}

WireResult<JsonNumber> JsonReader::number_value(std::string_view expected) {
    WIRE_CHECK(prefix());
    auto c = skip_ws();
    if (!c) return std::unexpected(peek_error(syntax::eof_value));
    if (*c == '-') {
        // parse_number_any expects the minus sign to be consumed and steps back one byte to
        // include it in the text of a float.
        ++pos_;
        return parse_number_any(false);
    }
    if (is_digit(*c)) return parse_number_any(true);
    return std::unexpected(invalid_type_here(expected));
}

WireResult<JsonNumber> JsonReader::read_number(std::string_view expected) { return number_value(expected); }

WireResult<std::uint64_t> JsonReader::read_unsigned(IntWidth w) {
    std::string_view name = int_width_name(w);
    WIRE_TRY(JsonNumber n, number_value(name));
    WireError e;
    if (auto* u = std::get_if<std::uint64_t>(&n)) {
        // For a width whose maximum is 255, 255 passes and 300 is reported as an invalid value.
        if (*u <= int_width_max(w)) return *u;
        e = invalid_value(found::integer(*u), name);
    } else if (auto* i = std::get_if<std::int64_t>(&n)) {
        // A signed integer from parse_number_any is below zero, so no unsigned width can hold it.
        e = invalid_value(found::integer(*i), name);
    } else {
        // The way the number is written decides here: 1.0 is a float and is refused as a wrong
        // type although its value is whole. Integers too long for 64 bits arrive here as well.
        e = invalid_type(found::json_float(std::get<double>(n)), name);
    }
    fix_position(e);
    return std::unexpected(std::move(e));
}

WireResult<std::int64_t> JsonReader::read_i64() {
    WIRE_TRY(JsonNumber n, number_value("i64"));
    WireError e;
    if (auto* i = std::get_if<std::int64_t>(&n)) return *i;
    if (auto* u = std::get_if<std::uint64_t>(&n)) {
        // Numbers from 0 up arrive as unsigned, so the ones that fit are converted and those above
        // 2^63 - 1 are refused by value.
        if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(*u);
        e = invalid_value(found::integer(*u), "i64");
    } else {
        e = invalid_type(found::json_float(std::get<double>(n)), "i64");
    }
    fix_position(e);
    return std::unexpected(std::move(e));
}

WireResult<double> JsonReader::read_f64() {
    WIRE_TRY(JsonNumber n, number_value("f64"));
    // Integers are accepted where a float is wanted, so 3 reads as 3.0.
    return number_to_f64(n);
}

WireResult<float> JsonReader::read_f32() {
    WIRE_TRY(JsonNumber n, number_value("f32"));
    // The number is read as a double first and then converted, since JsonNumber has no form for
    // float.
    return static_cast<float>(number_to_f64(n));
}

WireResult<double> JsonReader::read_f64_or_null() {
    WIRE_TRY(bool was_null, read_null_if_present());
    // JSON has no spelling for NaN, so null stands for it in this read.
    if (was_null) return std::numeric_limits<double>::quiet_NaN();
    return read_f64();
}

namespace {

// A float written as -?D+(.D+)?((e|E)[+-]?D+)? with a point, an exponent
// or both (1.5, 1e-7, 2.5e+16; the float rule writes all three), no leading
// zero before a digit and a finite value, read from `p`: its end, with the
// value in `d`; nullptr for anything else (integers among them).
const char* plain_float(const char* p, const char* end, double& d) {
    detail::DecimalText dec;
    const char* const begin = p;
    p = detail::scan_json_number(p, end, dec);
    // Integers are left to the general reader, which keeps them exact as 64-bit values: 12 gives
    // nullptr here, 12.0 and 12e0 do not.
    if (!p || !dec.point_or_exponent) return nullptr;
    if (detail::decimal_to_double(dec, d)) return p;
    // The short conversion declined, so from_chars converts the same text. The end it reports must
    // agree with the scan's.
    auto r = std::from_chars(begin, p, d);
    // A result out of range, as for 1e999, is refused here too, and the general reader then
    // decides between an error and zero.
    if (r.ec != std::errc() || r.ptr != p || !std::isfinite(d)) return nullptr;
    return p;
}


// Reads [p, end), plain floats (and null as NaN when `null_as_nan`) joined
// by single commas, onto `out`; false for anything else.
bool plain_float_run(const char* p, const char* end, bool null_as_nan, std::vector<double>& out) {
    for (;;) {
        double d = 0;
        // The length is tested first so that memcmp stays within the range.
        if (null_as_nan && end - p >= 4 && std::memcmp(p, "null", 4) == 0) {
            d = std::numeric_limits<double>::quiet_NaN();
            p += 4;
        } else {
            p = plain_float(p, end, d);
            if (!p) return false;
        }
        out.push_back(d);
        // The end is accepted right after a value and nowhere else. In "1.5," the comma is
        // followed by another turn of the loop, where plain_float finds no number and the run
        // fails; an empty range fails the same way.
        if (p == end) return true;
        if (*p != ',') return false;
        ++p;
    }
}

}  // namespace

// A number written as plain_float reads it: converted into `d`, consumed,
// true; nothing consumed otherwise (so the general reader reports
// whatever is wrong, where it is wrong).
bool JsonReader::plain_float_here(double& d) {
    const char* const begin = text_.data() + pos_;
    // The whole remaining text is offered, and the scan stops by itself at the first character
    // that cannot belong to the number, such as a comma or a bracket.
    const char* p = plain_float(begin, text_.data() + text_.size(), d);
    if (!p) return false;
    pos_ += static_cast<std::size_t>(p - begin);
    return true;
}

// Just inside '[': a list of plain floats (null too when `null_as_nan`)
// joined by single commas with nothing else up to its ']', as this library
// and the child's JSON libraries write them, read in one tight pass (a long
// one in parts at once) and consumed up to the ']'; nothing consumed for any
// other text, which the element-by-element reading then reads (or refuses)
// as always. Only tried when at least `min_rest` bytes of text remain.
std::optional<std::vector<double>> JsonReader::plain_f64_list_here(bool null_as_nan, std::size_t min_rest) {
    // To be called between begin_array and the first next_element, as nothing before the first
    // value is skipped here, not even whitespace.
    const char* const begin = text_.data() + pos_;
    const std::size_t rest = text_.size() - pos_;
    if (rest == 0 || rest < min_rest) return std::nullopt;
    // A list of anything else (of lists, say) is not cut into parts at all:
    // only its first element is looked at, not the text up to its first ']'.
    if (!is_digit(*begin) && *begin != '-' && !(null_as_nan && *begin == 'n')) return std::nullopt;
    // Numbers and null contain no bracket, so in a plain list the first one found is the list's
    // own end. In other text it may belong to something else, and then what lies before it fails
    // to read as plain floats.
    const auto* close = static_cast<const char*>(std::memchr(begin, ']', rest));
    // An empty list gains nothing here, and an unterminated one needs the general reader's error.
    if (!close || close == begin) return std::nullopt;
    // The code below needs at least one part, as values[0] is used without a test, and no more
    // than kMaxListParts, the size of the arrays.
    const std::size_t parts = detail::list_parts(static_cast<std::size_t>(close - begin), kReadBytesPerPart);
    // Part i is [starts[i], ends[i]): it starts just after a comma near its
    // share of the text and ends before the comma its successor starts
    // after. A part may be empty.
    std::array<const char*, detail::kMaxListParts> starts{};
    std::array<const char*, detail::kMaxListParts> ends{};
    const char* next = begin;
    for (std::size_t i = 0; i < parts; ++i) {
        starts[i] = next;
        ends[i] = close;
        // Assumes that this is the last part. If no comma is found below, this part runs to the
        // bracket and its successors start and end there.
        next = close;
        if (i + 1 < parts && starts[i] < close) {
            // With 100 bytes and 4 parts the cuts are sought from offsets 25, 50 and 75 on. A long
            // element can push a part's start past its own aim, and then the search begins at that
            // start, so a part never ends before it begins.
            const char* aim = std::max(starts[i], begin + (close - begin) * static_cast<std::ptrdiff_t>(i + 1) /
                                                              static_cast<std::ptrdiff_t>(parts));
            const auto* comma = static_cast<const char*>(std::memchr(aim, ',', static_cast<std::size_t>(close - aim)));
            if (comma) {
                ends[i] = comma;
                next = comma + 1;
            }
        }
    }
    std::array<std::vector<double>, detail::kMaxListParts> values;
    std::array<bool, detail::kMaxListParts> read{};
    // The parts may run at the same time. Each call writes only to its own index of values and
    // read, and the bounds are no longer changed, so no locking is needed.
    detail::run_list_parts(parts, [&](std::size_t i) {
        // An empty part is well formed only when the text before it reached the ']'.
        if (starts[i] == ends[i]) {
            read[i] = starts[i] == close && i > 0;
            return;
        }
        try {
            // Filled apart and moved in at the end: the parts' vectors lie side
            // by side, and a push onto one would contend for the cache line the
            // others are pushing onto.
            // Room for exactly the values between its commas: a part never
            // grows, and what it holds is known from the text before it is read.
            std::vector<double> part;
            part.reserve(static_cast<std::size_t>(std::count(starts[i], ends[i], ',')) + 1);
            read[i] = plain_float_run(starts[i], ends[i], null_as_nan, part);
            values[i] = std::move(part);
        } catch (...) {
            read[i] = false;  // out of memory: the element-by-element reading reports it
        }
    });
    std::size_t n = 0;
    for (std::size_t i = 0; i < parts; ++i) {
        // One part that is not plain discards the results of all of them. pos_ has not moved yet,
        // so the caller reads the list again from its first element.
        if (!read[i]) return std::nullopt;
        n += values[i].size();
    }
    // The parts are joined by index, which is the order of the text, whichever finished first. A
    // list read in one part is moved and not copied.
    std::vector<double> out = std::move(values[0]);
    out.reserve(n);
    for (std::size_t i = 1; i < parts; ++i) out.insert(out.end(), values[i].begin(), values[i].end());
    // The cursor stops on the bracket, which end_array consumes.
    pos_ += static_cast<std::size_t>(close - begin);
    // Leaves the state as next_element would have after the first element.
    if (!firsts_.empty()) firsts_.back() = false;
    return out;
}

WireResult<std::vector<double>> JsonReader::read_f64_list(bool null_as_nan) {
    WIRE_CHECK(begin_array(expect::a_sequence));
    std::vector<double> out;
    // The loop runs in a lambda so that an error inside it returns from the lambda only. Its
    // status then goes to end_array, which has to run to restore the depth and the firsts_ stack.
    WireStatus body = [&]() -> WireStatus {
        // A list of any length: one that turns out not to be plain stops the
        // tight pass at its first other element (its first ']' lies within
        // it), and only the elements before that are read twice.
        if (auto all = plain_f64_list_here(null_as_nan, 0)) {
            out = std::move(*all);
            return {};
        }
        while (true) {
            WIRE_TRY(bool more, next_element());
            if (!more) return {};
            // When this fails it has consumed nothing, so the read below starts on the same
            // element and takes the integers, the nulls and the malformed texts.
            if (double d = 0; plain_float_here(d)) {
                out.push_back(d);
                continue;
            }
            WIRE_TRY(double d, null_as_nan ? read_f64_or_null() : read_f64());
            out.push_back(d);
        }
    }();
    WIRE_CHECK(end_array(std::move(body)));
    return out;
}

WireStatus JsonReader::read_unit(std::string_view expected) {
    WIRE_CHECK(prefix());
    auto c = skip_ws();
    if (!c) return std::unexpected(peek_error(syntax::eof_value));
    if (*c == 'n') {
        ++pos_;
        return parse_ident("ull");
    }
    return std::unexpected(invalid_type_here(expected));
}

WireResult<bool> JsonReader::read_null_if_present() {
    WIRE_CHECK(prefix());
    auto c = skip_ws();
    // The end of the text also compares unequal and gives false, which leaves the error to the
    // read that follows. Once an n is seen the value must be null, and anything else is an error.
    if (c != 'n') return false;
    ++pos_;
    WIRE_CHECK(parse_ident("ull"));
    return true;
}

WireResult<Content> JsonReader::read_content() {
    WIRE_TRY(Next next, peek());
    switch (next) {
        case Next::End: return std::unexpected(peek_error(syntax::eof_value));
        case Next::Other: return std::unexpected(peek_error(syntax::expected_value));
        case Next::Null:
            ++pos_;
            WIRE_CHECK(parse_ident("ull"));
            return Content::null();
        case Next::Bool: {
            WIRE_TRY(bool b, read_bool());
            return Content::boolean(b);
        }
        case Next::Number: {
            // peek has already seen the start of a number, so the expected text given here does
            // not reach a message.
            WIRE_TRY(JsonNumber n, number_value("any value"));
            if (auto* u = std::get_if<std::uint64_t>(&n)) return Content::unsigned_int(*u);
            if (auto* i = std::get_if<std::int64_t>(&n)) return Content::signed_int(*i);
            return Content::f64(std::get<double>(n));
        }
        case Next::String: {
            ++pos_;
            WIRE_TRY(std::string s, parse_str());
            return Content::str(std::move(s));
        }
        case Next::Array: {
            WIRE_CHECK(begin_array("any value"));
            // A long list of plain floats and nulls, read in parts and packed
            // as the element-by-element reading below packs it: a plain float
            // is finite, so a NaN can only have been a null.
            if (auto all = plain_f64_list_here(true, kOnePassListMinRest)) {
                auto cells = std::make_shared<NumberCells>(Origin::Json);
                cells->reserve(all->size());
                for (double d : *all) {
                    if (std::isnan(d)) {
                        cells->push_null();
                    } else {
                        cells->push_f64(d);
                    }
                }
                // The elements were read without error, so an empty status, which means success,
                // is passed for the body.
                WIRE_CHECK(end_array({}));
                return Content::numbers(std::move(cells));
            }
            SeqBuilder elems(Origin::Json);
            WireStatus body = [&]() -> WireStatus {
                while (true) {
                    WIRE_TRY(bool more, next_element());
                    if (!more) return {};
                    // cells is asked for again on every turn, because a single element of another
                    // kind ends the packing for the rest of the list.
                    if (NumberCells* cells = elems.cells()) {
                        // Numbers and nulls go straight into the packed cells,
                        // read as read_content reads them.
                        if (double d = 0; plain_float_here(d)) {
                            cells->push_f64(d);
                            continue;
                        }
                        WIRE_TRY(Next kind, peek());
                        if (kind == Next::Number) {
                            WIRE_TRY(JsonNumber n, number_value("any value"));
                            if (auto* u = std::get_if<std::uint64_t>(&n)) {
                                // JSON does not record an integer width, so the widest forms are
                                // stored.
                                cells->push_unsigned(*u, IntForm::U64);
                            } else if (auto* i = std::get_if<std::int64_t>(&n)) {
                                cells->push_signed(*i, IntForm::I64);
                            } else {
                                cells->push_f64(std::get<double>(n));
                            }
                            continue;
                        }
                        if (kind == Next::Null) {
                            ++pos_;
                            WIRE_CHECK(parse_ident("ull"));
                            cells->push_null();
                            continue;
                        }
                        // Neither a number nor a null: peek has not consumed the element, so after
                        // unpacking it is read as a whole by read_content below.
                        elems.unpack();
                    }
                    // The recursion is bounded by enter(), which begin_array and begin_object call
                    // for each level.
                    WIRE_TRY(Content e, read_content());
                    elems.add(std::move(e));
                }
            }();
            WIRE_CHECK(end_array(std::move(body)));
            return elems.finish();
        }
        case Next::Object: {
            WIRE_CHECK(begin_object("any value"));
            ContentMap members;
            WireStatus body = [&]() -> WireStatus {
                while (true) {
                    WIRE_TRY(auto key, next_key());
                    if (!key) return {};
                    WIRE_TRY(Content v, read_content());
                    room_for_one_more(members);
                    // Members are appended in document order and a repeated key is kept twice, in
                    // contrast to read_json, where the last one wins.
                    members.emplace_back(Content::str(std::move(*key)), std::move(v));
                }
            }();
            WIRE_CHECK(end_object(std::move(body)));
            return Content::map(std::move(members));
        }
    }
    // The cases above all return; this gives the function a result after the switch.
    return std::unexpected(peek_error(syntax::expected_value));
}

WireResult<Json> JsonReader::read_json() {
    WIRE_TRY(Next next, peek());
    switch (next) {
        case Next::End: return std::unexpected(peek_error(syntax::eof_value));
        case Next::Other: return std::unexpected(peek_error(syntax::expected_value));
        case Next::Null:
            ++pos_;
            WIRE_CHECK(parse_ident("ull"));
            return Json();
        case Next::Bool: {
            WIRE_TRY(bool b, read_bool());
            return Json(b);
        }
        case Next::Number: {
            WIRE_TRY(JsonNumber n, number_value("any valid JSON value"));
            if (auto* u = std::get_if<std::uint64_t>(&n)) return Json(*u);
            if (auto* i = std::get_if<std::int64_t>(&n)) return Json(*i);
            return Json(std::get<double>(n));
        }
        case Next::String: {
            ++pos_;
            WIRE_TRY(std::string s, parse_str());
            return Json(std::move(s));
        }
        case Next::Array: {
            WIRE_CHECK(begin_array(expect::any_json));
            JsonArray elems;
            WireStatus body = [&]() -> WireStatus {
                while (true) {
                    WIRE_TRY(bool more, next_element());
                    if (!more) return {};
                    WIRE_TRY(Json e, read_json());
                    elems.push_back(std::move(e));
                }
            }();
            WIRE_CHECK(end_array(std::move(body)));
            return Json(std::move(elems));
        }
        case Next::Object: {
            WIRE_CHECK(begin_object(expect::any_json));
            // Members are gathered first and sorted once by from_members. Inserting them one at a
            // time with set would shift the later members on each insertion.
            std::vector<JsonObject::Member> members;
            WireStatus body = [&]() -> WireStatus {
                while (true) {
                    WIRE_TRY(auto key, next_key());
                    if (!key) return {};
                    WIRE_TRY(Json v, read_json());
                    members.emplace_back(std::move(*key), std::move(v));
                }
            }();
            WIRE_CHECK(end_object(std::move(body)));
            return Json(JsonObject::from_members(std::move(members)));
        }
    }
    return std::unexpected(peek_error(syntax::expected_value));
}

// Walks one value without building it, with an explicit stack of open
// brackets, so no nesting depth limit applies and none is needed.
WireStatus JsonReader::skip_value() {
    WIRE_CHECK(prefix());
    // Holds one opening bracket for each container still open, the innermost last. For [1,{"a":2}]
    // it grows to "[", then to "[{" for the object, and is emptied again by the two closing
    // brackets. firsts_ and remaining_depth_ are not touched.
    std::string frames;
    while (true) {
        auto c = skip_ws();
        if (!c) return std::unexpected(peek_error(syntax::eof_value));
        bool opened = false;
        switch (*c) {
            case 'n': ++pos_; WIRE_CHECK(parse_ident("ull")); break;
            case 't': ++pos_; WIRE_CHECK(parse_ident("rue")); break;
            case 'f': ++pos_; WIRE_CHECK(parse_ident("alse")); break;
            // The sign is consumed first because ignore_number starts at a digit; the default case
            // below is on that digit already.
            case '-': ++pos_; WIRE_CHECK(ignore_number()); break;
            case '"': ++pos_; WIRE_CHECK(ignore_str()); break;
            case '[':
            case '{':
                frames.push_back(*c);
                ++pos_;
                opened = true;
                break;
            default:
                if (!is_digit(*c)) return std::unexpected(peek_error(syntax::expected_value));
                WIRE_CHECK(ignore_number());
        }
        // After a value (or just inside a new container): close what ends here.
        bool accept_comma = !opened;
        // A scalar outside any container is the whole value, so the cursor stays right after it.
        if (frames.empty()) return {};
        while (true) {
            char frame = frames.back();
            auto d = skip_ws();
            if (!d) return std::unexpected(peek_error(frame == '[' ? syntax::eof_list : syntax::eof_object));
            // A comma is taken only after a value, so [,1] is not accepted. What follows the comma
            // must be a value or a key: in [1,] the bracket reaches the switch above and is
            // refused there.
            if (*d == ',' && accept_comma) {
                ++pos_;
                break;
            }
            if ((*d == ']' && frame == '[') || (*d == '}' && frame == '{')) {
                ++pos_;
                frames.pop_back();
                if (frames.empty()) return {};
                // The container just closed is itself a finished value of the one around it, so a
                // comma may follow. The loop runs again because several containers can end in a
                // row, as in [[1]].
                accept_comma = true;
                continue;
            }
            if (accept_comma) {
                return std::unexpected(peek_error(frame == '[' ? syntax::expected_list_comma_or_end
                                                               : syntax::expected_object_comma_or_end));
            }
            // Just inside a new container that does not end at once, the first element or key
            // comes next without a comma.
            break;
        }
        // Inside an object the key and its colon are consumed here, so the top of the outer loop
        // stands before a value in both kinds of container.
        if (frames.back() == '{') {
            auto k = skip_ws();
            if (!k) return std::unexpected(peek_error(syntax::eof_value));
            if (*k != '"') return std::unexpected(peek_error(syntax::key_must_be_string));
            ++pos_;
            WIRE_CHECK(ignore_str());
            auto colon = skip_ws();
            if (!colon) return std::unexpected(peek_error(syntax::eof_object));
            if (*colon != ':') return std::unexpected(peek_error(syntax::expected_colon));
            ++pos_;
        }
    }
}

// ---- arrays and objects ----

WireStatus JsonReader::begin_array(std::string_view expected) {
    WIRE_CHECK(prefix());
    auto c = skip_ws();
    if (!c) return std::unexpected(peek_error(syntax::eof_value));
    if (*c != '[') return std::unexpected(invalid_type_here(expected));
    // The depth is taken before the bracket is consumed, so a refusal leaves the cursor on the
    // bracket that went too deep.
    WIRE_CHECK(enter());
    ++pos_;
    // firsts_ has one entry for each array or object opened by begin_array or begin_object, the
    // innermost last. end_container removes it.
    firsts_.push_back(true);
    return {};
}

// Needs an open container, since it reads the last entry of firsts_. After true the caller must
// read one element before calling again; after false the bracket is still unread and end_array
// takes it.
WireResult<bool> JsonReader::next_element() {
    auto c = skip_ws();
    if (!c) return std::unexpected(peek_error(syntax::eof_list));
    if (*c == ']') return false;
    // No comma is due before the first element. From the second call on, one is required.
    if (firsts_.back()) {
        firsts_.back() = false;
        return true;
    }
    if (*c != ',') return std::unexpected(peek_error(syntax::expected_list_comma_or_end));
    ++pos_;
    auto d = skip_ws();
    if (!d) return std::unexpected(peek_error(syntax::eof_value));
    // The bracket was ruled out before the comma, so one found here means that the comma had no
    // element after it.
    if (*d == ']') return std::unexpected(peek_error(syntax::trailing_comma));
    return true;
}

// The container is closed even when its body failed, so that the reader's
// depth and position stay right; the body's error wins over the closing one.
WireStatus JsonReader::end_container(WireStatus body, bool array) {
    // Gives back the unit of depth taken by enter() when the container was begun.
    leave();
    if (!firsts_.empty()) firsts_.pop_back();
    // A body that failed between a key and its value leaves the colon owed. Without this reset the
    // next value read outside the container would demand it.
    colon_owed_ = false;
    // The closing step runs whatever the body's status is, because it moves the cursor past the
    // bracket when the cursor stands on it.
    WireStatus closing = array ? finish_seq() : finish_map();
    if (!body) {
        WireError e = std::move(body).error();
        // The body may have made its error without a position, as the makers in errors.cpp do, so
        // one is offered here.
        fix_position(e);
        return std::unexpected(std::move(e));
    }
    return closing;
}

WireStatus JsonReader::end_array(WireStatus body) { return end_container(std::move(body), true); }

WireStatus JsonReader::begin_object(std::string_view expected) {
    WIRE_CHECK(prefix());
    auto c = skip_ws();
    if (!c) return std::unexpected(peek_error(syntax::eof_value));
    if (*c != '{') return std::unexpected(invalid_type_here(expected));
    WIRE_CHECK(enter());
    ++pos_;
    firsts_.push_back(true);
    return {};
}

// There are three outcomes: an error, an empty optional at the closing brace, which stays unread
// for end_object, or a key whose value must be read or skipped before the next call.
WireResult<std::optional<std::string>> JsonReader::next_key() {
    auto c = skip_ws();
    if (!c) return std::unexpected(peek_error(syntax::eof_object));
    if (*c == '}') return std::optional<std::string>();
    if (firsts_.back()) {
        firsts_.back() = false;
    } else if (*c == ',') {
        ++pos_;
        // c now describes what follows the comma, and the tests below serve the first key and the
        // later ones alike.
        c = skip_ws();
    } else {
        return std::unexpected(peek_error(syntax::expected_object_comma_or_end));
    }
    if (!c) return std::unexpected(peek_error(syntax::eof_value));
    if (*c == '}') return std::unexpected(peek_error(syntax::trailing_comma));
    if (*c != '"') return std::unexpected(peek_error(syntax::key_must_be_string));
    ++pos_;
    WIRE_TRY(std::string key, parse_str());
    // The colon is left to the prefix() call of the next value read, which skip_value also makes.
    colon_owed_ = true;
    return std::optional<std::string>(std::move(key));
}

WireStatus JsonReader::end_object(WireStatus body) { return end_container(std::move(body), false); }

// Accepts a record written as an array or as an object. The returned bracket tells the caller how
// to go on: next_element and end_array for the square one, next_key and end_object for the brace.
WireResult<char> JsonReader::begin_record(std::string_view expected) {
    WIRE_CHECK(prefix());
    auto c = skip_ws();
    if (!c) return std::unexpected(peek_error(syntax::eof_value));
    if (*c == '[') {
        // begin_array calls prefix() and skip_ws() again; both find nothing left to do, as the
        // cursor is on the bracket.
        WIRE_CHECK(begin_array(expected));
        return '[';
    }
    if (*c == '{') {
        WIRE_CHECK(begin_object(expected));
        return '{';
    }
    return std::unexpected(invalid_type_here(expected));
}

WireResult<JsonReader::EnumHead> JsonReader::begin_enum() {
    WIRE_CHECK(prefix());
    auto c = skip_ws();
    if (!c) return std::unexpected(peek_error(syntax::eof_value));
    if (*c == '"') {
        ++pos_;
        WIRE_TRY(std::string name, parse_str());
        // A variant written as a bare string has no content and opened nothing, so end_enum must
        // not be called for it: that would give back depth never taken and look for a closing
        // brace.
        return EnumHead{std::move(name), false};
    }
    if (*c != '{') return std::unexpected(peek_error(syntax::expected_value));
    // Takes a unit of depth but adds no entry to firsts_, since this object has a single key and
    // no commas. end_enum matches this by calling leave() without a pop.
    WIRE_CHECK(enter());
    ++pos_;
    WIRE_TRY(std::string name, read_string(expect::variant_identifier));
    colon_owed_ = true;  // the content follows the colon
    return EnumHead{std::move(name), true};
}

WireStatus JsonReader::end_enum(WireStatus body) {
    // A failed body is returned as it is, before the depth or the cursor is touched.
    if (!body) return body;
    leave();
    colon_owed_ = false;
    auto c = skip_ws();
    if (!c) return std::unexpected(error_here(syntax::eof_object));
    // Exactly one member is allowed, so a comma after the content is an error here like any other
    // character.
    if (*c != '}') return std::unexpected(error_here(syntax::expected_value));
    ++pos_;
    return {};
}

WireStatus JsonReader::end() {
    // To be called after the outermost value: anything but whitespace behind it is refused, as in
    // "1 2".
    if (skip_ws()) return std::unexpected(peek_error(syntax::trailing_characters));
    return {};
}

// Accepts a text only when it is one complete value. Without the call to end() the reader would
// stop after the first value and ignore the rest.
WireResult<Json> parse_json(std::string_view text) {
    JsonReader r(text);
    WIRE_TRY(Json doc, r.read_json());
    WIRE_CHECK(r.end());
    return doc;
}

// Differs from parse_json in what it keeps: repeated keys and the document order of members
// survive in Content.
WireResult<Content> parse_content(std::string_view text) {
    JsonReader r(text);
    WIRE_TRY(Content c, r.read_content());
    WIRE_CHECK(r.end());
    return c;
}

}  // namespace vorn::wire
