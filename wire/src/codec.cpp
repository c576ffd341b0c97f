/*
 * Appends debug renderings of floats and Json trees to the caller's string. Both float widths
 * share one template, which settles NaN, infinities and zero itself and then takes digits and
 * exponent from the helpers in decimal_text.hpp. The tree writer calls itself for nested values
 * and hands numbers to write_json and strings to write_debug_string.
 */
#include "vorn/wire/codec.hpp"

#include <charconv>
#include <cmath>

#include "decimal_text.hpp"

namespace vorn::wire {

namespace {

// Plain decimal between 1e-4 and 1e16, else d.ddde<exp> with no plus sign.
template <typename F>
void debug_float(std::string& out, F v) {
    if (std::isnan(v)) {
        out.append("NaN");
        return;
    }
    if (std::isinf(v)) {
        out.append(v > 0 ? "inf" : "-inf");
        return;
    }
    // Tested with signbit rather than v < 0, so that negative zero keeps its sign and comes out as
    // -0.0.
    if (std::signbit(v)) out.push_back('-');
    F mag = std::fabs(v);
    // Zero has to leave here: shortest_digits needs a value above 0.
    if (mag == 0) {
        out.append("0.0");
        return;
    }
    std::string digits;
    int exp = 0;
    detail::shortest_digits(mag, digits, exp);
    const int n = static_cast<int>(digits.size());
    // The bounds are cast to F so that a float is compared in its own width: 1e-4f equals the cast
    // bound and prints as 0.0001. For 1.5e-7 the digits are 15 and exp is -7, giving 1.5e-7.
    if (mag < static_cast<F>(1e-4) || mag >= static_cast<F>(1e16)) {
        out.push_back(digits[0]);
        if (n > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        char eb[8];
        auto r = std::to_chars(eb, eb + sizeof eb, exp);
        out.append(eb, r.ptr);
        return;
    }
    detail::append_plain_decimal(out, digits, exp);
}

}  // namespace

void write_debug_f64(std::string& out, double v) { debug_float(out, v); }
void write_debug_f32(std::string& out, float v) { debug_float(out, v); }

void write_debug_json(std::string& out, const Json& doc) {
    switch (doc.kind()) {
        case Json::Kind::Null: out.append("Null"); return;
        case Json::Kind::Bool: out.append(doc.as_bool() ? "Bool(true)" : "Bool(false)"); return;
        case Json::Kind::Unsigned:
        case Json::Kind::Negative:
        case Json::Kind::Float:
            out.append("Number(");
            write_json(out, doc);
            out.push_back(')');
            return;
        case Json::Kind::String:
            out.append("String(");
            write_debug_string(out, doc.as_string());
            out.push_back(')');
            return;
        case Json::Kind::Array: {
            out.append("Array [");
            // The separator goes before each element but the first, so an empty array gives "Array
            // []".
            bool first = true;
            for (const auto& e : doc.as_array()) {
                if (!first) out.append(", ");
                first = false;
                write_debug_json(out, e);
            }
            out.push_back(']');
            return;
        }
        case Json::Kind::Object: {
            out.append("Object {");
            bool first = true;
            for (const auto& [k, v] : doc.as_object()) {
                if (!first) out.append(", ");
                first = false;
                write_debug_string(out, k);
                out.append(": ");
                write_debug_json(out, v);
            }
            out.push_back('}');
            return;
        }
    }
}

}  // namespace vorn::wire
