#include "vorn/client/redact.hpp"

#include <gtest/gtest.h>

namespace vorn::client {
namespace {

TEST(Redact, MasksTheTokenAsGivenAndPercentEncoded) {
    const std::optional<std::string> token = "p@ss word&x";
    const std::pair<const char*, const char*> cases[] = {
        {"GET /ws?token=p@ss word&x failed", "GET /ws?token=*** failed"},
        {"url ...?token=p%40ss%20word%26x", "url ...?token=***"},
        {"url ...?token=p%40ss%20word%26x and p@ss word&x", "url ...?token=*** and ***"},
        {"lower p%40ss%20word%26x", "lower ***"},
        {"nothing secret", "nothing secret"},
    };
    for (const auto& [text, masked] : cases) EXPECT_EQ(redact(text, token), masked) << text;
    EXPECT_EQ(redact("lower p%40ss%20word%26x", std::string("P@SS")), "lower p%40ss%20word%26x");
    EXPECT_EQ(redact("any text", std::nullopt), "any text");
    EXPECT_EQ(redact("any text", std::string()), "any text");
}

TEST(Redact, FindsAndMasksTheTokenOfAUrl) {
    EXPECT_EQ(token_in_url("ws://h/ws?token=a&b#c"), "a&b#c");
    EXPECT_EQ(token_in_url("ws://h/ws?x=1&token=t"), "t");
    EXPECT_EQ(token_in_url("ws://h/ws"), std::nullopt);
    EXPECT_EQ(redact_url("ws://h/ws?token=a&b#c"), "ws://h/ws?token=***");
    EXPECT_EQ(redact_url("ws://h/ws"), "ws://h/ws");
}

}  // namespace
}  // namespace vorn::client
