// JSON forms of the trial, study and population events: exact texts written,
// and the reader's acceptance and error texts.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "vorn/runtime/event_json.hpp"
#include "vorn/wire/json_reader.hpp"

namespace vorn {
namespace {

using wire::Json;
using wire::JsonObject;
using E = Event;

// Expected texts are compared with this output byte for byte, so a change in spacing, field order
// or number format breaks them.
std::string write(const Event& e) { return event_to_json_text(e); }

// Reads an event from an already parsed document, as the enclosing worker
// message hands over its `event` member.
wire::WireResult<Event> read(std::string_view text) {
    // The text is parsed into a document first and the event is built from that, so this path
    // differs from event_from_json_text, which takes the raw text. The tests run both and compare
    // them.
    wire::JsonReader reader(text);
    auto doc = reader.read_json();
    // A syntax error leaves through the same result type as a rejected event, so callers handle
    // one kind of failure.
    if (!doc) return std::unexpected(doc.error());
    return event_from_json_document(*doc);
}

// Returns the document reader's error text after checking that the text reader fails with the same
// one. If either reader accepts the input, a fixed phrase comes back instead, which matches no
// expected error and so fails the caller's comparison with a readable message.
std::string read_error(std::string_view text) {
    auto e = read(text);
    if (e) return "read succeeded";
    // The text reader must agree with the document reader.
    auto direct = event_from_json_text(text);
    // EXPECT is needed here because the ASSERT macros expand to a plain return, which does not
    // compile in a function that returns a string. The check on the next line therefore has to
    // stop the function itself before error() is called on a result that holds a value.
    EXPECT_FALSE(direct.has_value()) << text;
    if (direct) return "text read succeeded";
    EXPECT_EQ(direct.error().text(), e.error().text()) << text;
    return e.error().text();
}

constexpr const char* kStudy = "study_17f3a2b4c5d6e7f8";
// Used only in the writing cases: NaN is written as null, which the reader refuses for a number,
// and NaN never equals itself, so such an event could not pass a round trip.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Step and timestamp are fixed so that the expected JSON can be spelled out as a literal; only the
// value varies between cases.
MetricRecord acc(double v) {
    using namespace std::chrono;
    return MetricRecord{"acc", v, 2, wire::Timestamp{sys_seconds(seconds(1704196800)), 0}};  // 2024-01-02T12:00:00Z
}

// Each row pairs an event with its complete text. The event_type tag comes first and the fields
// follow in the order in which the initialisers list them, so reordering a struct's fields changes
// both the text and these rows.
TEST(StudyEventsTest, WritesEachVariantInDeclarationOrder) {
    struct Case {
        Event event;
        const char* text;
    };
    // The first row gives units before lr and expects lr first: members inside a params object are
    // written in key order, unlike the event's own fields. NaN and infinity both become null, even
    // inside a metric record. The StudyStarted total is the largest 64-bit unsigned value and must
    // keep its last digit, which a detour through double would lose.
    const Case cases[] = {
        {E::TrialStarted{kStudy, "trial_0000", Json(JsonObject{{"units", Json(64)}, {"lr", Json(0.01)}})},
         R"({"event_type":"TrialStarted","study_id":"study_17f3a2b4c5d6e7f8","trial_id":"trial_0000","params":{"lr":0.01,"units":64}})"},
        {E::StudyProgress{kStudy, 1, 10, 0.93},
         R"({"event_type":"StudyProgress","study_id":"study_17f3a2b4c5d6e7f8","completed":1,"total":10,"best_value":0.93})"},
        {E::StudyCompleted{kStudy, "", kNaN},
         R"({"event_type":"StudyCompleted","study_id":"study_17f3a2b4c5d6e7f8","best_trial_id":"","best_value":null})"},
        {E::TrialCompleted{"s", "t", {}}, R"({"event_type":"TrialCompleted","study_id":"s","trial_id":"t","final_metrics":[]})"},
        {E::TrialCompleted{"s", "t", {acc(0.5), acc(kNaN)}},
         R"({"event_type":"TrialCompleted","study_id":"s","trial_id":"t","final_metrics":[)"
         R"({"name":"acc","value":0.5,"step":2,"timestamp":"2024-01-02T12:00:00Z"},)"
         R"({"name":"acc","value":null,"step":2,"timestamp":"2024-01-02T12:00:00Z"}]})"},
        {E::TrialMetric{"s", "t", acc(0.25)},
         R"({"event_type":"TrialMetric","study_id":"s","trial_id":"t","metric":{"name":"acc","value":0.25,"step":2,"timestamp":"2024-01-02T12:00:00Z"}})"},
        {E::TrialPruned{"s", "t", 3, "plateau"},
         R"({"event_type":"TrialPruned","study_id":"s","trial_id":"t","step":3,"reason":"plateau"})"},
        {E::TrialFailed{"s", "t", "execution error at node `n`: \"boom\""},
         R"({"event_type":"TrialFailed","study_id":"s","trial_id":"t","error":"execution error at node `n`: \"boom\""})"},
        {E::StudyStarted{"s", "search", 18446744073709551615ULL},
         R"({"event_type":"StudyStarted","study_id":"s","name":"search","total_trials":18446744073709551615})"},
        {E::BestUpdated{"s", "t", std::numeric_limits<double>::infinity(), Json(JsonObject{{"k", Json(1)}})},
         R"({"event_type":"BestUpdated","study_id":"s","trial_id":"t","value":null,"params":{"k":1}})"},
        {E::ParetoUpdated{"s", 3}, R"({"event_type":"ParetoUpdated","study_id":"s","front_size":3})"},
        {E::GenerationStarted{"s", 1, 20}, R"({"event_type":"GenerationStarted","study_id":"s","generation":1,"population_size":20})"},
        {E::GenerationCompleted{"s", 1, 2.5, -0.5},
         R"({"event_type":"GenerationCompleted","study_id":"s","generation":1,"best_fitness":2.5,"mean_fitness":-0.5})"},
        {E::MemberExploited{"s", 4, "m1", "m2"},
         R"({"event_type":"MemberExploited","study_id":"s","generation":4,"replaced_id":"m1","donor_id":"m2"})"},
    };
    for (const Case& c : cases) {
        // The rows share one assertion, so the type name in the trace is what tells a reader which
        // row failed.
        SCOPED_TRACE(c.event.type_name());
        EXPECT_EQ(write(c.event), c.text);
    }
}

// Writes each event, reads it back by both routes and compares the results with the original. Only
// finite numbers appear, because NaN and infinity are written as null and cannot be read back as
// numbers.
TEST(StudyEventsTest, FiniteEventsReadBackFromTheirOwnText) {
    // Several values sit at an edge: a negative integer among the params, an empty params object,
    // a front size of zero, and 1e300, which must return as exactly the same double whatever
    // notation the writer picks.
    const Event events[] = {
        E::TrialStarted{"s", "trial_0001", Json(JsonObject{{"a", Json("x")}, {"b", Json(-3)}})},
        E::TrialMetric{"s", "t", acc(0.125)},
        E::TrialPruned{"s", "t", 9, "slow"},
        E::TrialCompleted{"s", "t", {acc(1.0), acc(2.0)}},
        E::TrialFailed{"s", "t", "boom"},
        E::StudyStarted{"s", "n", 4},
        E::StudyProgress{"s", 2, 4, 0.75},
        E::BestUpdated{"s", "t", 0.75, Json(JsonObject{})},
        E::ParetoUpdated{"s", 0},
        E::StudyCompleted{"s", "trial_0003", 1e300},
        E::GenerationStarted{"s", 2, 8},
        E::GenerationCompleted{"s", 2, 1.5, 0.5},
        E::MemberExploited{"s", 2, "a", "b"},
    };
    for (const Event& e : events) {
        SCOPED_TRACE(e.type_name());
        auto back = read(write(e));
        // Dereferencing a failed result is undefined, so the test stops here. This leaves the
        // whole test, not just this pass of the loop, so later events go unchecked after a
        // failure.
        ASSERT_TRUE(back.has_value()) << back.error().text();
        EXPECT_EQ(*back, e);
        auto direct = event_from_json_text(write(e));
        ASSERT_TRUE(direct.has_value()) << direct.error().text();
        EXPECT_EQ(*direct, e);
    }
}

// Covers input that is looser than what the writer produces but must still give the right event.
TEST(StudyEventsTest, ReadsTheAcceptedForms) {
    struct Case {
        const char* text;
        Event expected;
    };
    // An event may be an array with the tag first, or an object with its members in a different
    // order and an unknown member such as extra, which is ignored. The tag may also be a number:
    // 13 selects StudyStarted. An integer is accepted where a double is wanted, so best_value 1
    // reads as 1.0, and params takes a bare 5 as well as an object.
    const Case cases[] = {
        {R"(["TrialPruned","s","t",3,"plateau"])", E::TrialPruned{"s", "t", 3, "plateau"}},
        {R"({"study_id":"s","event_type":"StudyProgress","completed":1,"total":2,"best_value":1,"extra":true})",
         E::StudyProgress{"s", 1, 2, 1.0}},
        {R"({"event_type":13,"study_id":"s","name":"n","total_trials":0})", E::StudyStarted{"s", "n", 0}},
        {R"({"event_type":"TrialStarted","study_id":"s","trial_id":"t","params":5})", E::TrialStarted{"s", "t", Json(5)}},
        {R"({"event_type":"TrialCompleted","study_id":"s","trial_id":"t","final_metrics":[]})",
         E::TrialCompleted{"s", "t", {}}},
        {R"({"event_type":"ParetoUpdated","study_id":"s","front_size":3})", E::ParetoUpdated{"s", 3}},
        {R"({"event_type":"StudyCompleted","study_id":"s","best_trial_id":"","best_value":-2.5e-3})",
         E::StudyCompleted{"s", "", -2.5e-3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = read(c.text);
        ASSERT_TRUE(got.has_value()) << got.error().text();
        EXPECT_EQ(*got, c.expected);
    }
}

// The error texts are compared in full, so changing the wording in the reader means changing these
// rows too. Through read_error each row also checks that the text reader reports the same error.
TEST(StudyEventsTest, ReportsReaderErrorsInTheCommonTexts) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Lengths count the elements after the tag: the TrialPruned array has four entries, is
    // reported as length 3 and needs 4. Too many elements get a different wording from too few.
    // For an unsigned field, -1 is an invalid value while 2.5 is an invalid type. When several
    // fields are absent, one is named: the second metric record lacks both value and timestamp,
    // and value is reported.
    const Case cases[] = {
        {R"({"event_type":"StudyCompleted","study_id":"s","best_trial_id":"","best_value":null})",
         "invalid type: null, expected f64"},
        {R"(["TrialPruned","s","t",3])", "invalid length 3, expected struct variant Event::TrialPruned with 4 elements"},
        {R"(["ParetoUpdated","s"])", "invalid length 1, expected struct variant Event::ParetoUpdated with 2 elements"},
        {R"(["StudyStarted","s","n",1,2])", "invalid length 4, expected 3 elements in sequence"},
        {R"({"event_type":"TrialPruned","study_id":"s","trial_id":"t","step":-1,"reason":"r"})",
         "invalid value: integer `-1`, expected usize"},
        {R"({"event_type":"StudyProgress","study_id":"s","completed":1,"total":2.5,"best_value":1})",
         "invalid type: floating point `2.5`, expected usize"},
        {R"({"event_type":"StudyProgress","study_id":"s","completed":"1","total":2,"best_value":1})",
         "invalid type: string \"1\", expected usize"},
        {R"({"event_type":"StudyProgress","study_id":"s","completed":1,"total":2,"best_value":true})",
         "invalid type: boolean `true`, expected f64"},
        {R"({"event_type":"TrialCompleted","study_id":"s","trial_id":"t","final_metrics":{}})",
         "invalid type: map, expected a sequence"},
        {R"({"event_type":"GenerationStarted","study_id":"s","generation":1})", "missing field `population_size`"},
        {R"({"event_type":"TrialFailed","study_id":"s","trial_id":5,"error":"e"})",
         "invalid type: integer `5`, expected a string"},
        {R"({"event_type":"BestUpdated","study_id":"s","trial_id":"t","value":0.5})", "missing field `params`"},
        {R"({"event_type":"TrialMetric","study_id":"s","trial_id":"t","metric":{"name":"acc","value":1,"step":0}})",
         "missing field `timestamp`"},
        {R"({"event_type":"TrialMetric","study_id":"s","trial_id":"t","metric":["acc"]})",
         "invalid length 1, expected struct MetricRecord with 4 elements"},
        {R"({"event_type":"TrialMetric","study_id":"s","trial_id":"t","metric":"acc"})",
         "invalid type: string \"acc\", expected struct MetricRecord"},
        {R"({"event_type":"TrialCompleted","study_id":"s","trial_id":"t","final_metrics":[)"
         R"({"name":"acc","value":1,"step":0,"timestamp":"2024-01-02T12:00:00Z"},{"name":"acc","step":0}]})",
         "missing field `value`"},
        {R"({"event_type":"BestUpdated","study_id":"s","trial_id":"t","value":"0.5","params":{}})",
         "invalid type: string \"0.5\", expected f64"},
        {R"({"event_type":"GenerationCompleted","study_id":"s","generation":1,"best_fitness":1,"mean_fitness":null})",
         "invalid type: null, expected f64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(read_error(c.text), c.error);
    }
}

// A document keeps its members in key order, so best_value comes first and event_type lands in the
// middle. Reading the document back shows that the reader finds the tag wherever it stands.
TEST(StudyEventsTest, DocumentFormListsMembersByKey) {
    const Event e = E::StudyProgress{"s", 3, 10, 0.5};
    const Json doc = event_to_json_document(e);
    EXPECT_EQ(wire::to_text(doc),
              R"({"best_value":0.5,"completed":3,"event_type":"StudyProgress","study_id":"s","total":10})");
    auto back = event_from_json_document(doc);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, e);
}

// In the array form position alone decides which field a value fills, so the order of the fields
// in each event is part of the accepted format.
TEST(StudyEventsTest, ArrayFormReadsFieldsInDeclarationOrder) {
    struct Case {
        const char* text;
        Event expected;
    };
    // Nested metric records may be arrays or objects, independently of the event around them. The
    // time 13:00 at +01:00 is the same instant as 12:00Z, so it equals the record from acc. The
    // tag 14 selects StudyProgress. A null is a valid params value for BestUpdated, although null
    // is refused where a number is expected.
    const Case cases[] = {
        {R"(["TrialStarted","s","t",{"lr":0.5}])", E::TrialStarted{"s", "t", Json(JsonObject{{"lr", Json(0.5)}})}},
        {R"(["TrialMetric","s","t",["acc",0.25,2,"2024-01-02T13:00:00+01:00"]])", E::TrialMetric{"s", "t", acc(0.25)}},
        {R"(["TrialCompleted","s","t",[{"timestamp":"2024-01-02T12:00:00Z","step":2,"value":1,"name":"acc"}]])",
         E::TrialCompleted{"s", "t", {acc(1.0)}}},
        {R"(["TrialFailed","s","t","boom"])", E::TrialFailed{"s", "t", "boom"}},
        {R"(["StudyStarted","s","n",18446744073709551615])", E::StudyStarted{"s", "n", 18446744073709551615ULL}},
        {R"([14,"s",1,2,0.5])", E::StudyProgress{"s", 1, 2, 0.5}},
        {R"(["BestUpdated","s","t",2,null])", E::BestUpdated{"s", "t", 2.0, Json(nullptr)}},
        {R"(["StudyCompleted","s","t",0.75])", E::StudyCompleted{"s", "t", 0.75}},
        {R"(["GenerationStarted","s",1,8])", E::GenerationStarted{"s", 1, 8}},
        {R"(["GenerationCompleted","s",1,2,1.5])", E::GenerationCompleted{"s", 1, 2.0, 1.5}},
        {R"(["MemberExploited","s",1,"a","b"])", E::MemberExploited{"s", 1, "a", "b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = read(c.text);
        ASSERT_TRUE(got.has_value()) << got.error().text();
        EXPECT_EQ(*got, c.expected);
    }
}

// The debug text quotes strings, leaves numbers bare and lists fields in declaration order,
// without the event_type member of the JSON form.
TEST(StudyEventsTest, DebugTextNamesEachField) {
    EXPECT_EQ(event_debug(E::TrialFailed{"s", "t", "boom"}), R"(TrialFailed { study_id: "s", trial_id: "t", error: "boom" })");
    EXPECT_EQ(event_debug(E::StudyProgress{"s", 1, 2, 0.5}),
              R"(StudyProgress { study_id: "s", completed: 1, total: 2, best_value: 0.5 })");
}

TEST(StudyEventsTest, TextReaderReportsDuplicateFields) {
    // A parsed document keeps one member per key; only the text still shows both.
    auto got = event_from_json_text(R"({"event_type":"TrialFailed","study_id":"s","study_id":"s","trial_id":"t","error":"e"})");
    // The two study_id values are equal and still rejected, so the check is on the key and not on
    // conflicting values. read_error is not used because it requires both readers to fail, and the
    // document reader would see a single study_id.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), "duplicate field `study_id`");
}

}  // namespace
}  // namespace vorn
