// The JSON pull reader: syntax error texts with the line and column where the
// reader stood, the nesting limit, numbers of the three kinds, string escapes,
// typed reads of record fields, and skipping unknown members.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "vorn/wire/json_reader.hpp"
#include "vorn/wire/json_writer.hpp"

namespace vorn::wire {
namespace {

std::string outcome(const WireResult<Content>& r) { return r ? std::string("ok") : r.error().message(); }

struct Case {
    std::string text;
    std::string error;
};

TEST(JsonReaderSyntax, ErrorTextsAndPositions) {
    const std::vector<Case> cases = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  ", "EOF while parsing a value at line 1 column 2"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"nulx", "expected ident at line 1 column 4"},
        {"x", "expected value at line 1 column 1"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
        {"\"\\u12x4\"", "invalid escape at line 1 column 6"},
        {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"01", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.e", "invalid number at line 1 column 3"},
        {"1e+", "EOF while parsing a value at line 1 column 3"},
        {"1ex", "invalid number at line 1 column 3"},
        {"[-]", "invalid number at line 1 column 3"},
        {"1e400", "number out of range at line 1 column 5"},
        {"-1e400", "number out of range at line 1 column 6"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"[1]]", "trailing characters at line 1 column 4"},
        {"{\"a\":1}}", "trailing characters at line 1 column 8"},
        {"[\n1,\n]", "trailing comma at line 3 column 1"},
        {"{\n  \"a\":x}", "expected value at line 2 column 7"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(parse_content(c.text)), c.error) << "text: " << c.text;
    }
}

std::string nested(int levels, char open, char close) {
    return std::string(static_cast<std::size_t>(levels), open) + std::string(static_cast<std::size_t>(levels), close);
}

TEST(JsonReaderNesting, AllowsExactly127Levels) {
    EXPECT_EQ(outcome(parse_content(nested(127, '[', ']'))), "ok");
    EXPECT_EQ(outcome(parse_content(nested(128, '[', ']'))), "recursion limit exceeded at line 1 column 128");
    std::string objects;
    for (int i = 0; i < 127; ++i) objects += "{\"a\":";
    EXPECT_EQ(outcome(parse_content(objects + "1" + std::string(127, '}'))), "ok");
    EXPECT_EQ(outcome(parse_content(objects + "[]" + std::string(127, '}'))),
              "recursion limit exceeded at line 1 column " + std::to_string(objects.size() + 1));
    EXPECT_TRUE(parse_json(nested(127, '[', ']')).has_value());
    EXPECT_FALSE(parse_json(nested(128, '[', ']')).has_value());
}

TEST(JsonReaderNesting, DeepTextIsRefusedWithoutExhaustingTheStack) {
    std::string deep(1'000'000, '[');
    EXPECT_EQ(outcome(parse_content(deep)), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonReaderNumbers, KeepTheirKind) {
    auto u = parse_content("18446744073709551615").value();
    EXPECT_EQ(u.kind(), Content::Kind::Unsigned);
    EXPECT_EQ(u.as_unsigned(), 18446744073709551615ull);
    auto big = parse_content("18446744073709551616").value();
    EXPECT_EQ(big.kind(), Content::Kind::F64);
    EXPECT_EQ(big.as_f64(), 18446744073709551616.0);
    auto neg = parse_content("-9223372036854775808").value();
    EXPECT_EQ(neg.kind(), Content::Kind::Signed);
    EXPECT_EQ(neg.as_signed(), INT64_MIN);
    EXPECT_EQ(parse_content("-9223372036854775809").value().kind(), Content::Kind::F64);
    auto minus_zero = parse_content("-0").value();
    ASSERT_EQ(minus_zero.kind(), Content::Kind::F64);
    EXPECT_TRUE(std::signbit(minus_zero.as_f64()));
    EXPECT_EQ(parse_content("1.0").value().kind(), Content::Kind::F64);
    EXPECT_EQ(parse_content("1e2").value().as_f64(), 100.0);
    EXPECT_EQ(parse_content("0.30000000000000004").value().as_f64(), 0.1 + 0.2);
    EXPECT_EQ(parse_content("1e-400").value().as_f64(), 0.0);
    EXPECT_EQ(parse_content("5e-324").value().as_f64(), 5e-324);
    EXPECT_EQ(parse_content("1.7976931348623157e308").value().as_f64(), 1.7976931348623157e308);
    EXPECT_EQ(outcome(parse_content("1e99999999999")), "number out of range at line 1 column 12");
    EXPECT_EQ(parse_content("0e99999999999").value().as_f64(), 0.0);
}

TEST(JsonReaderStrings, DecodesEscapes) {
    EXPECT_EQ(parse_content(R"("a\"\\\/\b\f\n\r\t")").value().as_str(), "a\"\\/\b\f\n\r\t");
    EXPECT_EQ(parse_content(R"("\u00e9\u20ac")").value().as_str(), "\xc3\xa9\xe2\x82\xac");
    EXPECT_EQ(parse_content(R"("\ud83d\ude00")").value().as_str(), "\xf0\x9f\x98\x80");
    EXPECT_EQ(parse_content("\"\xe2\x82\xac\"").value().as_str(), "\xe2\x82\xac");
}

TEST(JsonReaderDocuments, KeepOrderInContentAndLastValueInDocuments) {
    auto c = parse_content(R"({"b":1,"a":2,"a":3})").value();
    ASSERT_EQ(c.as_map().size(), 3u);
    EXPECT_EQ(c.as_map()[0].first.as_str(), "b");
    EXPECT_EQ(c.as_map()[2].second.as_unsigned(), 3u);
    auto doc = parse_json(R"({"b":1,"a":2,"a":3})").value();
    EXPECT_EQ(to_text(doc), R"({"a":3,"b":1})");
    EXPECT_EQ(to_text(parse_json(R"( [ 1 , -2 , 2.5 , "x" , true , null , { } , [ ] ] )").value()),
              R"([1,-2,2.5,"x",true,null,{},[]])");
}

// A record field read straight from the text: the texts name the field's
// kind, and the position is just after the offending value.
std::string field_error(const std::string& text, auto read) {
    JsonReader r(text);
    auto v = read(r);
    return v ? std::string("ok") : v.error().message();
}

TEST(JsonReaderTypedReads, ErrorTextsNameTheExpectedKind) {
    auto u32 = [](JsonReader& r) { return r.read_unsigned(IntWidth::U32); };
    auto usize = [](JsonReader& r) { return r.read_unsigned(IntWidth::Usize); };
    auto u8 = [](JsonReader& r) { return r.read_unsigned(IntWidth::U8); };
    auto f64 = [](JsonReader& r) { return r.read_f64(); };
    auto str = [](JsonReader& r) { return r.read_string(); };
    auto boolean = [](JsonReader& r) { return r.read_bool(); };
    EXPECT_EQ(field_error("4294967295", u32), "ok");
    EXPECT_EQ(field_error("4294967296", u32), "invalid value: integer `4294967296`, expected u32 at line 1 column 10");
    EXPECT_EQ(field_error("-1", usize), "invalid value: integer `-1`, expected usize at line 1 column 2");
    EXPECT_EQ(field_error("2.0", usize), "invalid type: floating point `2.0`, expected usize at line 1 column 3");
    EXPECT_EQ(field_error("256", u8), "invalid value: integer `256`, expected u8 at line 1 column 3");
    EXPECT_EQ(field_error("1e16", u8), "invalid type: floating point `1e+16`, expected u8 at line 1 column 4");
    EXPECT_EQ(field_error("null", f64), "invalid type: null, expected f64 at line 1 column 4");
    EXPECT_EQ(field_error("\"1\"", f64), "invalid type: string \"1\", expected f64 at line 1 column 3");
    EXPECT_EQ(field_error("[1]", f64), "invalid type: sequence, expected f64 at line 1 column 0");
    EXPECT_EQ(field_error(" {}", str), "invalid type: map, expected a string at line 1 column 1");
    EXPECT_EQ(field_error("true", str), "invalid type: boolean `true`, expected a string at line 1 column 4");
    EXPECT_EQ(field_error("1", boolean), "invalid type: integer `1`, expected a boolean at line 1 column 1");
    EXPECT_EQ(field_error("\"a\\u0001\"", boolean),
              "invalid type: string \"a\\u{1}\", expected a boolean at line 1 column 9");
    EXPECT_EQ(field_error("nul", f64), "EOF while parsing a value at line 1 column 3");
}

TEST(JsonReaderTypedReads, NullReadsAsNaNWhereAsked) {
    JsonReader r("[null,1,2.5]");
    ASSERT_TRUE(r.begin_array("a sequence"));
    std::vector<double> got;
    WireStatus body = [&]() -> WireStatus {
        while (true) {
            WIRE_TRY(bool more, r.next_element());
            if (!more) return {};
            WIRE_TRY(double d, r.read_f64_or_null());
            got.push_back(d);
        }
    }();
    ASSERT_TRUE(r.end_array(std::move(body)));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_TRUE(std::isnan(got[0]));
    EXPECT_EQ(got[1], 1.0);
    EXPECT_EQ(got[2], 2.5);
}

// The number-array reader takes a short path for plain floats; whatever it
// does not take must come out exactly as the element-by-element reader has it.
std::string list_outcome(std::string_view text, bool null_as_nan) {
    JsonReader r(text);
    auto got = r.read_f64_list(null_as_nan);
    if (!got) return got.error().message();
    std::string out;
    for (double d : *got) out += (std::isnan(d) ? std::string("nan") : format_f64(d)) + ";";
    return out;
}

struct ListCase {
    std::string_view text;
    std::string_view outcome;
};

constexpr ListCase kListCases[] = {
    {"[]", ""},
    {" [ 0.5 , -0.0,1e5,1.5E-7,2,-3,1.25e+2 ] ", "0.5;-0.0;100000.0;1.5e-7;2.0;-3.0;125.0;"},
    {"[0.1,18446744073709551616,1.7976931348623157e308,4.9e-324,1.0e-400]",
     "0.1;1.8446744073709552e+19;1.7976931348623157e+308;5e-324;0.0;"},
    {"[1.0,null]", "invalid type: null, expected f64 at line 1 column 9"},
    {"[1.0,1e400]", "number out of range at line 1 column 10"},
    {"[1.5e400]", "number out of range at line 1 column 8"},
    {"[01.5]", "invalid number at line 1 column 3"},
    {"[1.]", "invalid number at line 1 column 4"},
    {"[1.5x]", "expected `,` or `]` at line 1 column 5"},
    {"[1.5,]", "trailing comma at line 1 column 6"},
    {"[1.5", "EOF while parsing a list at line 1 column 4"},
    {"[\"1.5\"]", "invalid type: string \"1.5\", expected f64 at line 1 column 6"},
    {" {}", "invalid type: map, expected a sequence at line 1 column 1"},
};

TEST(JsonReaderFloatLists, AgreeWithTheGeneralReaderOnValuesAndErrors) {
    for (const auto& [text, outcome] : kListCases) EXPECT_EQ(list_outcome(text, false), outcome) << text;
    EXPECT_EQ(list_outcome("[null,2.5,null]", true), "nan;2.5;nan;");
}

// A list of some megabytes is read in parts at once. Each short case above
// is put after such a run of plain floats (its odd element then lies in the
// last part) and, where its list is closed, before another run as well (in a
// middle part): the values are the run's and the case's, and an error is
// the case's, its column moved by the run's text.
TEST(JsonReaderFloatLists, LongListsReadInPartsAgreeWithTheElementByElementReading) {
    std::mt19937_64 rng(7);
    std::string run;
    std::string run_outcome;
    const double specials[] = {0.0, -0.0, 1.0, 3.0, 1e-7, 1e-5, 1e15, 1e16, 5e-324, 1.7976931348623157e308, -2.5};
    for (int i = 0; i < 200000; ++i) {
        const double v = i % 97 == 0 ? specials[(i / 97) % std::size(specials)]
                                     : std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 200) - 150);
        if (i) run += ',';
        run += format_f64(v);
        run_outcome += format_f64(v) + ";";
    }
    auto moved = [](std::string_view outcome, std::size_t by) {
        const auto at = outcome.rfind(" column ") + 8;
        return std::string(outcome.substr(0, at)) + std::to_string(std::stoul(std::string(outcome.substr(at))) + by);
    };
    for (const auto& [text, outcome] : kListCases) {
        if (!text.starts_with("[") || text == "[]") continue;
        const bool error = outcome.find(" at line ") != std::string_view::npos;
        const std::string after = "[" + run + "," + std::string(text.substr(1));
        EXPECT_EQ(list_outcome(after, false), error ? moved(outcome, run.size() + 1) : run_outcome + std::string(outcome))
            << text;
        if (!text.ends_with("]") || text.ends_with(",]")) continue;
        const std::string between = "[" + run + "," + std::string(text.substr(1, text.size() - 2)) + "," + run + "]";
        EXPECT_EQ(list_outcome(between, false),
                  error ? moved(outcome, run.size() + 1) : run_outcome + std::string(outcome) + run_outcome)
            << text;
    }
    EXPECT_EQ(list_outcome("[" + run + "]", false), run_outcome);
    const std::string with_nulls = "[null," + run + ",null," + run + ",null]";
    EXPECT_EQ(list_outcome(with_nulls, true), "nan;" + run_outcome + "nan;" + run_outcome + "nan;");
    EXPECT_EQ(list_outcome(with_nulls, false), "invalid type: null, expected f64 at line 1 column 5");
    // Buffered as content (an internally tagged record buffers its fields),
    // the same lists are what the document reader makes of them.
    for (const std::string& text :
         {"[" + run + "]", with_nulls, "[" + run + ",1," + run + "]", "[[" + run + "],[" + run + "]]"}) {
        auto content = parse_content(text);
        auto doc = parse_json(text);
        ASSERT_TRUE(content && doc);
        EXPECT_EQ(*content, content_from_json(*doc)) << text.substr(0, 40);
    }
    // What follows the list is read on from its end.
    const std::string nested = "[[" + run + "],7]";
    JsonReader r(nested);
    ASSERT_TRUE(r.begin_array("a sequence"));
    WireStatus body = [&]() -> WireStatus {
        WIRE_TRY(bool more, r.next_element());
        EXPECT_TRUE(more);
        WIRE_TRY(auto values, r.read_f64_list(false));
        EXPECT_EQ(values.size(), 200000u);
        WIRE_TRY(more, r.next_element());
        EXPECT_TRUE(more);
        WIRE_TRY(std::uint64_t seven, r.read_unsigned(IntWidth::U64));
        EXPECT_EQ(seven, 7u);
        WIRE_TRY(more, r.next_element());
        EXPECT_FALSE(more);
        return {};
    }();
    EXPECT_TRUE(r.end_array(std::move(body)));
    EXPECT_TRUE(r.end());
}

TEST(JsonReaderObjects, BodyErrorIsPositionedAfterTheClosingBrace) {
    JsonReader r(R"({"a":1, "b":2} )");
    ASSERT_TRUE(r.begin_object("struct X"));
    WireStatus body = [&]() -> WireStatus {
        while (true) {
            WIRE_TRY(auto key, r.next_key());
            if (!key) return std::unexpected(missing_field("c"));
            WIRE_CHECK(r.skip_value());
        }
    }();
    auto closed = r.end_object(std::move(body));
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message(), "missing field `c` at line 1 column 14");
}

TEST(JsonReaderObjects, DuplicateKeyIsRefusedBeforeItsValue) {
    JsonReader r(R"({"a":1,"a" : [})");
    ASSERT_TRUE(r.begin_object("struct X"));
    WireStatus body = [&]() -> WireStatus {
        bool seen = false;
        while (true) {
            WIRE_TRY(auto key, r.next_key());
            if (!key) return {};
            if (seen) return std::unexpected(duplicate_field("a"));
            seen = true;
            WIRE_CHECK(r.skip_value());
        }
    }();
    EXPECT_EQ(r.end_object(std::move(body)).error().message(), "duplicate field `a` at line 1 column 11");
}

TEST(JsonReaderSkip, SkipsAnyWellFormedValueWithoutDepthLimit) {
    std::string deep = nested(500, '[', ']');
    JsonReader r(deep);
    EXPECT_TRUE(r.skip_value());
    EXPECT_TRUE(r.end());
    for (std::string text : {R"({"a":[1,{"b":"\u00e9"}],"c":-1.5e3})", "\"x\"", "null", "[]", "{}"}) {
        JsonReader s(text);
        EXPECT_TRUE(s.skip_value()) << text;
        EXPECT_TRUE(s.end()) << text;
    }
}

TEST(JsonReaderSkip, SkippedValuesReportTheirOwnSyntaxErrors) {
    auto skip_error = [](std::string text) {
        JsonReader r(text);
        auto s = r.skip_value();
        return s ? std::string("ok") : s.error().message();
    };
    EXPECT_EQ(skip_error("[1,]"), "expected value at line 1 column 4");
    EXPECT_EQ(skip_error("{\"a\":1,}"), "key must be a string at line 1 column 8");
    EXPECT_EQ(skip_error("[1 2]"), "expected `,` or `]` at line 1 column 4");
    EXPECT_EQ(skip_error("1e400"), "ok");
    EXPECT_EQ(skip_error("\"a\tb\""), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2");
    EXPECT_EQ(skip_error("[\"\\q\"]"), "invalid escape at line 1 column 4");
    EXPECT_EQ(skip_error("{\"a\" 1}"), "expected `:` at line 1 column 6");
    EXPECT_EQ(skip_error("[1"), "EOF while parsing a list at line 1 column 2");
}

TEST(JsonReaderEnum, ReadsStringOrOneMemberObject) {
    JsonReader a(R"("Local")");
    auto head = a.begin_enum();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->name, "Local");
    EXPECT_FALSE(head->has_content);
    JsonReader b(R"({"Remote" : "x" })");
    head = b.begin_enum();
    ASSERT_TRUE(head);
    EXPECT_TRUE(head->has_content);
    EXPECT_EQ(b.read_string().value(), "x");
    EXPECT_TRUE(b.end_enum({}));
    JsonReader c(R"({"Remote":"x","y":1})");
    ASSERT_TRUE(c.begin_enum());
    ASSERT_TRUE(c.read_string());
    EXPECT_EQ(c.end_enum({}).error().message(), "expected value at line 1 column 13");
    JsonReader d("5");
    EXPECT_EQ(d.begin_enum().error().message(), "expected value at line 1 column 1");
}

}  // namespace
}  // namespace vorn::wire
