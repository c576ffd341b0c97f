// Plans of graphs that are not chains: with "predecessors" in the plan's
// metadata the worker fits and runs each node on its predecessors' outputs,
// exactly as the runner does for the same graph locally; a malformed entry
// fails the plan.
#include <gtest/gtest.h>

#include "runtime/runtime_test_filters.hpp"
#include "server_test_support.hpp"
#include "vorn/core/value_json.hpp"
#include "vorn/runtime/local_runner.hpp"
#include "vorn/runtime/memory_cache.hpp"

namespace vorn::server {
namespace {

using P = ExecutionPlan;
using Preds = std::vector<std::pair<std::string, std::vector<std::string>>>;

// One graph: its compiled plan shape, each node's predecessors, fresh filters.
struct GraphCase {
    const char* name;
    P plan;
    Preds preds;
};

// a: +1; b: trainable, adds the sum of its input and labels; c: +10; d: echoes
// what it receives (a JSON object of its predecessors' outputs).
void register_filters(FilterLibrary& lib) {
    lib.register_filter("a", vorn::testing::add(1));
    lib.register_filter("b", vorn::testing::summer());
    lib.register_filter("c", vorn::testing::add(10));
    lib.register_filter("d", vorn::testing::echo());
}

std::vector<GraphCase> graphs() {
    return {
        {"diamond",
         P::sequence({P::execute("a"), P::parallel({P::execute("b"), P::execute("c")}), P::execute("d")}),
         {{"a", {}}, {"b", {"a"}}, {"c", {"a"}}, {"d", {"c", "b"}}}},
        {"fan-out", P::sequence({P::execute("a"), P::parallel({P::execute("b"), P::execute("c")})}),
         {{"a", {}}, {"b", {"a"}}, {"c", {"a"}}}},
    };
}

wire::Json metadata_of(const Preds& preds) {
    wire::JsonObject map;
    for (const auto& [id, list] : preds) {
        wire::JsonArray names;
        for (const std::string& p : list) names.emplace_back(p);
        map.set(id, wire::Json(std::move(names)));
    }
    return wire::Json(wire::JsonObject{{"predecessors", wire::Json(std::move(map))}});
}

GraphInfo info_of(const Preds& preds) {
    GraphInfo info;
    for (const auto& [id, list] : preds) info.set(id, list);
    return info;
}

Value inline_output(const PlanResult& r) {
    EXPECT_TRUE(r.is_success()) << r.debug();
    if (!r.is_success()) return Value::empty();
    return std::get<OutputDelivery::Inline>(r.as_success()->output.v).value;
}

TEST(WorkerGraphPlanTest, FitAndForwardMatchTheLocalRunOfTheSameGraph) {
    const Value x = testing::vec({1, 2});
    const Value y = testing::vec({100});
    for (const GraphCase& g : graphs()) {
        SCOPED_TRACE(g.name);
        // Locally: the runner over the graph.
        FilterLibrary lib;
        register_filters(lib);
        MemoryCache cache;
        const GraphInfo info = info_of(g.preds);
        const LocalRunner runner;
        auto local_fit = runner.fit(g.plan, lib, cache, EventBus::make(), x, &y, &info);
        ASSERT_TRUE(local_fit);
        std::map<std::string, Value> local_states;
        for (const auto& [k, v] : local_fit->results)
            if (k.starts_with(kStatePrefix)) local_states.emplace(k.substr(kStatePrefix.size()), v);
        for (const auto& [id, state] : local_states) lib.set_state(id, state);
        auto local_forward = runner.forward(g.plan, lib, cache, EventBus::make(), x, &info);
        ASSERT_TRUE(local_forward);

        // On the worker: the same plan with the predecessors in its metadata.
        testing::TempRoot root;
        Worker w("w", Capabilities{}, root.path());
        register_filters(w.library());
        SerializedPlan plan;
        plan.plan_id = "g";
        plan.plan = g.plan;
        plan.metadata = metadata_of(g.preds);
        plan.input = InputSource::inline_value(x);
        plan.mode = ExecutionMode::fit(y, 16);  // a batch size does not turn a graph into a chain
        PlanResult fitted = w.execute_plan(plan);
        EXPECT_EQ(inline_output(fitted), local_fit->output);
        ASSERT_TRUE(fitted.is_success());
        EXPECT_EQ(fitted.as_success()->states, local_states);

        plan.mode = ExecutionMode::forward();
        EXPECT_EQ(inline_output(w.execute_plan(plan)), *local_forward);
    }
}

// The values themselves, so that a chain walk could not pass for the graph's.
TEST(WorkerGraphPlanTest, DiamondNodesReadTheirOwnPredecessors) {
    testing::TempRoot root;
    Worker w("w", Capabilities{}, root.path());
    register_filters(w.library());
    const GraphCase diamond = graphs().front();
    SerializedPlan plan;
    plan.plan = diamond.plan;
    plan.metadata = metadata_of(diamond.preds);
    plan.input = InputSource::inline_value(testing::vec({1, 2}));
    plan.mode = ExecutionMode::fit(testing::vec({100}));
    PlanResult r = w.execute_plan(plan);
    // a: [2, 3]; b fits on a's output (2 + 3 + 100), not on c's; c: [12, 13]; d: both by id.
    EXPECT_EQ(r.as_success()->states.at("b"), testing::vec({105}));
    const Value out = inline_output(r);
    ASSERT_TRUE(out.is_json());
    EXPECT_EQ(value_to_json_text(out),
              R"({"type":"Json","data":{"b":{"data":{"shape":[2],"values":[107.0,108.0]},"type":"Tensor"},)"
              R"("c":{"data":{"shape":[2],"values":[12.0,13.0]},"type":"Tensor"}}})");
}

// A fan-out has two leaves: a local forward returns the graph's first leaf,
// which the plan names as "output", whatever the plan order.
TEST(WorkerGraphPlanTest, ForwardReturnsTheNodeNamedAsOutput) {
    testing::TempRoot root;
    Worker w("w", Capabilities{}, root.path());
    register_filters(w.library());
    const GraphCase fan_out = graphs().back();
    SerializedPlan plan;
    plan.plan = fan_out.plan;
    plan.input = InputSource::inline_value(testing::vec({1, 2}));
    plan.mode = ExecutionMode::fit(testing::vec({100}));
    plan.metadata = metadata_of(fan_out.preds);
    ASSERT_TRUE(w.execute_plan(plan).is_success());

    plan.mode = ExecutionMode::forward();
    EXPECT_EQ(inline_output(w.execute_plan(plan)), testing::vec({105 + 2, 105 + 3}));  // b: the first in plan order
    plan.metadata.as_object().set("output", wire::Json(std::string("c")));
    EXPECT_EQ(inline_output(w.execute_plan(plan)), testing::vec({12, 13}));
}

TEST(WorkerGraphPlanTest, MalformedPredecessorsFailThePlanBeforeAnyNodeRuns) {
    testing::TempRoot root;
    Worker w("w", Capabilities{}, root.path());
    auto a = vorn::testing::echo();
    w.library().register_filter("a", a);
    w.library().register_filter("b", vorn::testing::echo());
    SerializedPlan plan = testing::chain_plan({"a", "b"});
    plan.metadata = wire::Json(wire::JsonObject{
        {"predecessors", wire::Json(wire::JsonObject{{"a", wire::Json(wire::JsonArray{})},
                                                     {"b", wire::Json(wire::JsonArray{wire::Json("x")})}})}});
    PlanResult r = w.execute_plan(plan);
    ASSERT_FALSE(r.is_success());
    EXPECT_EQ(r.as_failed()->error,
              "invalid \"predecessors\" in plan metadata: node 'b' lists unknown predecessor 'x'");
    EXPECT_EQ(a->forwards.load(), 0);
}

}  // namespace
}  // namespace vorn::server
