#include "vorn/wire/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace vorn::wire {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Splits the shortest scientific form ("d.ddde+XX") into digits and exponent
// and lays them out by the float rule; `lo`/`hi` bound the plain-notation range.
template <typename F>
void write_float_rule(std::string& out, F v, int lo, int hi) {
    if (std::signbit(v)) out.push_back('-');
    F mag = std::fabs(v);
    if (mag == 0) {
        out.append("0.0");
        return;
    }
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, mag, std::chars_format::scientific);
    char digits[32];
    int n = 0;
    const char* p = buf;
    for (; p < res.ptr && *p != 'e'; ++p) {
        if (*p != '.') digits[n++] = *p;
    }
    int exp = 0;
    std::from_chars(p + 1 + (p[1] == '+'), res.ptr, exp);

    if (exp < lo || exp > hi) {
        out.push_back(digits[0]);
        if (n > 1) {
            out.push_back('.');
            out.append(digits + 1, static_cast<std::size_t>(n - 1));
        }
        out.push_back('e');
        out.push_back(exp < 0 ? '-' : '+');
        char eb[8];
        auto er = std::to_chars(eb, eb + sizeof eb, exp < 0 ? -exp : exp);
        out.append(eb, er.ptr);
    } else if (exp < 0) {
        out.append("0.");
        out.append(static_cast<std::size_t>(-exp - 1), '0');
        out.append(digits, static_cast<std::size_t>(n));
    } else if (exp <= n - 2) {
        out.append(digits, static_cast<std::size_t>(exp + 1));
        out.push_back('.');
        out.append(digits + exp + 1, static_cast<std::size_t>(n - exp - 1));
    } else {
        out.append(digits, static_cast<std::size_t>(n));
        out.append(static_cast<std::size_t>(exp - n + 1), '0');
        out.append(".0");
    }
}

}  // namespace

void write_string(std::string& out, std::string_view s) {
    out.push_back('"');
    std::size_t run = 0;  // start of the pending run of bytes that need no escape
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        out.push_back('\\');
        switch (c) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '\b': out.push_back('b'); break;
            case '\f': out.push_back('f'); break;
            case '\n': out.push_back('n'); break;
            case '\r': out.push_back('r'); break;
            case '\t': out.push_back('t'); break;
            default:
                out.append("u00");
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xf]);
        }
    }
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
}

void write_u64(std::string& out, std::uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void write_i64(std::string& out, std::int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void write_f64(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out.append("null");
        return;
    }
    write_float_rule(out, v, -5, 15);
}

void write_f32(std::string& out, float v) {
    if (!std::isfinite(v)) {
        out.append("null");
        return;
    }
    write_float_rule(out, v, -6, 12);
}

std::string format_f64(double v) {
    std::string s;
    write_float_rule(s, v, -5, 15);
    return s;
}

std::string format_f32(float v) {
    std::string s;
    write_float_rule(s, v, -6, 12);
    return s;
}

void write_json(std::string& out, const Json& doc) {
    switch (doc.kind()) {
        case Json::Kind::Null: out.append("null"); break;
        case Json::Kind::Bool: out.append(doc.as_bool() ? "true" : "false"); break;
        case Json::Kind::Unsigned: write_u64(out, doc.as_unsigned()); break;
        case Json::Kind::Negative: write_i64(out, doc.as_negative()); break;
        case Json::Kind::Float: write_f64(out, doc.as_float()); break;
        case Json::Kind::String: write_string(out, doc.as_string()); break;
        case Json::Kind::Array: {
            out.push_back('[');
            bool first = true;
            for (const auto& e : doc.as_array()) {
                if (!first) out.push_back(',');
                first = false;
                write_json(out, e);
            }
            out.push_back(']');
            break;
        }
        case Json::Kind::Object: {
            out.push_back('{');
            bool first = true;
            for (const auto& [k, v] : doc.as_object()) {
                if (!first) out.push_back(',');
                first = false;
                write_string(out, k);
                out.push_back(':');
                write_json(out, v);
            }
            out.push_back('}');
            break;
        }
    }
}

std::string to_text(const Json& doc) {
    std::string s;
    write_json(s, doc);
    return s;
}

}  // namespace vorn::wire
