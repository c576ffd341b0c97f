// Any bytes, taken eight at a time as doubles: the float rule's text must
// read back to the same double, and its digits must be std::to_chars's
// shortest ones, laid out as the rule says.
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vorn/wire/json_writer.hpp"

namespace {

// The digits and decimal exponent of the text's first digit, from either
// notation the rule uses.
void digits_of(const std::string& text, std::string& digits, int& exp) {
    digits.clear();
    std::size_t e = text.find('e');
    std::string mantissa = text.substr(0, e);
    int point = -1;
    for (char c : mantissa) {
        if (c == '-') continue;
        if (c == '.') {
            point = static_cast<int>(digits.size());
            continue;
        }
        digits.push_back(c);
    }
    if (point < 0) point = static_cast<int>(digits.size());
    std::size_t lead = digits.find_first_not_of('0');
    int shift = 0;
    if (e != std::string::npos) std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(), shift);
    exp = point - 1 - static_cast<int>(lead) + shift;
    digits = digits.substr(lead);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        std::uint64_t bits;
        std::memcpy(&bits, data + i, 8);
        const double v = std::bit_cast<double>(bits);
        std::string text;
        vorn::wire::write_f64(text, v);
        if (!std::isfinite(v)) {
            if (text != "null") std::abort();
            continue;
        }
        double back = 0;
        auto r = std::from_chars(text.data(), text.data() + text.size(), back);
        if (r.ec != std::errc() || r.ptr != text.data() + text.size() || std::bit_cast<std::uint64_t>(back) != bits) {
            std::abort();
        }
        if (v == 0) continue;
        char buf[64];
        auto s = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
        std::string ours, theirs;
        int our_exp = 0, their_exp = 0;
        digits_of(text, ours, our_exp);
        digits_of(std::string(buf, s.ptr), theirs, their_exp);
        if (ours != theirs || our_exp != their_exp) std::abort();
        // Plain notation exactly for exponents -5 to 15.
        if ((text.find('e') == std::string::npos) != (our_exp >= -5 && our_exp <= 15)) std::abort();
    }
    return 0;
}
