// JSON forms of MetricRecord and PlanSummary: texts, document forms, readers
// from parsed content with their error texts, and debug renderings.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "vorn/core/metric_record_wire.hpp"
#include "vorn/wire/json_reader.hpp"
#include "vorn/wire/json_writer.hpp"

namespace vorn {
namespace {

using namespace std::chrono;

// frac of a second or more stands inside the leap second after s.
wire::Timestamp at(int y, unsigned mo, unsigned d, int h, int mi, int s, nanoseconds frac = nanoseconds{0}) {
    // The date and time go in at whole-second precision and the fraction is kept beside them. The
    // cast has room for a leap second's fraction: values just below 2,000,000,000 ns still fit in
    // 32 unsigned bits.
    return wire::Timestamp{sys_days(year{y} / month{mo} / day{d}) + hours{h} + minutes{mi} + seconds{s},
                           static_cast<std::uint32_t>(frac.count())};
}

// Its zero fraction makes the written form end in "12:00:00Z" with no decimal point, which the
// expected texts rely on.
const wire::Timestamp kNoon = at(2024, 1, 2, 12, 0, 0);

// The writer appends to the string it is given, so a fresh one is used for each record.
std::string text_of(const MetricRecord& m) {
    std::string s;
    write_metric_record_json(s, m);
    return s;
}

// Parses to a content tree, converts the tree to a record and writes the record again, so one
// string shows either the canonical text or the error. The "(tree)" mark separates malformed JSON
// from a well-formed tree that is not a valid record.
std::string read_metric(std::string_view json) {
    auto tree = wire::parse_content(json);
    if (!tree) return "ERR (tree) " + tree.error().message();
    auto m = metric_record_from_content(*tree);
    return m ? text_of(*m) : "ERR " + m.error().message();
}

// Same path as read_metric, for PlanSummary: success gives the rewritten text with its fields in
// declaration order, failure gives the message behind "ERR".
std::string read_summary(std::string_view json) {
    auto tree = wire::parse_content(json);
    if (!tree) return "ERR (tree) " + tree.error().message();
    auto s = plan_summary_from_content(*tree);
    if (!s) return "ERR " + s.error().message();
    std::string out;
    write_plan_summary_json(out, *s);
    return out;
}

// The text writer keeps declaration order, total_nodes first, while the document form sorts its
// keys, so cached_nodes leads there. Code that compares the two as strings would see a difference
// for equal summaries.
TEST(PlanSummaryWire, WritesTextAndSortedDocument) {
    PlanSummary s{3, 1, 0};
    std::string text;
    write_plan_summary_json(text, s);
    EXPECT_EQ(text, R"({"total_nodes":3,"cached_nodes":1,"parallel_branches":0})");
    EXPECT_EQ(wire::to_text(plan_summary_to_json_document(s)), R"({"cached_nodes":1,"parallel_branches":0,"total_nodes":3})");
    EXPECT_EQ(plan_summary_debug(PlanSummary{3, 0, 1}), "PlanSummary { total_nodes: 3, cached_nodes: 0, parallel_branches: 1 }");
}

// Objects may list fields in another order and carry unknown keys; arrays are positional and must
// have exactly three elements. Too few and too many give different texts. A repeated key is
// reported as soon as it is met: the duplicate case also lacks two fields, yet the duplicate wins.
// A negative integer is a wrong value, but 1.0 is a wrong type, even though it is whole.
TEST(PlanSummaryWire, ReadsObjectsAndArrays) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({"parallel_branches":0,"cached_nodes":1,"total_nodes":3,"x":[{}]})",
         R"({"total_nodes":3,"cached_nodes":1,"parallel_branches":0})"},
        {R"([3,1,0])", R"({"total_nodes":3,"cached_nodes":1,"parallel_branches":0})"},
        {R"({"total_nodes":-1,"cached_nodes":0,"parallel_branches":0})", "ERR invalid value: integer `-1`, expected usize"},
        {R"({"total_nodes":1.0,"cached_nodes":0,"parallel_branches":0})",
         "ERR invalid type: floating point `1.0`, expected usize"},
        {R"({"cached_nodes":0,"parallel_branches":0})", "ERR missing field `total_nodes`"},
        {R"({"total_nodes":1,"total_nodes":1})", "ERR duplicate field `total_nodes`"},
        {R"([3,1])", "ERR invalid length 2, expected struct PlanSummary with 3 elements"},
        {R"([3,1,0,0])", "ERR invalid length 4, expected 3 elements in sequence"},
        {R"("3")", "ERR invalid type: string \"3\", expected struct PlanSummary"},
    };
    for (const auto& [in, expected] : cases) EXPECT_EQ(read_summary(in), expected) << in;
}

// A fraction is written with three, six or nine digits, the shortest of these that loses nothing:
// 120 ms gives ".120", and 5 ns needs all nine as ".000000005".
TEST(MetricRecordWire, WritesFieldsInOrderWithTheTimestampFraction) {
    EXPECT_EQ(text_of({"loss", 0.5, 0, kNoon}), R"({"name":"loss","value":0.5,"step":0,"timestamp":"2024-01-02T12:00:00Z"})");
    const std::pair<nanoseconds, std::string_view> fractions[] = {
        {milliseconds{120}, ".120"},
        {microseconds{123456}, ".123456"},
        {nanoseconds{123456789}, ".123456789"},
        {nanoseconds{5}, ".000000005"},
    };
    for (const auto& [frac, shown] : fractions) {
        // The expected text is cut before the closing Z so that the fraction can be put in
        // between. The whole value 2.0 keeps its ".0" and so stays visibly a floating-point
        // number.
        EXPECT_EQ(text_of({"a", 2.0, 7, at(2024, 1, 2, 12, 0, 0, frac)}),
                  std::string(R"({"name":"a","value":2.0,"step":7,"timestamp":"2024-01-02T12:00:00)") + std::string(shown) +
                      R"(Z"})");
    }
    // JSON has no NaN, so the value becomes null; the quote in the name must come out escaped.
    EXPECT_EQ(text_of({"q\"", std::numeric_limits<double>::quiet_NaN(), 0, kNoon}),
              R"({"name":"q\"","value":null,"step":0,"timestamp":"2024-01-02T12:00:00Z"})");
}

// Sorted keys put value last, behind timestamp, unlike the text writer, which places it second.
TEST(MetricRecordWire, DocumentFormSortsItsMembers) {
    MetricRecord m{"loss", 0.5, 3, kNoon};
    EXPECT_EQ(wire::to_text(metric_record_to_json_document(m)),
              R"({"name":"loss","step":3,"timestamp":"2024-01-02T12:00:00Z","value":0.5})");
    // Infinity takes the same route to null as NaN does, here in the document form.
    m.value = std::numeric_limits<double>::infinity();
    EXPECT_EQ(wire::to_text(metric_record_to_json_document(m)),
              R"({"name":"loss","step":3,"timestamp":"2024-01-02T12:00:00Z","value":null})");
    const MetricRecord list[] = {{"a", 1.0, 0, kNoon}, {"b", 2.0, 1, kNoon}};
    std::string text;
    write_metric_records_json(text, list);
    // The list is checked against the single-record writer, so this covers only the brackets, the
    // comma and the order; the record layout itself is pinned by the other tests.
    EXPECT_EQ(text, "[" + text_of(list[0]) + "," + text_of(list[1]) + "]");
    EXPECT_EQ(wire::to_text(metric_records_to_json_document(list)),
              "[" + wire::to_text(metric_record_to_json_document(list[0])) + "," +
                  wire::to_text(metric_record_to_json_document(list[1])) + "]");
}

// Offsets are folded into UTC on reading: 14:00 at +02:00 is 12:00Z. A space or a lower-case t may
// separate date and time, and "utc" may stand for Z, but the writer gives one form for all of
// them.
TEST(MetricRecordWire, ReadsTimestampsWithAnyOffsetAsUtc) {
    const std::string_view noon = R"({"name":"a","value":1.0,"step":0,"timestamp":"2024-01-02T12:00:00Z"})";
    for (std::string_view ts : {"2024-01-02T14:00:00+02:00", "2024-01-02 12:00:00Z", "2024-01-02t12:00:00utc",
                                "2024-01-02T12:00:00Z"}) {
        EXPECT_EQ(read_metric(R"({"name":"a","value":1,"step":0,"timestamp":")" + std::string(ts) + "\"}"), noon) << ts;
    }
    // A time without an offset names no instant, so it is refused and not taken as UTC.
    EXPECT_EQ(read_metric(R"({"name":"a","value":1,"step":0,"timestamp":"2024-01-02T12:00:00"})"),
              "ERR premature end of input");
    EXPECT_EQ(read_metric(R"({"name":"a","value":1,"step":0,"timestamp":"2024-01-02T12:00:00Zx"})"), "ERR trailing input");
}

TEST(MetricRecordWire, LeapSecondsAndDistantYearsTravelUnchanged) {
    // A leap second stays second 60 with its own fraction, and years beyond a
    // nanosecond clock's span (about 1677 to 2262) read and write with their
    // sign: in the text, the document form, the debug text and through a
    // record that holds a list of them.
    struct Case {
        std::string_view given;
        // The value is checked in its held form as well as its text; a reader and a writer with
        // matching mistakes would otherwise cancel out.
        wire::Timestamp held;
        std::string_view written;
    };
    // Second 60 is held as second 59 with a fraction of one second or more: 23:59:60.5 becomes
    // 23:59:59 plus 1,500,000,000 ns. The offset is applied first, so 01:59:60 at +02:00 is the
    // leap second at 23:59:60 UTC of the day before. The same shift moves 01:00 on the first day
    // of year 0 back into year -1.
    const Case cases[] = {
        {"2016-12-31T23:59:60.5Z", at(2016, 12, 31, 23, 59, 59, nanoseconds{1'500'000'000}), "2016-12-31T23:59:60.500Z"},
        {"2016-12-31T23:59:60Z", at(2016, 12, 31, 23, 59, 59, seconds{1}), "2016-12-31T23:59:60Z"},
        {"2017-01-01T01:59:60.000001+02:00", at(2016, 12, 31, 23, 59, 59, nanoseconds{1'000'001'000}),
         "2016-12-31T23:59:60.000001Z"},
        {"0000-01-01T00:00:00Z", at(0, 1, 1, 0, 0, 0), "0000-01-01T00:00:00Z"},
        {"-0001-12-31T23:59:59.250Z", at(-1, 12, 31, 23, 59, 59, milliseconds{250}), "-0001-12-31T23:59:59.250Z"},
        {"0000-01-01T01:00:00+02:00", at(-1, 12, 31, 23, 0, 0), "-0001-12-31T23:00:00Z"},
        {"+12345-06-07T08:09:10.000000007Z", at(12345, 6, 7, 8, 9, 10, nanoseconds{7}), "+12345-06-07T08:09:10.000000007Z"},
        {"1500-03-01 00:00:00 UTC", at(1500, 3, 1, 0, 0, 0), "1500-03-01T00:00:00Z"},
    };
    for (const auto& c : cases) {
        const std::string given = R"({"name":"a","value":1,"step":0,"timestamp":")" + std::string(c.given) + "\"}";
        const std::string written =
            R"({"name":"a","value":1.0,"step":0,"timestamp":")" + std::string(c.written) + "\"}";
        auto tree = wire::parse_content(given);
        ASSERT_TRUE(tree) << c.given;
        auto m = metric_record_from_content(*tree);
        ASSERT_TRUE(m) << c.given << ": " << m.error().message();
        EXPECT_EQ(m->timestamp, c.held) << c.given;
        EXPECT_EQ(text_of(*m), written) << c.given;
        // The written form must be stable: reading it and writing it again changes nothing.
        EXPECT_EQ(read_metric(written), written) << c.given;
        EXPECT_EQ(wire::to_text(metric_record_to_json_document(*m)),
                  R"({"name":"a","step":0,"timestamp":")" + std::string(c.written) + R"(","value":1.0})");
        EXPECT_EQ(metric_record_debug(*m),
                  R"(MetricRecord { name: "a", value: 1.0, step: 0, timestamp: )" + std::string(c.written) + " }");

        // A list of records takes another path, through the codec and the streaming text reader,
        // with no content tree in between.
        std::string list;
        wire::Codec<std::vector<MetricRecord>>::write_json(list, {*m});
        EXPECT_EQ(list, "[" + written + "]");
        // The list is made from the given text, not the written one, so the text reader has to
        // handle the offsets and spellings itself. Being a named string, it also outlives the
        // reader built on it.
        const std::string given_list = "[" + given + "]";
        wire::JsonReader r(given_list);
        std::vector<MetricRecord> back;
        ASSERT_TRUE(wire::Codec<std::vector<MetricRecord>>::read_text(r, back)) << c.given;
        ASSERT_EQ(back.size(), 1u);
        // This record came from the text reader and *m from the tree, so equality shows that both
        // routes agree.
        EXPECT_EQ(back[0], *m) << c.given;
    }
    // Texts that name no instant keep the date-time reader's own errors.
    EXPECT_EQ(read_metric(R"({"name":"a","value":1,"step":0,"timestamp":"-0001-02-29T00:00:00Z"})"),
              "ERR input is out of range");
    // Second 60 is the highest accepted; 61 has the right shape but lies out of range.
    EXPECT_EQ(read_metric(R"({"name":"a","value":1,"step":0,"timestamp":"2016-12-31T23:59:61Z"})"),
              "ERR input is out of range");
    // A year of more than four digits needs its sign: "+12345" is read above, while the bare
    // "12345" fails on its characters and not on its range.
    EXPECT_EQ(read_metric(R"({"name":"a","value":1,"step":0,"timestamp":"12345-01-01T00:00:00Z"})"),
              "ERR input contains invalid characters");
}

TEST(MetricRecordWire, ReadsObjectsAndArraysWithExactErrors) {
    // Types are not coerced, so the string "1" is no number; an integer is accepted for value,
    // though, and comes back as 1.0. As with the summary, a second step is reported before the
    // fields still missing, and short and long arrays have separate texts. NaN never equals
    // itself, so comparing the rewritten text is what makes the null case testable.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({"name":"a","value":1,"step":0,"timestamp":"2024-01-02T12:00:00Z","extra":true})",
         R"({"name":"a","value":1.0,"step":0,"timestamp":"2024-01-02T12:00:00Z"})"},
        {R"(["a",1.5,2,"2024-01-02T12:00:00Z"])", R"({"name":"a","value":1.5,"step":2,"timestamp":"2024-01-02T12:00:00Z"})"},
        // A value written as null (not finite) reads back as NaN.
        {R"({"name":"a","value":null,"step":0,"timestamp":"2024-01-02T12:00:00Z"})",
         R"({"name":"a","value":null,"step":0,"timestamp":"2024-01-02T12:00:00Z"})"},
        {R"({"name":"a","value":1,"timestamp":"2024-01-02T12:00:00Z"})", "ERR missing field `step`"},
        {R"({"name":"a","step":0,"step":0})", "ERR duplicate field `step`"},
        {R"(["a",1.5,2])", "ERR invalid length 3, expected struct MetricRecord with 4 elements"},
        {R"(["a",1.5,2,"2024-01-02T12:00:00Z",0])", "ERR invalid length 5, expected 4 elements in sequence"},
        {R"({"name":"a","value":"1","step":0,"timestamp":"2024-01-02T12:00:00Z"})",
         "ERR invalid type: string \"1\", expected f64"},
        {R"({"name":1,"value":1,"step":0,"timestamp":"2024-01-02T12:00:00Z"})", "ERR invalid type: integer `1`, expected a string"},
        {R"({"name":"a","value":1,"step":-2,"timestamp":"2024-01-02T12:00:00Z"})",
         "ERR invalid value: integer `-2`, expected usize"},
        {R"({"name":"a","value":1,"step":0,"timestamp":5})",
         "ERR invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
        {R"(true)", "ERR invalid type: boolean `true`, expected struct MetricRecord"},
    };
    for (const auto& [in, expected] : cases) EXPECT_EQ(read_metric(in), expected) << in;
}

TEST(MetricRecordWire, ReadsListsOfRecords) {
    // The explicit return type is needed because one branch returns a literal and the others a
    // std::string, which would not deduce to one type.
    auto read_list = [](std::string_view json) -> std::string {
        auto tree = wire::parse_content(json);
        if (!tree) return "ERR (tree)";
        auto l = metric_records_from_content(*tree);
        if (!l) return "ERR " + l.error().message();
        std::string s;
        write_metric_records_json(s, *l);
        return s;
    };
    EXPECT_EQ(read_list("[]"), "[]");
    // A record inside a list may also be in array form, and it is rewritten as an object.
    EXPECT_EQ(read_list(R"([["a",1,0,"2024-01-02T12:00:00Z"]])"),
              R"([{"name":"a","value":1.0,"step":0,"timestamp":"2024-01-02T12:00:00Z"}])");
    // Even an empty map is refused; it is not taken for an empty list.
    EXPECT_EQ(read_list("{}"), "ERR invalid type: map, expected a sequence");
}

TEST(MetricRecordWire, DebugShowsTheNameQuotedAndTheTimestampBare) {
    EXPECT_EQ(metric_record_debug({"loss", 0.5, 0, kNoon}),
              R"(MetricRecord { name: "loss", value: 0.5, step: 0, timestamp: 2024-01-02T12:00:00Z })");
    // A large value switches to exponent form, 1e16, and the fraction follows the same digit
    // groups as in JSON.
    EXPECT_EQ(metric_record_debug({"x", 1e16, 1, at(2024, 1, 2, 12, 0, 0, milliseconds{120})}),
              R"(MetricRecord { name: "x", value: 1e16, step: 1, timestamp: 2024-01-02T12:00:00.120Z })");
}

TEST(MetricRecordWire, RecordsTravelInsideOtherRecords) {
    // Creating the object makes the build fail if the codec for a single record is not a complete,
    // default-constructible type.
    wire::Codec<MetricRecord> codec;
    (void)codec;
    std::string text;
    wire::Codec<std::vector<MetricRecord>>::write_json(text, {{"a", 1.0, 0, kNoon}});
    wire::JsonReader r(text);
    std::vector<MetricRecord> back;
    ASSERT_TRUE(wire::Codec<std::vector<MetricRecord>>::read_text(r, back));
    // The size is asserted first, as indexing an empty vector in the next check would be
    // undefined.
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0], (MetricRecord{"a", 1.0, 0, kNoon}));
}

}  // namespace
}  // namespace vorn
