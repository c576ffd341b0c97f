/*
 * Checks the path a token takes from a query string to the decision on it, without a server or
 * sockets. Form decoding and the two query parsers come first in that path, and the token rule
 * then compares what was given with what is configured. Absent and empty stay distinct throughout,
 * since an empty configured token accepts an empty one but refuses a missing one.
 */
#include <gtest/gtest.h>

#include "vorn/server/auth_token.hpp"
#include "vorn/server/query_params.hpp"

namespace vorn::server {
namespace {

using std::nullopt;
using std::optional;
using std::string;

TEST(TokenRule, AcceptsExactlyTheConfiguredTokenAndTellsAbsentFromEmpty) {
    struct Case {
        optional<string> required;
        optional<string> given;
        bool accepted;
    };
    // With no token configured, whatever is given passes. The strings holding a NUL are built with
    // a length of 3, because a bare literal would end at the NUL and become "a", hiding the
    // difference the last case tests.
    const Case cases[] = {
        {nullopt, nullopt, true},      {nullopt, "anything", true}, {nullopt, "", true},
        {"", "", true},                {"", nullopt, false},        {"", "x", false},
        {"secret", "secret", true},    {"secret", nullopt, false},  {"secret", "", false},
        {"secret", "Secret", false},   {"secret", "secret ", false}, {"secret", "secre", false},
        {"secret", "secrets", false},  {string("a\0b", 3), string("a\0b", 3), true},
        {string("a\0b", 3), "a", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(token_accepted(c.required, c.given), c.accepted)
            << "required=" << c.required.value_or("<none>") << " given=" << c.given.value_or("<none>");
    }
}

TEST(TokenRule, ConstantTimeEqualityComparesWholeTexts) {
    EXPECT_TRUE(constant_time_equal("", ""));
    EXPECT_TRUE(constant_time_equal("abc", "abc"));
    EXPECT_FALSE(constant_time_equal("abc", "abd"));
    EXPECT_FALSE(constant_time_equal("abc", "ab"));
    EXPECT_FALSE(constant_time_equal("", "a"));
    // A longer text whose extra bytes are NUL still differs.
    EXPECT_FALSE(constant_time_equal("ab", string("ab\0", 3)));
}

TEST(QueryParams, DecodesFormEncoding) {
    struct Case {
        const char* raw;
        const char* decoded;
    };
    // An escaped plus stays a plus: "a%2Bb" gives "a+b", so the change of plus to space must not
    // run on decoded text. Malformed or cut-off escapes are kept as they stand, not refused.
    const Case cases[] = {
        {"a+b", "a b"},   {"a%20b", "a b"}, {"a%2Bb", "a+b"}, {"%7b%22x%22%7D", "{\"x\"}"},
        {"100%", "100%"}, {"%zz", "%zz"},   {"%4", "%4"},     {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(form_decode(c.raw), c.decoded) << c.raw;
}

TEST(QueryParams, ReadsTheTokenRecord) {
    struct Case {
        const char* query;
        optional<string> token;
    };
    // "a%26b" gives "a&b", so pairs must be split before their values are decoded.
    const Case cases[] = {
        {"", nullopt},
        {"token=abc", "abc"},
        {"token=", ""},
        {"token", ""},
        {"other=1&token=a%26b", "a&b"},
        {"Token=abc", nullopt},  // keys are case-sensitive
        {"&&token=x&&", "x"},
        {"other=1&other=2&token=t", "t"},  // undeclared keys may repeat
    };
    for (const auto& c : cases) {
        auto p = parse_ws_params(c.query);
        ASSERT_TRUE(p) << c.query;
        EXPECT_EQ(p->token, c.token) << c.query;
    }
}

TEST(QueryParams, RefusesARepeatedOrMissingKey) {
    // Both values are equal, so the repeat alone causes the refusal.
    auto twice = parse_ws_params("token=a&token=a");
    ASSERT_FALSE(twice);
    EXPECT_NE(twice.error().find("duplicate field `token`"), string::npos);

    auto no_ref = parse_download_params("token=a");
    ASSERT_FALSE(no_ref);
    EXPECT_NE(no_ref.error().find("missing field `ref`"), string::npos);

    auto ref_twice = parse_download_params("ref=1&ref=2");
    ASSERT_FALSE(ref_twice);
    EXPECT_NE(ref_twice.error().find("duplicate field `ref`"), string::npos);

    auto ok = parse_download_params("ref=%7B%7D&token=");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->ref, "{}");
    EXPECT_EQ(ok->token, "");
}

}  // namespace
}  // namespace vorn::server
