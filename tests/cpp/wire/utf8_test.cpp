// Lossy conversion of bytes to text: the cases agree with Python's
// bytes.decode("utf-8", "replace"), which replaces each maximal ill-formed
// subsequence by one U+FFFD.
#include <gtest/gtest.h>

#include <string>

#include "vorn/wire/utf8.hpp"

namespace vorn::wire {
namespace {

constexpr std::string_view kFffd = "\xEF\xBF\xBD";

TEST(Utf8Lossy, ReplacesEachMaximalIllFormedSubsequence) {
    struct Case {
        std::string bytes;
        std::string text;  // "?" stands for U+FFFD
    };
    const Case cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},  // é € 😀
        {"a\x80" "b", "a?b"},                 // a lone continuation byte
        {"\xC0\xAF", "??"},                   // never a lead byte
        {"\xE0\x80\x80", "???"},              // overlong: the second byte is out of range
        {"\xED\xA0\x80", "???"},              // a surrogate
        {"\xF4\x90\x80\x80", "????"},         // past U+10FFFF
        {"\xF5", "?"},
        {"\xE2\x82" "x", "?x"},               // cut short: one replacement for the prefix
        {"\xF0\x9F\x98", "?"},                // cut short at the end
        {"\xF0\x9F\x98\xF0\x9F\x98\x80", "?\xF0\x9F\x98\x80"},
        {"\xE2\x28\xA1", "?(?"},
    };
    for (const auto& c : cases) {
        std::string want;
        for (char ch : c.text) {
            if (ch == '?') want.append(kFffd); else want.push_back(ch);
        }
        EXPECT_EQ(utf8_lossy(c.bytes), want) << c.text;
        EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.bytes)));
    }
}

}  // namespace
}  // namespace vorn::wire
