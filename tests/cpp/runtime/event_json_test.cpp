/*
 * Checks the JSON forms of events in both directions. The text writer puts the tag first and the
 * members in declaration order, while the document form is sorted by key, so the reader must find
 * the tag at any position. One test sends a value of each variant through both forms and compares
 * it with what comes back. Two tables then fix which looser inputs the reader takes and the exact
 * text of each refusal. The last test covers `TimeSpan`, whose millisecond rounding decides which
 * durations survive a round trip.
 */
#include "vorn/runtime/event_json.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "vorn/wire/json_writer.hpp"

namespace vorn {
namespace {

using E = Event;

TimeSpan span_ns(std::uint64_t ns) { return TimeSpan::from(std::chrono::nanoseconds(ns)); }

TEST(EventJson, WritesEachRunAndNodeVariantInDeclarationOrder) {
    struct Case {
        Event event;
        std::string text;
    };
    std::array<std::uint8_t, 32> bytes{};
    // Gives the bytes 0, 8, 16 up to 31 * 8 = 248, which still fits in a byte. As they are all
    // different, a key written in the wrong order would show.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 8);
    // Times are written as whole milliseconds, cut and not rounded: 3'500'000 ns gives 3,
    // 1'999'900'000 ns gives 1999 and 400'000 ns gives 0. A progress that is not a number has no
    // JSON form and becomes null.
    const Case cases[] = {
        {E::NodeCompleted{"forward_1", "scale", span_ns(12'000'000), "Tensor(shape=[4, 2], len=8)"},
         R"j({"event_type":"NodeCompleted","run_id":"forward_1","node_id":"scale","duration":12,"output_summary":"Tensor(shape=[4, 2], len=8)"})j"},
        {E::NodeStarted{"r", "n", FilterKind::Trainable},
         R"({"event_type":"NodeStarted","run_id":"r","node_id":"n","kind":"Trainable"})"},
        {E::RunStarted{"worker_stream_p1", PlanSummary{3, 0, 0}},
         R"({"event_type":"RunStarted","run_id":"worker_stream_p1","plan_summary":{"total_nodes":3,"cached_nodes":0,"parallel_branches":0}})"},
        {E::NodeCacheHit{"r", "n", CacheKey(bytes), CacheTier::Memory, span_ns(3'500'000)},
         R"({"event_type":"NodeCacheHit","run_id":"r","node_id":"n","key":[0,8,16,24,32,40,48,56,64,72,80,88,96,104,112,120,128,136,144,152,160,168,176,184,192,200,208,216,224,232,240,248],"tier":"Memory","load_time":3})"},
        {E::NodeFailed{"r", "n", "say \"no\""}, R"({"event_type":"NodeFailed","run_id":"r","node_id":"n","error":"say \"no\""})"},
        {E::NodeProgress{"r", "n", NAN}, R"({"event_type":"NodeProgress","run_id":"r","node_id":"n","progress":null})"},
        {E::RunCompleted{"r", span_ns(1'999'900'000)}, R"({"event_type":"RunCompleted","run_id":"r","duration":1999})"},
        {E::NodeCompleted{"r", "n", span_ns(400'000), ""},
         R"({"event_type":"NodeCompleted","run_id":"r","node_id":"n","duration":0,"output_summary":""})"},
        {E::RunFailed{"r", "boom"}, R"({"event_type":"RunFailed","run_id":"r","error":"boom"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(event_to_json_text(c.event), c.text);
}

TEST(EventJson, WritesStudyVariantsWithNestedValues) {
    wire::JsonObject params;
    // Set as units, lr but expected as lr, units: a nested object is sorted by key even where the
    // event's own members keep declaration order.
    params.set("units", wire::Json(64));
    params.set("lr", wire::Json(0.01));
    EXPECT_EQ(event_to_json_text(E::TrialStarted{"study_17f3a2b4c5d6e7f8", "trial_0000", wire::Json(params)}),
              R"({"event_type":"TrialStarted","study_id":"study_17f3a2b4c5d6e7f8","trial_id":"trial_0000","params":{"lr":0.01,"units":64}})");
    EXPECT_EQ(event_to_json_text(E::StudyCompleted{"study_17f3a2b4c5d6e7f8", "", NAN}),
              R"({"event_type":"StudyCompleted","study_id":"study_17f3a2b4c5d6e7f8","best_trial_id":"","best_value":null})");
    EXPECT_EQ(event_to_json_text(E::StudyProgress{"s", 1, 10, 0.93}),
              R"({"event_type":"StudyProgress","study_id":"s","completed":1,"total":10,"best_value":0.93})");
    EXPECT_EQ(event_to_json_text(E::TrialCompleted{"s", "t", {}}),
              R"({"event_type":"TrialCompleted","study_id":"s","trial_id":"t","final_metrics":[]})");
}

TEST(EventJson, DocumentFormSortsMembersByKey) {
    // Sorting puts "error" before "event_type", so reading this document back also shows that the
    // tag need not come first.
    wire::Json doc = event_to_json_document(E::NodeFailed{"r", "n", "boom"});
    EXPECT_EQ(wire::to_text(doc), R"({"error":"boom","event_type":"NodeFailed","node_id":"n","run_id":"r"})");
    auto back = event_from_json_document(doc);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, Event(E::NodeFailed{"r", "n", "boom"}));
}

TEST(EventJson, ReadsWhatItWritesForEveryVariant) {
    wire::JsonObject params;
    params.set("a", wire::Json(1));
    // The values are ones that survive writing: durations are whole milliseconds, since anything
    // finer is cut off, and numbers are finite, since a NaN is written as null and null is refused
    // as a number.
    const MetricRecord m{"loss", 0.5, 2, wire::Timestamp{std::chrono::sys_seconds(std::chrono::seconds(1'700'000'000)), 0}};
    const Event events[] = {
        E::RunStarted{"r", {1, 2, 3}},
        E::NodeStarted{"r", "n", FilterKind::Opaque},
        E::NodeProgress{"r", "n", 0.25F},
        E::NodeCacheHit{"r", "n", CacheKey::hash_data("x"), CacheTier::Remote, TimeSpan::from_millis(7)},
        E::NodeCompleted{"r", "n", TimeSpan::from_millis(1500), "Empty"},
        E::NodeFailed{"r", "n", "e"},
        E::RunCompleted{"r", TimeSpan::from_millis(3)},
        E::RunFailed{"r", "e"},
        E::TrialStarted{"s", "t", wire::Json(params)},
        E::TrialMetric{"s", "t", m},
        E::TrialPruned{"s", "t", 3, "plateau"},
        E::TrialCompleted{"s", "t", {m, m}},
        E::TrialFailed{"s", "t", "e"},
        E::StudyStarted{"s", "name", 10},
        E::StudyProgress{"s", 1, 10, 0.5},
        E::BestUpdated{"s", "t", 0.5, wire::Json(params)},
        E::ParetoUpdated{"s", 3},
        E::StudyCompleted{"s", "t", 0.5},
        E::GenerationStarted{"s", 1, 8},
        E::GenerationCompleted{"s", 1, 0.5, 0.25},
        E::MemberExploited{"s", 1, "a", "b"},
    };
    // Ties the table to the variant count, so a variant added to the count without a row here
    // fails. It compares numbers only; that no variant is listed twice is up to whoever edits the
    // table.
    ASSERT_EQ(std::size(events), kEventVariantCount);
    for (const Event& e : events) {
        const std::string text = event_to_json_text(e);
        auto back = event_from_json_text(text);
        ASSERT_TRUE(back) << text << ": " << back.error().message();
        EXPECT_EQ(*back, e) << text;
        // The same event again through the document form, whose members arrive in another order
        // than in the text.
        auto from_doc = event_from_json_document(event_to_json_document(e));
        ASSERT_TRUE(from_doc) << text;
        EXPECT_EQ(*from_doc, e) << text;
    }
}

TEST(EventJson, ReaderAcceptsTheFormsThePartsAllow) {
    struct Case {
        const char* text;
        Event expect;
    };
    // The tag may stand after other members, or be the variant's index counted from 0, so 4 is
    // `NodeCompleted`. Its duration of 1500 ms is read as 1 s and 500'000'000 ns. In the array
    // form the tag comes first and the fields follow in declaration order. Unknown members are
    // skipped, an integer is taken where a float is expected, and `params` may be any JSON value,
    // not only an object.
    const Case cases[] = {
        {R"({"run_id":"r","event_type":"RunFailed","error":"boom"})", E::RunFailed{"r", "boom"}},
        {R"({"event_type":4,"run_id":"r","node_id":"n","duration":1500,"output_summary":"s"})",
         E::NodeCompleted{"r", "n", TimeSpan{1, 500'000'000}, "s"}},
        {R"({"event_type":"RunFailed","run_id":"r","error":"boom","extra":true})", E::RunFailed{"r", "boom"}},
        {R"(["RunFailed","r1","boom"])", E::RunFailed{"r1", "boom"}},
        {R"({"event_type":"NodeProgress","run_id":"r","node_id":"n","progress":1})", E::NodeProgress{"r", "n", 1.0F}},
        {R"(["TrialPruned","s","t",3,"plateau"])", E::TrialPruned{"s", "t", 3, "plateau"}},
        {R"({"event_type":"StudyProgress","study_id":"s","completed":1,"total":2,"best_value":1})",
         E::StudyProgress{"s", 1, 2, 1.0}},
        {R"({"event_type":"TrialStarted","study_id":"s","trial_id":"t","params":5})",
         E::TrialStarted{"s", "t", wire::Json(5)}},
        {R"({"event_type":"ParetoUpdated","study_id":"s","front_size":3})", E::ParetoUpdated{"s", 3}},
    };
    for (const auto& c : cases) {
        auto e = event_from_json_text(c.text);
        ASSERT_TRUE(e) << c.text << ": " << e.error().message();
        EXPECT_EQ(*e, c.expect) << c.text;
    }
}

TEST(EventJson, ReaderRefusesWithTheCommonTexts) {
    struct Case {
        const char* text;
        const char* error;  // without the position ending
    };
    // Variant names are case-sensitive, and index 21 is one past the last. In the array form the
    // tag is not counted: `["RunFailed","r1"]` has length 1, and with two more elements length 3.
    // Too short and too long have different texts. Null is refused for floats, so an event written
    // with a NaN does not read back.
    const Case cases[] = {
        {R"({"run_id":"r"})", "missing field `event_type`"},
        {R"([])", "missing field `event_type`"},
        {R"({"event_type":"RunFailed","event_type":"RunFailed","run_id":"r","error":"e"})",
         "duplicate field `event_type`"},
        {R"({"event_type":"nodeStarted"})",
         "unknown variant `nodeStarted`, expected one of `RunStarted`, `NodeStarted`, `NodeProgress`, `NodeCacheHit`, "
         "`NodeCompleted`, `NodeFailed`, `RunCompleted`, `RunFailed`, `TrialStarted`, `TrialMetric`, `TrialPruned`, "
         "`TrialCompleted`, `TrialFailed`, `StudyStarted`, `StudyProgress`, `BestUpdated`, `ParetoUpdated`, "
         "`StudyCompleted`, `GenerationStarted`, `GenerationCompleted`, `MemberExploited`"},
        {R"({"event_type":21})", "invalid value: integer `21`, expected variant index 0 <= i < 21"},
        {R"({"event_type":true})", "invalid type: boolean `true`, expected variant identifier"},
        {R"({"event_type":"NodeStarted","run_id":"r"})", "missing field `node_id`"},
        {R"({"event_type":"NodeStarted","run_id":"r","kind":"Trainable"})", "missing field `node_id`"},
        {R"({"event_type":"RunFailed","run_id":"r","run_id":"s","error":"e"})", "duplicate field `run_id`"},
        {R"(["RunFailed","r1"])", "invalid length 1, expected struct variant Event::RunFailed with 2 elements"},
        {R"(["RunFailed","r1","boom","x"])", "invalid length 3, expected 2 elements in sequence"},
        {R"({"event_type":"RunCompleted","run_id":"r","duration":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"event_type":"RunCompleted","run_id":"r","duration":1.5})",
         "invalid type: floating point `1.5`, expected u64"},
        {R"({"event_type":"RunFailed","run_id":5,"error":"e"})", "invalid type: integer `5`, expected a string"},
        {R"({"event_type":"NodeProgress","run_id":"r","node_id":"n","progress":null})",
         "invalid type: null, expected f32"},
        {R"(["TrialPruned","s","t",3])", "invalid length 3, expected struct variant Event::TrialPruned with 4 elements"},
        {R"({"event_type":"TrialPruned","study_id":"s","trial_id":"t","step":-1,"reason":"r"})",
         "invalid value: integer `-1`, expected usize"},
        {R"({"event_type":"StudyProgress","study_id":"s","completed":1,"total":2.5,"best_value":1})",
         "invalid type: floating point `2.5`, expected usize"},
        {R"({"event_type":"StudyProgress","study_id":"s","completed":1,"total":2,"best_value":true})",
         "invalid type: boolean `true`, expected f64"},
        {R"({"event_type":"StudyCompleted","study_id":"s","best_trial_id":"","best_value":null})",
         "invalid type: null, expected f64"},
        {R"({"event_type":"TrialCompleted","study_id":"s","trial_id":"t","final_metrics":{}})",
         "invalid type: map, expected a sequence"},
        {R"({"event_type":"GenerationStarted","study_id":"s","generation":1})", "missing field `population_size`"},
        {R"(5)", "invalid type: integer `5`, expected internally tagged enum Event"},
    };
    for (const auto& c : cases) {
        // These texts reach callers, so a change in wording is a change in behaviour and must fail
        // here.
        auto e = event_from_json_text(c.text);
        ASSERT_FALSE(e) << c.text;
        // Compares `text()`, which leaves out the position; `message()` would add it and tie each
        // row to a column.
        EXPECT_EQ(e.error().text(), c.error) << c.text;
    }
}

TEST(EventJson, DocumentReaderRefusesNonContainers) {
    auto e = event_from_json_document(wire::Json("x"));
    ASSERT_FALSE(e);
    // `message()` can be compared whole here: a document was never parsed from text by this
    // reader, so there is no position to add.
    EXPECT_EQ(e.error().message(), R"(invalid type: string "x", expected internally tagged enum Event)");
}

TEST(EventJson, DebugTextNamesTheVariantAndQuotesTexts) {
    // The debug form is not JSON: the variant name stands in front, keys are bare and only the
    // string values are quoted.
    EXPECT_EQ(event_debug(E::NodeFailed{"r", "n", "boom"}), R"(NodeFailed { run_id: "r", node_id: "n", error: "boom" })");
}

TEST(TimeSpan, MillisecondsTruncateAndReadBack) {
    // 1999.9 ms is cut to 1999; rounding would give 2000.
    EXPECT_EQ(span_ns(1'999'900'000).as_millis(), 1999U);
    EXPECT_EQ(span_ns(400'000).as_millis(), 0U);
    EXPECT_EQ(TimeSpan::from_millis(1500), (TimeSpan{1, 500'000'000}));
    // The largest count must come back whole. This works only because seconds and nanoseconds are
    // held apart: the same span as one count of nanoseconds would not fit in 64 bits.
    EXPECT_EQ(TimeSpan::from_millis(UINT64_MAX).as_millis(), UINT64_MAX);
}

}  // namespace
}  // namespace vorn
