// Worker descriptors: Capabilities, GpuInfo and LoadMetrics in their text and
// document forms, 32-bit figures at their own precision, timestamps, and the
// readers' texts. A figure that was not finite is written as null and reads
// back as NaN.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "records_test_util.hpp"
#include "vorn/protocol/capabilities.hpp"
#include "vorn/protocol/load_metrics.hpp"

namespace vorn {
namespace {

using test::error_of;

// Checks how worker descriptors are written and read, in a direct text form and through a JSON
// document whose keys come out sorted. Most tests are tables that compare whole texts or whole
// errors, so key order, number spelling and punctuation all count. For load figures, this helper
// builds the record and load_text the matching text; both hold the same fixed values and must
// change together. The nanosecond count here is the 2024-05-05T06:07:09Z written there. Reading
// goes through read_json_tree, and refusals are compared by way of error_of.
LoadMetrics figures(std::vector<float> gpu) {
    LoadMetrics l;
    l.cpu_usage = 1.0F;
    l.memory_usage = 0.0F;
    l.gpu_usage = std::move(gpu);
    l.timestamp = wire::Timestamp::from(wire::UtcTime(std::chrono::nanoseconds(1'714'889'229'000'000'000)));
    return l;
}

// Takes the gpu_usage array as ready JSON, brackets included, so a caller decides how its numbers
// are spelled. The zero counts are what figures leaves at their defaults.
std::string load_text(const std::string& gpu) {
    return R"({"cpu_usage":1.0,"memory_usage":0.0,"gpu_usage":)" + gpu +
           R"(,"active_plans":0,"queue_depth":0,"timestamp":"2024-05-05T06:07:09Z"})";
}

TEST(CapabilitiesForms, TextFormInDeclarationOrderDocumentFormSorted) {
    const Capabilities none{4, 1024, {}, {}, {}};
    EXPECT_EQ(test::json_of(none), R"({"cpu_cores":4,"ram_bytes":1024,"gpus":[],"python_envs":[],"tags":[]})");
    EXPECT_EQ(test::read_json_tree<Capabilities>(test::json_of(none)).value(), none);
    // The sizes are chosen above 32 bits: 17179869184 is 2 to the 34th and 1ULL << 40 is
    // 1099511627776, so narrowing either one would show in the text.
    const Capabilities full{8, 17'179'869'184ULL, {{"A100", 1ULL << 40}, {"T4", 1}}, {"/usr/bin/python3", "conda:base"}, {"gpu", "cpu"}};
    const std::string doc = wire::to_text(full.to_json_document());
    // Sorting applies to object keys at both levels, so gpus moves ahead of ram_bytes and
    // memory_bytes ahead of name. Array elements keep their given order, as "gpu" before "cpu"
    // shows.
    EXPECT_EQ(doc, R"({"cpu_cores":8,"gpus":[{"memory_bytes":1099511627776,"name":"A100"},{"memory_bytes":1,"name":"T4"}],)"
                   R"("python_envs":["/usr/bin/python3","conda:base"],"ram_bytes":17179869184,"tags":["gpu","cpu"]})");
    // One reader accepts both key orders, and both give back the same record.
    EXPECT_EQ(test::read_json_tree<Capabilities>(doc).value(), full);
    EXPECT_EQ(test::read_json_tree<Capabilities>(test::json_of(full)).value(), full);
    EXPECT_EQ(wire::to_text(GpuInfo{"g", 2}.to_json_document()), R"({"memory_bytes":2,"name":"g"})");
}

TEST(CapabilitiesForms, RefusesWithTheReadersTexts) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Many rows leave out required fields on purpose: a bad value is reported when it is met,
    // before missing fields are looked for. A negative integer is an invalid value, since its type
    // fits but its range does not, while any number with a point or exponent is an invalid type,
    // so 1e3 is refused although it is whole.
    const std::vector<Case> cases = {
        {R"({"cpu_cores":1,"ram_bytes":1,"python_envs":[],"tags":[]})", "missing field `gpus`"},
        {R"({"cpu_cores":1,"ram_bytes":1,"gpus":[],"python_envs":[]})", "missing field `tags`"},
        {R"({"cpu_cores":-1})", "invalid value: integer `-1`, expected usize"},
        {R"({"cpu_cores":1.5})", "invalid type: floating point `1.5`, expected usize"},
        {R"({"ram_bytes":1e3})", "invalid type: floating point `1000.0`, expected u64"},
        {R"({"gpus":{}})", "invalid type: map, expected a sequence"},
        {R"({"tags":[1]})", "invalid type: integer `1`, expected a string"},
        {R"({"gpus":[{"name":"g","memory_bytes":-1}]})", "invalid value: integer `-1`, expected u64"},
        {R"({"gpus":[{"name":"g","memory_bytes":0.5}]})", "invalid type: floating point `0.5`, expected u64"},
        {R"({"gpus":[{"name":"g"}]})", "missing field `memory_bytes`"},
        {R"({"gpus":[["g",1,2]]})", "invalid length 3, expected 2 elements in sequence"},
        {R"({"gpus":[["g"]]})", "invalid length 1, expected struct GpuInfo with 2 elements"},
        {R"({"gpus":["g"]})", R"(invalid type: string "g", expected struct GpuInfo)"},
        {R"([1,2,[],[]])", "invalid length 4, expected struct Capabilities with 5 elements"},
        {R"([1,2,[],[],[],[]])", "invalid length 6, expected 5 elements in sequence"},
        {"true", "invalid type: boolean `true`, expected struct Capabilities"},
        {R"({"cpu_cores":1,"cpu_cores":2})", "duplicate field `cpu_cores`"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(test::read_json_tree<Capabilities>(c.text)), c.error) << c.text;
    // An extra key anywhere is passed over.
    EXPECT_TRUE(test::read_json_tree<Capabilities>(
        R"({"cpu_cores":1,"ram_bytes":1,"gpus":[{"name":"g","memory_bytes":1,"bus":"x"}],"python_envs":[],"tags":[],"z":{}})"));
}

TEST(LoadMetricsForms, ThirtyTwoBitFiguresAtTheirOwnPrecision) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float f;
        const char* text;
    };
    // Digits are the fewest that bring back the same 32-bit value, so 0.1F is "0.1" and not its
    // longer 64-bit expansion. The rows straddle the changes of notation: 1e12 is plain and 1e13
    // takes an exponent, 0.000001 is plain and 1e-7 is not. Negative zero keeps its sign.
    const std::vector<Case> cases = {
        {0.1F, "0.1"}, {1e13F, "1e+13"}, {1e12F, "1000000000000.0"}, {1e-7F, "1e-7"}, {0.000001F, "0.000001"},
        {0.5F, "0.5"}, {12.25F, "12.25"}, {-0.0F, "-0.0"}, {-1.5F, "-1.5"}, {3.4028235e38F, "3.4028235e+38"},
        {1.5e-7F, "1.5e-7"}, {nan, "null"}, {inf, "null"}, {-inf, "null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(test::json_of(figures({c.f})), load_text(std::string("[") + c.text + "]")) << c.text;
    }
    EXPECT_EQ(test::json_of(figures({})), load_text("[]"));
}

TEST(LoadMetricsForms, ReadsAnyNumberAsTheNearestThirtyTwoBitValueAndNullAsNaN) {
    auto got = test::read_json_tree<LoadMetrics>(
        R"({"cpu_usage":1,"memory_usage":0.1,"gpu_usage":[null,1e39,-1e39,0.30000001192092896],)"
        R"("active_plans":3,"queue_depth":4,"timestamp":"2024-05-05T08:07:09+02:00"})");
    // The input mixes an integer, a null and figures beyond the 32-bit range. The largest finite
    // float is about 3.4e38, so 1e39 and -1e39 become infinities instead of errors, and
    // 0.30000001192092896 is 0.3F spelled out in 64 bits.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->cpu_usage, 1.0F);
    EXPECT_EQ(got->memory_usage, 0.1F);
    ASSERT_EQ(got->gpu_usage.size(), 4U);
    EXPECT_TRUE(std::isnan(got->gpu_usage[0]));
    EXPECT_EQ(got->gpu_usage[1], std::numeric_limits<float>::infinity());
    EXPECT_EQ(got->gpu_usage[2], -std::numeric_limits<float>::infinity());
    EXPECT_EQ(got->gpu_usage[3], 0.3F);
    // Writing again loses the difference between NaN and the infinities, as all three become null.
    // The timestamp is moved to UTC, so 08:07:09 at +02:00 comes out as 06:07:09Z.
    EXPECT_EQ(test::json_of(*got),
              R"({"cpu_usage":1.0,"memory_usage":0.1,"gpu_usage":[null,null,null,0.3],)"
              R"("active_plans":3,"queue_depth":4,"timestamp":"2024-05-05T06:07:09Z"})");
    // What a worker writes always reads back.
    LoadMetrics odd = figures({std::numeric_limits<float>::quiet_NaN()});
    odd.cpu_usage = std::numeric_limits<float>::infinity();
    auto back = test::read_json_tree<LoadMetrics>(test::json_of(odd));
    ASSERT_TRUE(back) << back.error().message();
    // The infinity went out as null, so it comes back as NaN; that is why the two records are not
    // compared with ==.
    EXPECT_TRUE(std::isnan(back->cpu_usage));
    EXPECT_TRUE(std::isnan(back->gpu_usage[0]));
}

TEST(LoadMetricsForms, DocumentFormWidensFiguresToSixtyFourBits) {
    LoadMetrics l = figures({0.1F, std::numeric_limits<float>::quiet_NaN()});
    l.cpu_usage = 0.1F;
    // Document numbers are 64-bit, so 0.1F shows the digits of its exact widening,
    // 0.10000000149011612, where the text form prints 0.1. NaN is null in both.
    EXPECT_EQ(wire::to_text(l.to_json_document()),
              R"({"active_plans":0,"cpu_usage":0.10000000149011612,"gpu_usage":[0.10000000149011612,null],)"
              R"("memory_usage":0.0,"queue_depth":0,"timestamp":"2024-05-05T06:07:09Z"})");
}

TEST(LoadMetricsForms, RefusesWithTheReadersTexts) {
    // Stops right after the timestamp key with valid fields before it, so a row adds only the
    // value and the closing brace and only the timestamp can be at fault.
    const std::string head = R"({"cpu_usage":1,"memory_usage":1,"gpu_usage":[],"active_plans":0,"queue_depth":0,"timestamp":)";
    struct Case {
        std::string text;
        std::string error;
    };
    // Timestamp errors carry the date parser's own wording: text left over after the zone, a
    // missing zone, a month of 13, and a wrong separator between date and time each give a
    // different one.
    const std::vector<Case> cases = {
        {R"([1,1,[],0,0])", "invalid length 5, expected struct LoadMetrics with 6 elements"},
        {R"([1,1,[],0,0,"2024-05-05T06:07:09Z",1])", "invalid length 7, expected 6 elements in sequence"},
        {R"({"cpu_usage":"x"})", R"(invalid type: string "x", expected f32)"},
        {R"({"gpu_usage":[true]})", "invalid type: boolean `true`, expected f32"},
        {R"({"active_plans":-1})", "invalid value: integer `-1`, expected usize"},
        {head + "5}", "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
        {head + R"("2024-05-05T06:07:09Z x"})", "trailing input"},
        {head + R"("2024-05-05T06:07:09"})", "premature end of input"},
        {head + R"("2024-13-05T06:07:09Z"})", "input is out of range"},
        {head + R"("2024-05-05X06:07:09Z"})", "input contains invalid characters"},
        {R"({"cpu_usage":1,"memory_usage":1,"gpu_usage":[],"active_plans":0,"queue_depth":0})", "missing field `timestamp`"},
        {"[]", "invalid length 0, expected struct LoadMetrics with 6 elements"},
        {"null", "invalid type: null, expected struct LoadMetrics"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(test::read_json_tree<LoadMetrics>(c.text)), c.error) << c.text;
}

TEST(LoadMetricsForms, TimestampsReadLenientlyAndWriteInUtc) {
    const std::string head = R"({"cpu_usage":1,"memory_usage":1,"gpu_usage":[],"active_plans":0,"queue_depth":0,"timestamp":)";
    struct Case {
        const char* given;
        const char* written;
    };
    // The fraction is written with no digits, three, six or nine, whichever is the shortest that
    // loses nothing, so .25 becomes .250. Digits past the ninth are cut, not rounded: .0001234567
    // ends in 456, where rounding would give 457. The leap second stays at 60 and does not roll
    // into the next day.
    const std::vector<Case> cases = {
        {"2024-05-05 08:07:09.25+02:00", "2024-05-05T06:07:09.250Z"},
        {"2024-05-05 06:07:09z", "2024-05-05T06:07:09Z"},
        {"2024-05-05T06:07:09 UTC", "2024-05-05T06:07:09Z"},
        {"2024-05-05T06:07:09.0001234567Z", "2024-05-05T06:07:09.000123456Z"},
        {"2024-05-05T06:07:09.000123Z", "2024-05-05T06:07:09.000123Z"},
        {"2016-12-31T23:59:60.5Z", "2016-12-31T23:59:60.500Z"},
    };
    for (const auto& c : cases) {
        auto got = test::read_json_tree<LoadMetrics>(head + "\"" + c.given + "\"}");
        ASSERT_TRUE(got) << c.given << ": " << got.error().message();
        EXPECT_EQ(wire::format_timestamp(got->timestamp), c.written) << c.given;
    }
}

}  // namespace
}  // namespace vorn
