// CoordinatorToWorker: the JSON messages a worker reads, every variant written
// and read back, both reading forms, the readers' texts with and without the
// position ending, and the worker's fixed answers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "records_test_util.hpp"
#include "vorn/protocol/coordinator_to_worker.hpp"
#include "vorn/wire/json_reader.hpp"

namespace vorn {
namespace {

using test::error_of;
using C = CoordinatorToWorker;

// Pins the control messages' JSON down to the byte, since the other end of the wire sees only that
// text. Most tests walk a table: a row's message is serialized or its text deserialized, and the
// result is compared whole with the expected message, text or error. The round trips rest on the
// message type's equality, except where NaN makes equality useless. The last tests cover the
// constant answers and the one answer built around a reader's error. The list below is the tail of
// the unknown-variant error, so its order and backticks count.
constexpr const char* kVariantList =
    "one of `Registered`, `AssignPlan`, `AssignPythonJob`, `CancelPlan`, `StatusRequest`, `Ping`, `Shutdown`, "
    "`GetState`, `SetState`, `GetGradients`, `ApplyGradients`";

// Builds a plan whose optional parts are filled, unlike the default plan in the table below. The
// two pickled bytes are binary, not text, so they survive a round trip only through the Base64
// form. The filter's state stays unset.
SerializedPlan plan_with_filter() {
    SerializedPlan p;
    p.plan_id = "remote_plan_1";
    p.plan = ExecutionPlan(ExecutionPlan::Execute{"a"});
    p.input = InputSource::inline_value(Value::tensor({1.0}, {1}));
    SerializedFilter f;
    f.node_id = "a";
    f.pickled_filter = {0x80, 0x05};
    p.filters = {f};
    return p;
}

TEST(CoordinatorToWorkerForms, WritesEveryVariantWithTheTagFirst) {
    PythonPipelineJob job;
    job.job_id = "j";
    // The expected text holds "params":{}, so an empty object is set here, while input_data is
    // left alone and goes out as null.
    job.params = wire::JsonObject{};
    struct Case {
        C message;
        std::string text;
    };
    // Field order in these texts is part of what is checked, with the tag ahead of the fields.
    // Empty strings, lists and maps are written out rather than dropped, and the repeated "a" in
    // GetGradients shows that node ids are kept as a list, duplicates included.
    const std::vector<Case> cases = {
        {C{C::Registered{"w1"}}, R"({"type":"Registered","worker_id":"w1"})"},
        {C{C::AssignPlan{SerializedPlan{}}},
         R"({"type":"AssignPlan","plan":{"plan_id":"","plan":"Empty","input":null,"filters":[],"mode":"Forward","metadata":{}}})"},
        {C{C::AssignPythonJob{job}},
         R"({"type":"AssignPythonJob","job":{"job_id":"j","pipeline_id":"","investigation_id":"","files":[],"requirements":"",)"
         R"("entry_point":"","input_data":null,"params":{}}})"},
        {C{C::CancelPlan{"p"}}, R"({"type":"CancelPlan","plan_id":"p"})"},
        {C{C::StatusRequest{}}, R"({"type":"StatusRequest"})"},
        {C{C::Ping{}}, R"({"type":"Ping"})"},
        {C{C::Shutdown{""}}, R"({"type":"Shutdown","reason":""})"},
        {C{C::GetState{"", {}}}, R"({"type":"GetState","plan_id":"","node_ids":[]})"},
        {C{C::SetState{"", {{"a", Value::empty()}}}}, R"({"type":"SetState","plan_id":"","states":{"a":{"type":"Empty"}}})"},
        {C{C::GetGradients{"p", {"a", "a"}}}, R"({"type":"GetGradients","plan_id":"p","node_ids":["a","a"]})"},
        {C{C::ApplyGradients{"p", {}}}, R"({"type":"ApplyGradients","plan_id":"p","gradients":{}})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.message.serialize(), c.text);
        auto back = C::deserialize(c.text);
        // The assertion has to come before the dereference, because a refused text leaves no
        // message to compare.
        ASSERT_TRUE(back) << c.text << ": " << back.error().message();
        EXPECT_EQ(*back, c.message) << c.text;
    }
    EXPECT_EQ(std::string(C{C::Shutdown{""}}.serialize()).size(), 31U);
    // Only the round trip is checked here, not the text, so this covers a filled filter list and
    // inline tensor input without fixing their layout.
    const C assign{C::AssignPlan{plan_with_filter()}};
    EXPECT_EQ(C::deserialize(assign.serialize()).value(), assign);
}

TEST(CoordinatorToWorkerForms, ReadsTheTagAnywhereAndTheArrayForm) {
    struct Case {
        const char* text;
        C want;
    };
    // The array form gives the tag first and then the fields by position. In the object form the
    // tag may come last, unknown keys are skipped, and a repeated key inside the states map keeps
    // the later value, so "a" ends as the bytes {2}. The last row omits filters and mode, which
    // take their defaults.
    const std::vector<Case> cases = {
        {R"({"reason":"bye","type":"Shutdown"})", C{C::Shutdown{"bye"}}},
        {" \n\t{\"type\" : \"Shutdown\" , \"reason\" : \"bye\" , \"x\" : [1, {}]}\r\n ", C{C::Shutdown{"bye"}}},
        {R"(["Shutdown","bye"])", C{C::Shutdown{"bye"}}},
        {R"(["Ping"])", C{C::Ping{}}},
        {R"({"type":"Ping","extra":{"deep":[1,2]}})", C{C::Ping{}}},
        {R"(["GetState","p",["a"]])", C{C::GetState{"p", {"a"}}}},
        {R"({"type":"SetState","plan_id":"","states":{"a":{"type":"Empty"},"a":{"type":"Bytes","data":[2]}}})",
         C{C::SetState{"", {{"a", Value::bytes({2})}}}}},
        // A nested tag may be given as its index.
        {R"({"type":"AssignPlan","plan":{"plan_id":"p","plan":"Empty","metadata":{},"input":{"source":0,"value":{"type":"Empty"}}}})",
         C{C::AssignPlan{SerializedPlan{"p", ExecutionPlan(), InputSource::inline_value(Value::empty()), {}, {}, wire::JsonObject{}}}}},
    };
    for (const auto& c : cases) {
        auto got = C::deserialize(c.text);
        ASSERT_TRUE(got) << c.text << ": " << got.error().message();
        EXPECT_EQ(*got, c.want) << c.text;
    }
}

TEST(CoordinatorToWorkerForms, RefusesWithTheReadersTexts) {
    // A std::string is needed because the rows join it to literals with +, which two character
    // pointers do not allow.
    const std::string list = kVariantList;
    struct Case {
        std::string text;
        std::string error;
    };
    // The column is where the reader stood when it gave up: in {"type":"Foo"} the tag's closing
    // quote is character 13. A repeated field of a variant is an error, unlike a repeated key in a
    // map. Arrays that are too short name the variant and its element count, while those that are
    // too long name only the count. "QQ" fails because padded Base64 needs "QQ==". Of the fields
    // left out of the nested records, only the required metadata and params are reported.
    const std::vector<Case> cases = {
        // Found while the text is scanned: with the position ending.
        {"", "EOF while parsing a value at line 1 column 0"},
        {"[]", "missing field `type` at line 1 column 2"},
        {"{}", "missing field `type` at line 1 column 2"},
        {R"({"type":"Foo"})", "unknown variant `Foo`, expected " + list + " at line 1 column 13"},
        {R"({"type":"Bogus"})", "unknown variant `Bogus`, expected " + list + " at line 1 column 15"},
        {R"({"type":"ping"})", "unknown variant `ping`, expected " + list + " at line 1 column 14"},
        {R"({"type":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
        {R"({"type":"Ping","type":"Ping"})", "duplicate field `type` at line 1 column 21"},
        {R"("Ping")", R"(invalid type: string "Ping", expected internally tagged enum CoordinatorToWorker at line 1 column 6)"},
        {"5", "invalid type: integer `5`, expected internally tagged enum CoordinatorToWorker at line 1 column 1"},
        {R"({"type":"Ping"} x)", "trailing characters at line 1 column 17"},
        {R"({"type":"Ping"}{"type":"Ping"})", "trailing characters at line 1 column 16"},
        {R"({"type":"Ping",})", "trailing comma at line 1 column 16"},
        {"{\"type\":\"Ping\"\n", "EOF while parsing an object at line 2 column 0"},
        // Found while the variant's fields are matched: no position.
        {R"({"type":"Registered"})", "missing field `worker_id`"},
        {R"({"type":"GetState"})", "missing field `plan_id`"},
        {R"({"type":"SetState","plan_id":"a","plan_id":"b"})", "duplicate field `plan_id`"},
        {R"({"type":"Shutdown","reason":"a","reason":"b"})", "duplicate field `reason`"},
        {R"({"type":"GetState","plan_id":"","node_ids":"a"})", R"(invalid type: string "a", expected a sequence)"},
        {R"({"type":"SetState","plan_id":"","states":[]})", "invalid type: sequence, expected a map"},
        {R"({"type":"CancelPlan","plan_id":7})", "invalid type: integer `7`, expected a string"},
        {R"(["Ping",1])", "invalid length 1, expected 0 elements in sequence"},
        {R"(["Shutdown"])", "invalid length 0, expected struct variant CoordinatorToWorker::Shutdown with 1 element"},
        {R"(["AssignPlan"])", "invalid length 0, expected struct variant CoordinatorToWorker::AssignPlan with 1 element"},
        {R"(["GetState","p"])", "invalid length 1, expected struct variant CoordinatorToWorker::GetState with 2 elements"},
        {R"(["ApplyGradients"])",
         "invalid length 0, expected struct variant CoordinatorToWorker::ApplyGradients with 2 elements"},
        {R"(["Shutdown","a","b"])", "invalid length 2, expected 1 element in sequence"},
        // Errors inside the nested records fail the whole message.
        {R"({"type":"AssignPlan","plan":{"plan_id":"p","plan":"Empty","metadata":{},"filters":[{"node_id":"a","pickled_filter":"QQ"}]}})",
         "Invalid padding"},
        {R"({"type":"AssignPlan","plan":{"plan_id":"p","plan":"Empty"}})", "missing field `metadata`"},
        {R"({"type":"AssignPythonJob","job":{"job_id":"j","pipeline_id":"p","investigation_id":"i","files":[],"requirements":"","entry_point":"e"}})",
         "missing field `params`"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(C::deserialize(c.text)), c.error) << c.text;
}

TEST(CoordinatorToWorkerForms, NestingStopsAtTheReadersLimit) {
    // Builds a message exactly this many levels deep: nested(3) gives {"type":"Ping","x":[[]]},
    // one object and two arrays.
    auto nested = [](int levels) {
        // The message object is the first level, the value of "x" the rest.
        std::string inner(static_cast<std::size_t>(levels - 1), '[');
        inner.append(static_cast<std::size_t>(levels - 1), ']');
        return R"({"type":"Ping","x":)" + inner + "}";
    };
    // 127 levels pass and 128 fail, even though the deep value sits under a key that Ping ignores,
    // so skipped values count towards the limit too.
    EXPECT_TRUE(C::deserialize(nested(127)));
    auto deep = C::deserialize(nested(128));
    ASSERT_FALSE(deep);
    // text() leaves out the position ending that message() carries, so the wording and the
    // presence of a position are checked apart.
    EXPECT_EQ(deep.error().text(), "recursion limit exceeded");
    EXPECT_TRUE(deep.error().has_position());
}

TEST(CoordinatorToWorkerForms, NonFiniteTensorValuesTravelAsNullAndReadBackAsNaN) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const C set{C::SetState{"", {{"a", Value::tensor({nan, inf, 1.0}, {3})}}}};
    const std::string text = set.serialize();
    EXPECT_EQ(text, R"({"type":"SetState","plan_id":"","states":{"a":{"type":"Tensor","data":{"values":[null,null,1.0],"shape":[3]}}}})");
    auto back = C::deserialize(text);
    ASSERT_TRUE(back) << back.error().message();
    // Comparing the whole message would fail even on a correct read: NaN is unequal to itself, and
    // the infinity has become NaN through null. The elements are therefore checked one by one.
    const auto& values = back->as<C::SetState>().states.at("a").as_tensor().values;
    ASSERT_EQ(values.size(), 3U);
    EXPECT_TRUE(std::isnan(values[0]));
    EXPECT_TRUE(std::isnan(values[1]));
    EXPECT_EQ(values[2], 1.0);
}

TEST(WorkerFixedAnswers, AreSentByteForByte) {
    // Spacing differs between these answers: the cancel and invalid-message ones have a space
    // after the colon, the others none. Passing them through one common JSON writer would change
    // the bytes.
    EXPECT_EQ(kCancelNotImplementedAnswer, R"({"status": "cancel_not_implemented"})");
    EXPECT_EQ(kPongAnswer, R"({"type":"Pong"})");
    EXPECT_EQ(kShutdownAckAnswer, R"({"type":"ShutdownAck"})");
    EXPECT_EQ(kStateNotImplementedAnswer,
              R"({"error":"get_state/set_state/get_gradients/apply_gradients not yet implemented for SubprocessFilter"})");
    EXPECT_EQ(invalid_message_answer("Invalid padding"), R"({"error": "invalid message: Invalid padding"})");
}

TEST(WorkerFixedAnswers, InvalidMessageAnswerIsValidJsonHoldingTheReadersText) {
    // These frames are all refused, for different reasons: a bare string, a raw tab inside a
    // string, a lone control byte, and text after a complete array. The first error quotes "Ping",
    // so the answer must escape those quotes or it would no longer parse as JSON.
    for (const char* frame : {R"("Ping")", "{\"type\":\"a\tb\"}", "\x01", "[\"Shutdown\",\"\\u0000\"]x"}) {
        auto error = C::deserialize(frame);
        ASSERT_FALSE(error) << frame;
        const std::string answer = invalid_message_answer(error.error().message());
        auto doc = wire::parse_json(answer);
        ASSERT_TRUE(doc) << answer;
        // A missing key shows as a null pointer, so this must be asserted before the next line
        // follows it.
        ASSERT_NE(doc->get("error"), nullptr);
        EXPECT_EQ(doc->get("error")->as_string(), "invalid message: " + error.error().message());
    }
}

}  // namespace
}  // namespace vorn
