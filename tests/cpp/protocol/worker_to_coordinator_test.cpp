// WorkerToCoordinator: the JSON messages a worker sends, every variant written
// and read back, the document form of "/info", the readers' texts (the
// worker's fixed answers never read as a message) and the debug text that the
// transport's errors carry.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "records_test_util.hpp"
#include "vorn/protocol/coordinator_to_worker.hpp"
#include "vorn/protocol/worker_to_coordinator.hpp"

namespace vorn {
namespace {

using test::error_of;
using W = WorkerToCoordinator;

// The tail of the unknown-variant error, with the tags in the order the reader lists them. An enum
// of two variants gets no "one of", as the PlanResult status case below shows.
constexpr const char* kVariantList =
    "one of `Register`, `Heartbeat`, `Event`, `PlanResult`, `JobProgress`, `JobResult`, `StateResult`, `GradientsResult`";

// Both memory sizes lie above 32 bits (17,179,869,184 is 2^34 and 8,589,934,592 is 2^33), so a
// narrowed field would show in the text. The empty python_envs checks that an empty list is
// written as [] and not dropped.
Capabilities one_gpu() { return Capabilities{8, 17'179'869'184ULL, {{"gpu0", 8'589'934'592ULL}}, {}, {"gpu", "cpu"}}; }

// 0.5, 1.0 and 0.25 are exact in binary but 0.1F is not. It prints as 0.1 while it is a float and
// as 0.10000000149011612 once widened to 64 bits, which is how the tests tell the two forms apart.
LoadMetrics load() {
    LoadMetrics l;
    l.cpu_usage = 0.5F;
    l.memory_usage = 0.1F;
    l.gpu_usage = {1.0F, 0.25F};
    l.active_plans = 1;
    l.queue_depth = 2;
    // 1,714,889,229.12 seconds after the Unix epoch is 2024-05-05T06:07:09.12 UTC; the text keeps
    // three decimals, .120Z.
    l.timestamp = wire::Timestamp::from(wire::UtcTime(std::chrono::nanoseconds(1'714'889'229'120'000'000)));
    return l;
}

// Shared by the writing, reading and debug tests, so a change here must be carried into the
// literal texts of all three.
W job_progress() { return W{W::JobProgress{"w1", "j1", "environment", 1, 4, wire::JsonObject{}}}; }

TEST(WorkerToCoordinatorForms, WritesEveryVariantWithTheTagFirst) {
    struct Case {
        W message;
        std::string text;
    };
    // The texts are compared whole, so key order counts: the tag, then the fields in the order the
    // braces give them. In the raw strings \n stays a backslash and an n, which is the JSON escape
    // for the real newline in the JobResult output.
    const std::vector<Case> cases = {
        {W{W::Register{"w1", one_gpu()}},
         R"({"type":"Register","worker_id":"w1","capabilities":{"cpu_cores":8,"ram_bytes":17179869184,)"
         R"("gpus":[{"name":"gpu0","memory_bytes":8589934592}],"python_envs":[],"tags":["gpu","cpu"]}})"},
        {W{W::Heartbeat{"w1", load()}},
         R"({"type":"Heartbeat","worker_id":"w1","load":{"cpu_usage":0.5,"memory_usage":0.1,"gpu_usage":[1.0,0.25],)"
         R"("active_plans":1,"queue_depth":2,"timestamp":"2024-05-05T06:07:09.120Z"}})"},
        {W{W::Event{"w1", "p", vorn::Event(vorn::Event::NodeFailed{"r", "n", "boom"})}},
         R"({"type":"Event","worker_id":"w1","plan_id":"p","event":{"event_type":"NodeFailed","run_id":"r","node_id":"n","error":"boom"}})"},
        {W{W::PlanResult{"w1", "p", PlanResult::failed("x", 3)}},
         R"({"type":"PlanResult","worker_id":"w1","plan_id":"p","result":{"status":"Failed","error":"x","duration_ms":3}})"},
        {job_progress(),
         R"({"type":"JobProgress","worker_id":"w1","job_id":"j1","phase":"environment","step":1,"total":4,"metrics":{}})"},
        {W{W::JobResult{"w1", "j1", true, wire::JsonObject{{"loss", 0.5}}, "done\n", 1234}},
         R"({"type":"JobResult","worker_id":"w1","job_id":"j1","success":true,"metrics":{"loss":0.5},"output":"done\n","duration_ms":1234})"},
        {W{W::StateResult{"w1", "p", {{"a", Value::bytes({1, 2})}}}},
         R"({"type":"StateResult","worker_id":"w1","plan_id":"p","states":{"a":{"type":"Bytes","data":[1,2]}}})"},
        {W{W::GradientsResult{"w1", "p", {}}}, R"({"type":"GradientsResult","worker_id":"w1","plan_id":"p","gradients":{}})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.message.serialize(), c.text);
        auto back = W::deserialize(c.text);
        ASSERT_TRUE(back) << c.text << ": " << back.error().message();
        EXPECT_EQ(*back, c.message) << c.text;
    }
}

TEST(WorkerToCoordinatorForms, DocumentFormKeepsKeysInByteOrderAtEveryDepth) {
    const W reg{W::Register{"w1", one_gpu()}};
    // The document sorts its keys, those of nested objects too, so the tag loses its first place:
    // capabilities, then type, then worker_id. Lists keep their order, which is why gpu still
    // stands before cpu.
    const std::string text = wire::to_text(reg.to_json_document());
    EXPECT_EQ(text, R"({"capabilities":{"cpu_cores":8,"gpus":[{"memory_bytes":8589934592,"name":"gpu0"}],)"
                    R"("python_envs":[],"ram_bytes":17179869184,"tags":["gpu","cpu"]},"type":"Register","worker_id":"w1"})");
    // The reader does not depend on key order, so the document's text gives back the same message
    // as the text serialize() writes.
    EXPECT_EQ(W::deserialize(text).value(), reg);
    // Load figures widen to 64 bits there.
    EXPECT_EQ(wire::to_text(W{W::Heartbeat{"w1", load()}}.to_json_document()),
              R"({"load":{"active_plans":1,"cpu_usage":0.5,"gpu_usage":[1.0,0.25],"memory_usage":0.10000000149011612,)"
              R"("queue_depth":2,"timestamp":"2024-05-05T06:07:09.120Z"},"type":"Heartbeat","worker_id":"w1"})");
    EXPECT_EQ(wire::to_text(W{W::PlanResult{"w", "p", PlanResult::failed("x", 0)}}.to_json_document()),
              R"({"plan_id":"p","result":{"duration_ms":0,"error":"x","status":"Failed"},"type":"PlanResult","worker_id":"w"})");
}

TEST(WorkerToCoordinatorForms, ReadsTheTagAnywhereAndTheArrayForm) {
    struct Case {
        const char* text;
        W want;
    };
    // With the tag last, the fields before it can be matched to a variant only once it is reached.
    // The unknown key x is dropped. 4294967295 is the largest u32, and a step above the total is
    // accepted. A null metrics counts as a value, where a missing one is an error. In states, an
    // ordinary map, the later of two equal keys wins, while a repeated field of a message is
    // refused. Status 1 is Failed, by index.
    const std::vector<Case> cases = {
        {R"({"metrics":{},"total":4,"step":1,"phase":"environment","job_id":"j1","worker_id":"w1","type":"JobProgress","x":0})",
         job_progress()},
        {R"(["JobProgress","w1","j1","environment",1,4,{}])", job_progress()},
        {R"({"type":"JobProgress","worker_id":"w","job_id":"j","phase":"p","step":4294967295,"total":0,"metrics":null})",
         W{W::JobProgress{"w", "j", "p", 4'294'967'295U, 0, nullptr}}},
        {R"({"type":"StateResult","worker_id":"w","plan_id":"p","states":{"a":{"type":"Empty"},"a":{"type":"Bytes","data":[]}}})",
         W{W::StateResult{"w", "p", {{"a", Value::bytes({})}}}}},
        {R"({"type":"PlanResult","worker_id":"w","plan_id":"other","result":{"status":1,"error":"x","duration_ms":0}})",
         W{W::PlanResult{"w", "other", PlanResult::failed("x", 0)}}},
    };
    for (const auto& c : cases) {
        auto got = W::deserialize(c.text);
        // A failed read ends the test here, before the dereference below.
        ASSERT_TRUE(got) << c.text << ": " << got.error().message();
        EXPECT_EQ(*got, c.want) << c.text;
    }
}

TEST(WorkerToCoordinatorForms, RefusesWithTheReadersTexts) {
    // The copy to std::string lets + join it to the literals; two C strings cannot be added.
    const std::string list = kVariantList;
    // Stops right after the colon of the step key, so a case appends the number under test and the
    // closing brace. The other fields are already there and valid, which leaves step as the one
    // that can fail.
    const std::string progress = R"({"type":"JobProgress","worker_id":"w","job_id":"j","phase":"p","total":0,"metrics":{},"step":)";
    struct Case {
        std::string text;
        std::string error;
    };
    // Tag errors carry the position where the tag's value ends: in {"type":"Foo"} the closing
    // quote of Foo is column 13. With step and metrics both missing, step is reported, the earlier
    // field. An integer out of range is an invalid value, as 4294967296 (2^32) is for u32, but 1.0
    // is an invalid type although it is whole. 18446744073709551616 is 2^64, one more than u64
    // holds; it is read as a float, hence an invalid type too. Array lengths leave out the tag, so
    // ["Heartbeat","w1"] has length 1.
    const std::vector<Case> cases = {
        // The worker's fixed answers are no messages.
        {std::string(kPongAnswer), "unknown variant `Pong`, expected " + list + " at line 1 column 14"},
        {std::string(kShutdownAckAnswer), "unknown variant `ShutdownAck`, expected " + list + " at line 1 column 21"},
        {std::string(kCancelNotImplementedAnswer), "missing field `type` at line 1 column 36"},
        {std::string(kStateNotImplementedAnswer), "missing field `type` at line 1 column 102"},
        {invalid_message_answer("x"), "missing field `type` at line 1 column 31"},
        {R"({"type":"Foo"})", "unknown variant `Foo`, expected " + list + " at line 1 column 13"},
        {"null", "invalid type: null, expected internally tagged enum WorkerToCoordinator at line 1 column 4"},
        {R"({"type":true})", "invalid type: boolean `true`, expected variant identifier at line 1 column 12"},
        // Field errors: no position.
        {R"({"type":"JobProgress","worker_id":"w","job_id":"j","phase":"p","step":1,"total":4})", "missing field `metrics`"},
        {R"({"type":"JobProgress","worker_id":"w","job_id":"j","phase":"p","total":4})", "missing field `step`"},
        {progress + "4294967296}", "invalid value: integer `4294967296`, expected u32"},
        {progress + "-1}", "invalid value: integer `-1`, expected u32"},
        {progress + "1.0}", "invalid type: floating point `1.0`, expected u32"},
        {progress + "\"1\"}", R"(invalid type: string "1", expected u32)"},
        {R"(["JobResult","w","j",1,{},"",0])", "invalid type: integer `1`, expected a boolean"},
        {R"(["JobResult","w","j",true,{},"",18446744073709551616])",
         "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
        {R"(["JobResult","w","j",true,{},"",-5])", "invalid value: integer `-5`, expected u64"},
        {R"(["Heartbeat","w1"])", "invalid length 1, expected struct variant WorkerToCoordinator::Heartbeat with 2 elements"},
        {R"(["JobResult","w1"])", "invalid length 1, expected struct variant WorkerToCoordinator::JobResult with 6 elements"},
        {R"(["Register","w",{"cpu_cores":1,"ram_bytes":1,"gpus":[],"python_envs":[],"tags":[]},1])",
         "invalid length 3, expected 2 elements in sequence"},
        {R"({"type":"Register","worker_id":"w","worker_id":"v"})", "duplicate field `worker_id`"},
        {R"({"type":"StateResult","worker_id":"w","plan_id":"p","states":null})", "invalid type: null, expected a map"},
        {R"({"type":"PlanResult","worker_id":"w","plan_id":"p","result":{"status":"success"}})",
         "unknown variant `success`, expected `Success` or `Failed`"},
        {R"({"type":"Event","worker_id":"w","plan_id":"p","event":5})",
         "invalid type: integer `5`, expected internally tagged enum Event"},
        {R"({"type":"Register","worker_id":"w","capabilities":{"cpu_cores":-1}})", "invalid value: integer `-1`, expected usize"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(W::deserialize(c.text)), c.error) << c.text;
}

TEST(WorkerToCoordinatorForms, DebugTextOfEveryFieldKind) {
    struct Case {
        W message;
        std::string debug;
    };
    // This load goes to fmt() alone, as JSON has no number for NaN or infinity.
    LoadMetrics odd = load();
    odd.cpu_usage = std::numeric_limits<float>::quiet_NaN();
    odd.memory_usage = 1e-5F;
    // One value for each rule of the debug text: infinity is inf, minus zero keeps its sign,
    // 1.5e16 takes an exponent as the 1e-5 above does, and 12.25 stays plain.
    odd.gpu_usage = {std::numeric_limits<float>::infinity(), -0.0F, 1.5e16F, 12.25F};
    const std::vector<Case> cases = {
        {job_progress(),
         R"(JobProgress { worker_id: "w1", job_id: "j1", phase: "environment", step: 1, total: 4, metrics: Object {} })"},
        {W{W::Register{"w1", one_gpu()}},
         R"(Register { worker_id: "w1", capabilities: Capabilities { cpu_cores: 8, ram_bytes: 17179869184, )"
         R"(gpus: [GpuInfo { name: "gpu0", memory_bytes: 8589934592 }], python_envs: [], tags: ["gpu", "cpu"] } })"},
        {W{W::Heartbeat{"w", odd}},
         R"(Heartbeat { worker_id: "w", load: LoadMetrics { cpu_usage: NaN, memory_usage: 1e-5, )"
         R"(gpu_usage: [inf, -0.0, 1.5e16, 12.25], active_plans: 1, queue_depth: 2, timestamp: 2024-05-05T06:07:09.120Z } })"},
        {W{W::PlanResult{"w", "p", PlanResult::failed("x", 0)}},
         R"(PlanResult { worker_id: "w", plan_id: "p", result: Failed { error: "x", duration_ms: 0 } })"},
        {W{W::JobResult{"w", "j", false, wire::JsonObject{{"t", wire::JsonArray{"a", nullptr, true, -1}}, {"loss", 0.5}},
                        "STDERR:\n\tx\x01", 7}},
         R"(JobResult { worker_id: "w", job_id: "j", success: false, metrics: Object {"loss": Number(0.5), )"
         R"("t": Array [String("a"), Null, Bool(true), Number(-1)]}, output: "STDERR:\n\tx\u{1}", duration_ms: 7 })"},
        {W{W::StateResult{"w", "p", {{"a", Value::tensor({1.0, 1e-5, 2.5e16}, {3})}, {"b", Value::empty()}}}},
         R"(StateResult { worker_id: "w", plan_id: "p", states: {"a": Tensor { values: [1.0, 1e-5, 2.5e16], shape: [3] }, "b": Empty} })"},
        {W{W::GradientsResult{"w", "p", {}}}, R"(GradientsResult { worker_id: "w", plan_id: "p", gradients: {} })"},
        {W{W::Event{"w", "p", vorn::Event(vorn::Event::NodeFailed{"r", "n", "boom"})}},
         R"(Event { worker_id: "w", plan_id: "p", event: NodeFailed { run_id: "r", node_id: "n", error: "boom" } })"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.message.fmt(), c.debug);
}

}  // namespace
}  // namespace vorn
