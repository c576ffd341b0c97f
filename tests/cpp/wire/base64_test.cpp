// Base64 of pickled filters: canonical writing and the decoder's exact
// messages, each case placed to show the order in which the checks run.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vorn/wire/base64.hpp"

namespace vorn::wire {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Base64, WritesPaddedTextForEveryTailLength) {
    struct Case {
        Bytes bytes;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{}, ""},
        {{0x41}, "QQ=="},
        {{0x41, 0x42}, "QUI="},
        {{0x41, 0x42, 0x43}, "QUJD"},
        {{0x00, 0x01, 0x02}, "AAEC"},
        {{0xfb, 0xff, 0xbf}, "+/+/"},
        {{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}, "aGVsbG8gd29ybGQ="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(c.bytes), c.text);
        auto back = base64_decode(c.text);
        ASSERT_TRUE(back) << c.text << ": " << back.error().message();
        EXPECT_EQ(*back, c.bytes) << c.text;
    }
}

TEST(Base64, EveryByteValueRoundTrips) {
    Bytes all(256);
    for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    for (std::size_t n = 0; n <= all.size(); n += 37) {
        Bytes part(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_EQ(base64_decode(base64_encode(part)).value(), part);
    }
}

TEST(Base64, RefusesNonCanonicalTextWithTheFirstFaultInCheckOrder) {
    struct Case {
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"QR==", "Invalid last symbol 82, offset 1."},   // low bits of a two-symbol tail
        {"QUJ=", "Invalid last symbol 74, offset 2."},   // low bits of a three-symbol tail
        {"QQ", "Invalid padding"},
        {"QQ=", "Invalid padding"},
        {"QUJDR", "Invalid input length: 5"},
        {"QUJD====", "Invalid symbol 61, offset 4."},     // padding as the group's first byte
        {"QUJDQ===", "Invalid symbol 61, offset 5."},     // padding as the group's second byte
        {"QQ=Q", "Invalid symbol 61, offset 2."},         // a symbol after padding names the first "="
        {"QUJD\n", "Invalid symbol 10, offset 4."},       // L mod 4 = 1, last byte checked first
        {"Q\nJD\n", "Invalid symbol 10, offset 4."},      // ... even before an earlier fault
        {"Q\nJDQUJD", "Invalid symbol 10, offset 1."},
        {"QUJD-_==", "Invalid symbol 45, offset 4."},     // URL-safe alphabet refused
        {"QU_=", "Invalid symbol 95, offset 2."},
        {"=QJD", "Invalid symbol 61, offset 0."},
        {"QUJD=", "Invalid symbol 61, offset 4."},
        {"QUJDQ", "Invalid input length: 5"},
        {"QUJDQQ", "Invalid padding"},
        {"QQ==QUJD", "Invalid symbol 61, offset 2."},     // padding in a group before the last
        {"QUJDQU*DQUJD", "Invalid symbol 42, offset 6."},  // inside a later whole group
    };
    for (const auto& c : cases) {
        auto got = base64_decode(c.text);
        ASSERT_FALSE(got) << c.text;
        EXPECT_EQ(got.error().message(), c.error) << c.text;
    }
}

}  // namespace
}  // namespace vorn::wire
