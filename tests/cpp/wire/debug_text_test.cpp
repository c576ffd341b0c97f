// Debug texts of strings: which characters are shown as \u{...}. One or more
// representatives of every class that is escaped, and of printing characters
// near them that are not.
#include <gtest/gtest.h>

#include <string>

#include "vorn/wire/debug_text.hpp"
#include "vorn/wire/errors.hpp"
#include "vorn/wire/utf8.hpp"

namespace vorn::wire {
namespace {

std::string utf8(std::uint32_t cp) {
    std::string out;
    append_utf8(out, cp);
    return out;
}

TEST(DebugText, EscapesEveryNonPrintingAndGraphemeExtendingCharacter) {
    struct Case {
        std::uint32_t cp;
        std::string shown;  // between the quotes
    };
    const Case escaped[] = {
        {0x00, "\\0"}, {0x09, "\\t"}, {0x0a, "\\n"}, {0x0d, "\\r"}, {'"', "\\\""}, {'\\', "\\\\"},
        {0x01, "\\u{1}"}, {0x1b, "\\u{1b}"}, {0x7f, "\\u{7f}"},          // Cc
        {0x85, "\\u{85}"}, {0x9f, "\\u{9f}"},                            // Cc (C1)
        {0xa0, "\\u{a0}"}, {0x2002, "\\u{2002}"}, {0x3000, "\\u{3000}"},  // Zs
        {0xad, "\\u{ad}"}, {0x200b, "\\u{200b}"}, {0x200e, "\\u{200e}"}, {0x200f, "\\u{200f}"},
        {0x2060, "\\u{2060}"}, {0xfeff, "\\u{feff}"}, {0xe0001, "\\u{e0001}"},  // Cf
        {0x2028, "\\u{2028}"},                                           // Zl
        {0x2029, "\\u{2029}"},                                           // Zp
        {0xe000, "\\u{e000}"}, {0xf8ff, "\\u{f8ff}"}, {0xf0000, "\\u{f0000}"}, {0x10fffd, "\\u{10fffd}"},  // Co
        {0x0378, "\\u{378}"}, {0xfffe, "\\u{fffe}"}, {0xffff, "\\u{ffff}"}, {0x2ffff, "\\u{2ffff}"},
        {0xe0080, "\\u{e0080}"}, {0x10ffff, "\\u{10ffff}"},              // Cn
        {0x0301, "\\u{301}"}, {0xfe0f, "\\u{fe0f}"},                     // Mn
        {0x20dd, "\\u{20dd}"},                                           // Me
        {0x200c, "\\u{200c}"}, {0x200d, "\\u{200d}"},                    // Cf that extend graphemes
        {0x09be, "\\u{9be}"}, {0xff9e, "\\u{ff9e}"},                     // other grapheme extenders (Mc, Lm)
    };
    for (const auto& c : escaped) {
        EXPECT_EQ(debug_string(utf8(c.cp)), "\"" + c.shown + "\"") << std::hex << c.cp;
    }
    const std::uint32_t printing[] = {
        ' ', '~', 'a', 0xa1, 0xe9, 0x20ac, 0x4e2d, 0x0903 /* Mc, not extending */, 0x1f600, 0x1f3fb, 0xff9d,
        0x2001f};
    for (std::uint32_t cp : printing) {
        EXPECT_EQ(debug_string(utf8(cp)), "\"" + utf8(cp) + "\"") << std::hex << cp;
    }
}

TEST(DebugText, ErrorTextsDescribeStringsTheSameWay) {
    EXPECT_EQ(invalid_type(found::string("a\u00a0b\u0301"), "a boolean").text(),
              "invalid type: string \"a\\u{a0}b\\u{301}\", expected a boolean");
}

// A peer's text in a log line: nothing in it reaches a terminal as a control
// sequence, printing text and line breaks stay as they came.
TEST(DebugText, LogTextsEscapeWhatAPeerCouldSteerATerminalWith) {
    struct Case {
        std::string sent;
        std::string logged;
    };
    const Case cases[] = {
        {"plain text, \"quoted\", caf\u00e9 \u65e5\u672c", "plain text, \"quoted\", caf\u00e9 \u65e5\u672c"},
        {"red \x1b[31mALERT\x1b[0m", "red \\u{1b}[31mALERT\\u{1b}[0m"},
        {"bell\a and back\bspace", "bell\\u{7} and back\\u{8}space"},
        {"over\rwritten", "over\\rwritten"},
        {"tab\there", "tab\\there"},
        {"first\nsecond", "first\nsecond"},
        {std::string("nul\0in it", 9), "nul\\0in it"},
        {"C1 " + utf8(0x9b) + "31m", "C1 \\u{9b}31m"},
        {"delete\x7f", "delete\\u{7f}"},
        {"bidi " + utf8(0x202e) + "txt.exe", "bidi \\u{202e}txt.exe"},
        {"not UTF-8 \xff\xc3(", "not UTF-8 \\xff\\xc3("},
        {"back\\slash", "back\\\\slash"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(log_text(c.sent), c.logged) << debug_string(c.sent);
}

}  // namespace
}  // namespace vorn::wire
