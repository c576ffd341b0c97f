#include "vorn/client/redact.hpp"

#include <gtest/gtest.h>

#include "vorn/core/url_query.hpp"

namespace vorn::client {
namespace {

struct RedactCase {
    const char* token;  // nullptr: none
    const char* text;
    const char* masked;
};

// The token is masked where it can stand (a URL's "token" value, a whole word
// of a library's message) and nowhere else.
TEST(Redact, MasksTheTokenOnlyWhereItCanStand) {
    const RedactCase cases[] = {
        // Inside other words: untouched.
        {"t", "unknown variant `Ping`, expected one of `Plan`", "unknown variant `Ping`, expected one of `Plan`"},
        {"t", "worker at ws://localhost:8080 is not ready", "worker at ws://localhost:8080 is not ready"},
        {"secret", "secretary left; nosecret", "secretary left; nosecret"},
        // A URL's token value, whatever it holds, encoded or not.
        {"t", "GET ws://h:1/ws?token=t failed", "GET ws://h:1/ws?token=*** failed"},
        {"p@ss word&x", "url http://h/download?ref=%7B%7D&token=p%40ss+word%26x",
         "url http://h/download?ref=%7B%7D&token=***"},
        {"p@ss word&x", "url http://h/upload?token=p%40ss+word%26x#frag", "url http://h/upload?token=***#frag"},
        {nullptr, "'http://h/register?token=abc' refused", "'http://h/register?token=***' refused"},
        {"t", "two: a?token=x&b=1 and c&token=y", "two: a?token=***&b=1 and c&token=***"},
        {"t", "an empty value a?token=&b", "an empty value a?token=&b"},
        // The token as a whole word of a message, as given or form-encoded.
        {"hunter2", "bad credentials hunter2.", "bad credentials ***."},
        {"hunter2", "hunter2", "***"},
        {"a+b&c", "rejected a+b&c here", "rejected *** here"},
        {"a+b&c", "rejected a%2Bb%26c here", "rejected *** here"},
        {"hunter2", "xhunter2 hunter2x hunter2_", "xhunter2 hunter2x hunter2_"},
        // A long token is masked wherever it stands, letters touching it or
        // not, and in each of its encoded forms: Python's quote (%20, "/"
        // kept or not), quote_plus and form encoding ("+"), hex in either case.
        {"longtoken123", "xlongtoken123y and longtoken123longtoken123", "x***y and ******"},
        {"s3cret tok/en", "sent s3cret%20tok/en, s3cret%20tok%2Fen, s3cret+tok%2fen or s3cret tok/enX",
         "sent ***, ***, *** or ***X"},
        {"p%41ss word!", "raw p%41ss word! quoted p%2541ss%20word%21 plus p%2541ss+word%21",
         "raw *** quoted *** plus ***"},
        {"\xc3\xa9t\xc3\xa9 2026!", "got %C3%A9t%c3%a9%202026%21 back", "got *** back"},
        // As a JSON text spells it: a child's raw reply quoted in an error.
        {"tok\\en\twith-tab", R"(raw: {"error":"boom tok\\en\twith-tab lone"})", R"(raw: {"error":"boom *** lone"})"},
        {"tok\\en\twith-tab", R"(tok\u005Cen\u0009with-tab)", "***"},
        {"to/k\"e\nn\b\f\r", R"(to\/k\"e\nn\b\f\r and to/k\"e\nn\b\f\r)", "*** and ***"},
        // A cut token stays; one whose bytes mix the forms is found.
        {"longtoken123", "longtoken12 longtoken1%323", "longtoken12 ***"},
        // A short token only as a whole word, encoded or not.
        {"ab cd", "tab cdx; ab%20cd; (ab+cd)", "tab cdx; ***; (***)"},
        {"1234567", "x1234567 1234567", "x1234567 ***"},
        // No token: URLs only.
        {"", "plain text with t", "plain text with t"},
        {nullptr, "plain text", "plain text"},
    };
    for (const RedactCase& c : cases) {
        const std::optional<std::string> token = c.token ? std::optional<std::string>(c.token) : std::nullopt;
        EXPECT_EQ(redact(c.text, token), c.masked) << c.text << " / token " << (c.token ? c.token : "(none)");
    }
    EXPECT_EQ(redact_urls("unknown variant ws://h/ws?token=t"), "unknown variant ws://h/ws?token=***");
}

// A token with letters past ASCII, inside a JSON text as Python's json.dumps
// writes it (by default every such letter as a \u escape, one past the first
// plane as a surrogate pair; with ensure_ascii=False as itself), and as other
// writers do (hex in upper case, the spellings mixed): masked in each.
TEST(Redact, MasksEveryJsonSpellingOfATokenBeyondAscii) {
    // päss-wörd-été, key-😀-☃-𝄞! and é"\/<tab>🔑<DEL>, in UTF-8.
    const std::string accents = "p\xc3\xa4ss-w\xc3\xb6rd-\xc3\xa9t\xc3\xa9";
    const std::string astral = "key-\xf0\x9f\x98\x80-\xe2\x98\x83-\xf0\x9d\x84\x9e!";
    const std::string mixed = "\xc3\xa9\"\\/\t\xf0\x9f\x94\x91\x7f";
    const RedactCase cases[] = {
        // json.dumps({"error": "bad " + token + " here"}), ensure_ascii True and False.
        {accents.c_str(), R"({"error": "bad p\u00e4ss-w\u00f6rd-\u00e9t\u00e9 here"})", R"({"error": "bad *** here"})"},
        {accents.c_str(), "{\"error\": \"bad p\xc3\xa4ss-w\xc3\xb6rd-\xc3\xa9t\xc3\xa9 here\"}",
         R"({"error": "bad *** here"})"},
        {astral.c_str(), R"({"error": "bad key-\ud83d\ude00-\u2603-\ud834\udd1e! here"})",
         R"({"error": "bad *** here"})"},
        {astral.c_str(), "{\"error\": \"bad key-\xf0\x9f\x98\x80-\xe2\x98\x83-\xf0\x9d\x84\x9e! here\"}",
         R"({"error": "bad *** here"})"},
        {mixed.c_str(), R"({"error": "bad \u00e9\"\\/\t\ud83d\udd11\u007f here"})", R"({"error": "bad *** here"})"},
        {mixed.c_str(), "{\"error\": \"bad \xc3\xa9\\\"\\\\/\\t\xf0\x9f\x94\x91\x7f here\"}",
         R"({"error": "bad *** here"})"},
        // Hex in upper case or mixed, the spellings mixed within one token.
        {accents.c_str(), R"(p\u00E4ss-w\u00f6rd-)" "\xc3\xa9" R"(t\u00E9 and k)", "*** and k"},
        {astral.c_str(), R"(key-\uD83D\uDe00-)" "\xe2\x98\x83" R"(-\ud834\uDD1E\u0021)", "***"},
        {mixed.c_str(), R"(\u00C9 is not \u00e9\u0022\u005c\u002F\u0009)" "\xf0\x9f\x94\x91" R"(\u007F)",
         R"(\u00C9 is not ***)"},
        // Spellings of other letters stay: another character, half a pair,
        // the bytes of the UTF-8 one by one as if they were letters.
        {astral.c_str(), R"(key-\ud83d\ude01-\u2603-\ud834\udd1e!)", R"(key-\ud83d\ude01-\u2603-\ud834\udd1e!)"},
        {astral.c_str(), R"(key-\ud83d-\u2603-\ud834\udd1e!)", R"(key-\ud83d-\u2603-\ud834\udd1e!)"},
        {accents.c_str(), R"(p\u00c3\u00a4ss-w\u00c3\u00b6rd-\u00c3\u00a9t\u00c3\u00a9)",
         R"(p\u00c3\u00a4ss-w\u00c3\u00b6rd-\u00c3\u00a9t\u00c3\u00a9)"},
    };
    for (const RedactCase& c : cases) {
        EXPECT_EQ(redact(c.text, std::string(c.token)), c.masked) << c.text;
    }
}

TEST(Redact, FindsAndMasksTheTokenOfAUrl) {
    const std::string tricky = "a&b#c d+e%f";
    const std::string url = with_query("ws://h/ws", {{"token", tricky}});
    EXPECT_EQ(token_in_url(url), tricky);
    EXPECT_EQ(token_in_url("ws://h/ws?x=1&token=t"), "t");
    EXPECT_EQ(token_in_url("ws://h/ws?token=t&x=1"), "t");
    EXPECT_EQ(token_in_url("ws://h/ws"), std::nullopt);
    EXPECT_EQ(redact_url(url), "ws://h/ws?token=***");
    EXPECT_EQ(redact_url("ws://h/ws"), "ws://h/ws");
}

TEST(UrlQuery, FormEncodesEveryValueAndDecodesItBack) {
    const std::pair<const char*, const char*> cases[] = {
        {"abcXYZ019*-._", "abcXYZ019*-._"}, {"a b", "a+b"}, {"+&%#=?/", "%2B%26%25%23%3D%3F%2F"},
        {"\xc3\xa9", "%C3%A9"}, {"", ""},
    };
    for (const auto& [raw, encoded] : cases) {
        EXPECT_EQ(form_encode(raw), encoded) << raw;
        EXPECT_EQ(form_decode(encoded), raw) << encoded;
    }
    EXPECT_EQ(with_query("http://h/d", {{"ref", "{\"a\":1}"}, {"token", "t t"}}),
              "http://h/d?ref=%7B%22a%22%3A1%7D&token=t+t");
    EXPECT_EQ(with_query("http://h/d?x=1", {{"token", "t"}}), "http://h/d?x=1&token=t");
}

}  // namespace
}  // namespace vorn::client
