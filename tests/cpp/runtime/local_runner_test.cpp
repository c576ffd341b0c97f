/*
 * Runs a plan through the runner's fit and forward and checks outputs, stored results, events,
 * cache use and error texts. A fixture owns the filter library, state cache and event bus that the
 * runner is handed on each call, so states cached by one fit can be reused by the next in the same
 * test. Without graph information a fit walks the plan as a chain, where a node takes the output
 * before it; with it, nodes are fed from their listed predecessors. Filters with simple arithmetic
 * make the route of the data readable from the final numbers.
 */
#include "vorn/runtime/local_runner.hpp"

#include <gtest/gtest.h>

#include <map>

#include "runtime_test_filters.hpp"
#include "vorn/core/data_key.hpp"
#include "vorn/core/value_json.hpp"
#include "vorn/runtime/memory_cache.hpp"
#include "vorn/runtime/state_key.hpp"

namespace vorn {
namespace {

using testing::tensor;
using P = ExecutionPlan;
using Lines = std::vector<std::string>;

// Members are initialised in declaration order, so bus has to stand before sub, which subscribes
// to it. Since the subscription exists before a test can call the runner, events from the first
// run are captured too.
struct Fit {
    FilterLibrary lib;
    MemoryCache cache;
    EventBusPtr bus = EventBus::make();
    Subscription sub = bus->subscribe();
    LocalRunner runner;

    Result<FitOutput> fit(const P& plan, const Value& x, const Value* y = nullptr) {
        return runner.fit(plan, lib, cache, bus, x, y);
    }
    // Graph fits here run without labels. A null sink means no one is told the states as they are
    // produced.
    Result<FitOutput> fit_graph(const P& plan, const GraphInfo& info, const Value& x, const FitStateSink* sink = nullptr) {
        return runner.fit(plan, lib, cache, bus, x, nullptr, &info, sink);
    }
    Result<Value> forward(const P& plan, const Value& x) { return runner.forward(plan, lib, cache, bus, x); }
    // Draining also removes what it returns: a second call gives just the events sent since the
    // first, which the repeated fits below depend on.
    std::vector<Event> events() { return testing::drain(sub); }
};

// Sorting makes the comparison independent of the map's iteration order, so expected lists must be
// written in sorted order, with the "__" names before plain ids.
std::vector<std::string> keys_of(const FitResultMap& m) {
    std::vector<std::string> out;
    for (const auto& [k, v] : m) out.push_back(k);
    std::sort(out.begin(), out.end());
    return out;
}

// The two calls differ on an empty plan: forward hands the input back, while fit answers the empty
// value and not its input.
TEST(LocalRunner, EmptyPlanForwardReturnsTheInputAndFitReturnsEmpty) {
    Fit f;
    EXPECT_EQ(f.forward(P::empty(), tensor({1, 2})).value(), tensor({1, 2}));
    auto fit = f.fit(P::empty(), tensor({1}));
    ASSERT_TRUE(fit);
    EXPECT_EQ(fit->output, Value::empty());
    EXPECT_TRUE(fit->results.empty());
    EXPECT_TRUE(f.events().empty());
}

// The filter answers the state it is given, so output [5] shows that the library's state reached
// it. No "__state_a" entry appears because nothing was fitted.
TEST(LocalRunner, OneStatelessNodeGetsTheLibrarysStateAndTwoResultEntries) {
    Fit f;
    f.lib.register_filter("a", testing::show_state());
    f.lib.set_state("a", tensor({5}));
    auto fit = f.fit(P::execute("a"), tensor({1}));
    ASSERT_TRUE(fit);
    EXPECT_EQ(fit->output, tensor({5}));
    EXPECT_EQ(keys_of(fit->results), (Lines{"__input_a", "a"}));
    EXPECT_EQ(fit->results.at("__input_a"), tensor({1}));
    EXPECT_EQ(testing::outline(f.events()), (Lines{"NodeStarted:a", "NodeCompleted:a"}));
}

TEST(LocalRunner, SequenceFitsEachStepOnThePreviousOutputWithItsOwnRunId) {
    Fit f;
    f.lib.register_filter("a", testing::add(1));
    f.lib.register_filter("b", testing::summer());
    auto fit = f.fit(P::sequence({P::execute("a"), P::execute("b")}), tensor({1, 2}));
    ASSERT_TRUE(fit);
    // a: [2, 3]; b fitted on [2, 3] -> state 5; forward adds 5.
    EXPECT_EQ(fit->output, tensor({7, 8}));
    // A chain fit records the input and output of both nodes, but a state just for b, the
    // trainable one.
    EXPECT_EQ(keys_of(fit->results), (Lines{"__input_a", "__input_b", "__state_b", "a", "b"}));
    EXPECT_EQ(fit->results.at("__input_b"), tensor({2, 3}));
    EXPECT_EQ(fit->results.at("__state_b"), tensor({5}));
    auto events = f.events();
    ASSERT_EQ(events.size(), 4U);
    // Events come in start and completion pairs, so index 0 is a's start and index 2 is b's.
    EXPECT_NE(events[0].as<Event::NodeStarted>().run_id, events[2].as<Event::NodeStarted>().run_id);
    EXPECT_EQ(events[2].as<Event::NodeStarted>().kind, FilterKind::Trainable);
    // rfind with position 0 can match only at the start of the string, which makes this a prefix
    // test.
    EXPECT_EQ(events[0].as<Event::NodeStarted>().run_id.rfind("fit_", 0), 0U);
}

TEST(LocalRunner, SecondFitOnTheSameInputReusesTheCachedState) {
    Fit f;
    auto s = testing::summer();
    f.lib.register_filter("s", s);
    for (int i = 0; i < 2; ++i) {
        auto fit = f.fit(P::execute("s"), tensor({1, 2}));
        ASSERT_TRUE(fit);
        EXPECT_EQ(fit->results.at("__state_s"), tensor({3}));
        EXPECT_EQ(testing::outline(f.events()), (Lines{"NodeStarted:s", "NodeCompleted:s"}));
    }
    // The cache saves the fit and not the forward: the state [3] is computed once, yet both rounds
    // run the filter's forward and send the same events.
    EXPECT_EQ(s->fits, 1);
    EXPECT_EQ(s->forwards, 2);
}

// The state of a fit with labels depends on them: another set of labels on
// the same input and configuration must fit again, not reuse the old model.
TEST(LocalRunner, StateKeyTakesTheLabelsIntoAccount) {
    Fit f;
    auto s = testing::summer();
    f.lib.register_filter("s", s);
    const Value x = tensor({1, 2});
    const Value y1 = tensor({10});
    const Value y2 = tensor({100});
    struct Step {
        const Value* labels;
        double state;
        int fits_so_far;
    };
    // The state is the sum of input and labels: 3 + 10 = 13, then 3 + 100 = 103. Going back to y1
    // finds its earlier state, so the count stays at 2. Null labels form a key of their own,
    // giving 3 with a third fit, which the last step reuses.
    const Step steps[] = {{&y1, 13, 1}, {&y2, 103, 2}, {&y1, 13, 2}, {nullptr, 3, 3}, {nullptr, 3, 3}};
    for (const auto& st : steps) {
        auto fit = f.fit(P::execute("s"), x, st.labels);
        ASSERT_TRUE(fit);
        EXPECT_EQ(fit->results.at("__state_s"), tensor({st.state}));
        EXPECT_EQ(s->fits, st.fits_so_far);
    }
}

TEST(LocalRunner, StateKeyWithoutLabelsIsTheStandardOne) {
    const Hash32 config = testing::hash_of(7);
    const Value x = tensor({1, 2});
    // Without labels the key is built from the configuration hash and the hash of the input's JSON
    // text alone. Changing this would make states cached under the standard key unreachable.
    EXPECT_EQ(state_cache_key(config, x, nullptr),
              CacheKey::for_state(config, CacheKey::hash_data(value_to_json_text(x)).bytes()));
    const Value y = tensor({1});
    EXPECT_NE(state_cache_key(config, x, &y), state_cache_key(config, x, nullptr));
    // Labels whose key happens to equal the input's still give another key.
    EXPECT_NE(state_cache_key(config, x, &x), state_cache_key(config, x, nullptr));
}

// Standard JSON has no number for infinity, so a key text that wrote both infinities alike would
// give the second fit the state of the first. The third fit repeats the second's input and must
// hit the cache, hence two fits for three calls.
TEST(LocalRunner, InputsWithNonFiniteNumbersDoNotShareAState) {
    Fit f;
    auto s = testing::summer();
    f.lib.register_filter("s", s);
    const double inf = std::numeric_limits<double>::infinity();
    ASSERT_TRUE(f.fit(P::execute("s"), tensor({inf})));
    ASSERT_TRUE(f.fit(P::execute("s"), tensor({-inf})));
    auto fit = f.fit(P::execute("s"), tensor({-inf}));
    ASSERT_TRUE(fit);
    EXPECT_EQ(fit->results.at("__state_s"), tensor({-inf}));
    EXPECT_EQ(s->fits, 2);
}

// Filters are looked up as the walk reaches them, not checked up front. The caller gets an error
// and no results, but a's state stays in the cache, and b sends no start event.
TEST(LocalRunner, MissingSecondNodeFailsAfterTheFirstWasFittedAndCached) {
    Fit f;
    f.lib.register_filter("a", testing::summer());
    auto fit = f.fit(P::sequence({P::execute("a"), P::execute("b")}), tensor({1}));
    ASSERT_FALSE(fit);
    EXPECT_EQ(fit.error().message(), "node `b` not found in graph");
    EXPECT_EQ(testing::outline(f.events()), (Lines{"NodeStarted:a", "NodeCompleted:a"}));
    EXPECT_EQ(f.cache.len(), 1U);
}

TEST(LocalRunner, FitGuardsFilterCallsThatThrow) {
    struct Case {
        const char* name;
        FilterPtr filter;
        std::string error;
    };
    // Its forward would succeed, so the error expected below can come only from the fit step.
    auto fit_throws = std::make_shared<testing::FnFilter>(
        FilterKind::Trainable, [](const Value& x, const Value&) -> Result<Value> { return x; },
        [](const Value&, const Value*) -> Result<Value> { throw std::runtime_error("no convergence"); });
    // A thrown exception becomes an error naming the node and the step that threw. An error the
    // filter returns itself passes through without that prefix.
    const Case cases[] = {
        {"forward with text", testing::throwing("boom"), "execution error at node `n`: forward panicked: boom"},
        {"forward without text", testing::throwing_no_text(),
         "execution error at node `n`: forward panicked: unknown panic"},
        {"fit with text", fit_throws, "execution error at node `n`: fit panicked: no convergence"},
        {"filter error unchanged", testing::failing("nope"), "nope"},
    };
    for (const auto& c : cases) {
        // A new fixture per case keeps events and cached states of one case out of the next.
        Fit f;
        f.lib.register_filter("n", c.filter);
        auto fit = f.fit(P::execute("n"), tensor({1}));
        ASSERT_FALSE(fit) << c.name;
        EXPECT_EQ(fit.error().message(), c.error) << c.name;
        // Fit sends no NodeFailed: only the failing node's start remains.
        EXPECT_EQ(testing::outline(f.events()), Lines{"NodeStarted:n"}) << c.name;
    }
}

// The runner walks every plan as one chain: a later parallel branch is fitted
// on the output of the branch before it, not on the plan's input.
TEST(LocalRunner, FitChainsParallelBranchesOneAfterTheOther) {
    // Root turns [0] into [1], left makes that [11], and right echoes whatever it is fed. Had
    // right been fed from root, it would answer [1].
    Fit f;
    f.lib.register_filter("root", testing::add(1));
    f.lib.register_filter("left", testing::add(10));
    f.lib.register_filter("right", testing::echo());
    auto fit = f.fit(P::sequence({P::execute("root"), P::parallel({P::execute("left"), P::execute("right")})}),
                     tensor({0}));
    ASSERT_TRUE(fit);
    EXPECT_EQ(fit->results.at("right"), tensor({11}));  // left's output, not root's
    EXPECT_EQ(fit->output, tensor({11}));
}

// A filter that fits a whole group: answers the group output and one state per node.
class GroupFilter : public testing::FnFilter {
public:
    // The forward returns its input, so g1 leaves the data unchanged when the group is declined
    // and it runs as a single node.
    explicit GroupFilter(bool accepts)
        : FnFilter(FilterKind::Trainable, [](const Value& x, const Value&) -> Result<Value> { return x; }),
          accepts_(accepts) {}
    // An empty optional declines the group, which is different from returning an error. The labels
    // serve as the state of every id, so a test can see that they arrived; without labels the
    // states are empty.
    std::optional<Result<CompositeFit>> composite_fit(const std::vector<std::string>& ids, const Value& x,
                                                      const Value* y) override {
        if (!accepts_) return std::nullopt;
        CompositeFit out{x, {}};
        for (const auto& id : ids) out.states.emplace(id, y ? *y : Value::empty());
        return out;
    }

private:
    bool accepts_;
};

TEST(LocalRunner, CompositeGroupIsFittedWholeWhenItsFirstFilterCan) {
    Fit f;
    f.lib.register_filter("g1", std::make_shared<GroupFilter>(true));
    f.lib.register_filter("g2", testing::add(1));
    const Value y = tensor({9});
    auto fit = f.fit(P::composite({"g1", "g2"}), tensor({1}), &y);
    ASSERT_TRUE(fit);
    // The group's output is stored under its last id, g2, and neither input entries nor an entry
    // for g1's output exist.
    EXPECT_EQ(keys_of(fit->results), (Lines{"__state_g1", "__state_g2", "g2"}));
    EXPECT_EQ(fit->results.at("__state_g2"), y);
    // Had g2's own forward run, it would have added 1 and given [2].
    EXPECT_EQ(fit->output, tensor({1}));
    EXPECT_TRUE(f.events().empty());
}

// After the refusal g1 is fitted alone and passes [1] on, and g2 makes it [2].
TEST(LocalRunner, CompositeGroupFallsBackToNodeByNodeWhenDeclined) {
    Fit f;
    f.lib.register_filter("g1", std::make_shared<GroupFilter>(false));
    f.lib.register_filter("g2", testing::add(1));
    auto fit = f.fit(P::sequence({P::composite({"g1", "g2"}), P::composite({})}), tensor({1}));
    ASSERT_TRUE(fit);
    EXPECT_TRUE(fit->results.contains("__state_g1"));
    EXPECT_EQ(fit->results.at("g2"), tensor({2}));
    EXPECT_EQ(fit->output, Value::empty());  // the empty group yields nothing and ends the chain
}

TEST(LocalRunner, ForwardFeedsTheInputToTheFirstNodeAndAnswersTheLastOutput) {
    Fit f;
    f.lib.register_filter("a", testing::add(1));
    f.lib.register_filter("b", testing::add(2));
    EXPECT_EQ(f.forward(P::sequence({P::execute("a"), P::execute("b")}), tensor({0})).value(), tensor({3}));
    auto events = f.events();
    ASSERT_EQ(events.size(), 4U);
    EXPECT_EQ(events[0].as<Event::NodeStarted>().run_id.rfind("forward_", 0), 0U);
}

// Unlike fit, which runs the branches in turn, forward runs them side by side. Reading left's
// output would have given [10] here.
TEST(LocalRunner, ForwardChainsParallelBranchesAsWell) {
    Fit f;
    f.lib.register_filter("left", testing::add(10));
    f.lib.register_filter("right", testing::echo());
    // "right" has "left" as its chain predecessor, but runs beside it and so
    // finds no output there yet.
    EXPECT_EQ(f.forward(P::parallel({P::execute("left"), P::execute("right")}), tensor({0})).value(),
              Value::empty());
}

TEST(LocalRunner, ForwardErrorsReachTheCaller) {
    Fit f;
    auto r = f.forward(P::execute("ghost"), tensor({0}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "node `ghost` not found in graph");
}

// The diamond root -> {left, right} -> join, walked in the given order.
struct Diamond {
    // Left stands directly before right, so a plain chain would feed right from left. Tests can
    // thus tell whether the edges or the plan order decided the input.
    P plan = P::sequence({P::execute("root"), P::execute("left"), P::execute("right"), P::execute("join")});
    GraphInfo info;
    Diamond() {
        info.set("root", {});
        info.set("left", {"root"});
        info.set("right", {"root"});
        // Right is listed twice and ahead of left on purpose: the joined input must still hold
        // each predecessor once.
        info.set("join", {"right", "left", "right"});
    }
};

// Builds the value expected by a node with several predecessors: an object with one member per id,
// added in sorted id order because std::map iterates that way.
Value json_input_of(const std::map<std::string, Value>& members) {
    wire::JsonObject obj;
    for (const auto& [id, v] : members) obj.set(id, value_to_json_document(v));
    return Value::json(wire::Json(std::move(obj)));
}

TEST(LocalRunner, GraphFitFeedsEachNodeFromItsPredecessors) {
    Fit f;
    Diamond d;
    f.lib.register_filter("root", testing::add(1));
    f.lib.register_filter("left", testing::add(10));
    f.lib.register_filter("right", testing::summer());
    f.lib.register_filter("join", testing::echo());
    auto fit = f.fit_graph(d.plan, d.info, tensor({0, 1}));
    ASSERT_TRUE(fit);
    // right is fitted on root's output [1, 2] (not left's): state 3, output [4, 5].
    EXPECT_EQ(fit->results.at("__state_right"), tensor({3}));
    EXPECT_EQ(fit->results.at("left"), tensor({11, 12}));
    // Several predecessors: one JSON object of their wire forms, each once.
    const Value joined = json_input_of({{"left", tensor({11, 12})}, {"right", tensor({4, 5})}});
    EXPECT_EQ(fit->output, joined);
    // Unlike a chain fit, a graph fit stores no "__input_" entries.
    EXPECT_EQ(keys_of(fit->results), (Lines{"__state_right", "join", "left", "right", "root"}));
    auto events = f.events();
    ASSERT_EQ(events.size(), 8U);
    const std::string run_id = events[0].as<Event::NodeStarted>().run_id;
    EXPECT_EQ(run_id.rfind("graph_fit_", 0), 0U);
    // Index 6 is join's start, the last of four. It carries the same run id as root's, whereas a
    // chain fit gives its nodes separate ones.
    EXPECT_EQ(events[6].as<Event::NodeStarted>().run_id, run_id);
    EXPECT_EQ(testing::outline(events), (Lines{"NodeStarted:root", "NodeCompleted:root", "NodeStarted:left",
                                               "NodeCompleted:left", "NodeStarted:right", "NodeCompleted:right",
                                               "NodeStarted:join", "NodeCompleted:join"}));
}

// Over a graph the walk is the graph's own fit: its missing-filter text, the
// empty state for filters that are not trainable, and each state told to the
// caller as soon as its node has run, also when a later node fails.
TEST(LocalRunner, GraphFitFollowsTheGraphsOwnRules) {
    Fit f;
    GraphInfo info;
    info.set("s", {});
    info.set("shown", {"s"});
    f.lib.register_filter("s", testing::summer());
    f.lib.register_filter("shown", testing::show_state());
    f.lib.set_state("shown", tensor({42}));
    std::vector<std::pair<std::string, Value>> told;
    // The sink receives a reference to the state, so it keeps a clone that outlives the call.
    const FitStateSink sink = [&](const std::string& id, const Value& state) { told.emplace_back(id, state.clone()); };

    auto fit = f.fit_graph(P::sequence({P::execute("s"), P::execute("shown"), P::execute("ghost")}), info,
                           tensor({1, 2}), &sink);
    ASSERT_FALSE(fit);
    EXPECT_EQ(fit.error().message(), "filter not found: ghost");
    // Although shown ran as well, it is not trainable and reports no state. The state of s was
    // told before the walk reached ghost, so the failure does not lose it.
    ASSERT_EQ(told.size(), 1U);
    EXPECT_EQ(told[0].first, "s");
    EXPECT_EQ(told[0].second, tensor({3}));

    auto ok = f.fit_graph(P::sequence({P::execute("s"), P::execute("shown")}), info, tensor({1, 2}));
    ASSERT_TRUE(ok);
    // The filter answers the state it is given, so an empty output means it got the empty state.
    EXPECT_EQ(ok->output, Value::empty());  // not the library's [42]
}

// Both leaf and c are nobody's predecessor, and leaf comes first in the plan, so the answer is 0 +
// 1 + 100 = 101. Choosing c would give 0 + 1 + 10 + 20 = 31, and the chain adds up all four steps
// to 131.
TEST(LocalRunner, GraphForwardAnswersTheFirstLeafInPlanOrder) {
    Fit f;
    GraphInfo info;
    info.set("a", {});
    info.set("leaf", {"a"});
    info.set("b", {"a"});
    info.set("c", {"b"});
    f.lib.register_filter("a", testing::add(1));
    f.lib.register_filter("leaf", testing::add(100));
    f.lib.register_filter("b", testing::add(10));
    f.lib.register_filter("c", testing::add(20));
    const P plan = P::sequence({P::execute("a"), P::execute("leaf"), P::execute("b"), P::execute("c")});
    // Called on the runner directly because the fixture's forward takes no graph.
    auto out = f.runner.forward(plan, f.lib, f.cache, f.bus, tensor({0}), &info);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, tensor({101}));
    // Without the graph the same plan is a chain, answering its last node.
    EXPECT_EQ(f.forward(plan, tensor({0})).value(), tensor({131}));
}

}  // namespace
}  // namespace vorn
