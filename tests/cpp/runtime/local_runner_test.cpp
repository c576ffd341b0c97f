#include "vorn/runtime/local_runner.hpp"

#include <gtest/gtest.h>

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

struct Fit {
    FilterLibrary lib;
    MemoryCache cache;
    EventBusPtr bus = EventBus::make();
    Subscription sub = bus->subscribe();
    LocalRunner runner;

    Result<FitOutput> fit(const P& plan, const Value& x, const Value* y = nullptr) {
        return runner.fit(plan, lib, cache, bus, x, y);
    }
    Result<Value> forward(const P& plan, const Value& x) { return runner.forward(plan, lib, cache, bus, x); }
    std::vector<Event> events() { return testing::drain(sub); }
};

std::vector<std::string> keys_of(const FitResultMap& m) {
    std::vector<std::string> out;
    for (const auto& [k, v] : m) out.push_back(k);
    std::sort(out.begin(), out.end());
    return out;
}

TEST(LocalRunner, EmptyPlanForwardReturnsTheInputAndFitReturnsEmpty) {
    Fit f;
    EXPECT_EQ(f.forward(P::empty(), tensor({1, 2})).value(), tensor({1, 2}));
    auto fit = f.fit(P::empty(), tensor({1}));
    ASSERT_TRUE(fit);
    EXPECT_EQ(fit->output, Value::empty());
    EXPECT_TRUE(fit->results.empty());
    EXPECT_TRUE(f.events().empty());
}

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
    EXPECT_EQ(keys_of(fit->results), (Lines{"__input_a", "__input_b", "__state_b", "a", "b"}));
    EXPECT_EQ(fit->results.at("__input_b"), tensor({2, 3}));
    EXPECT_EQ(fit->results.at("__state_b"), tensor({5}));
    auto events = f.events();
    ASSERT_EQ(events.size(), 4U);
    EXPECT_NE(events[0].as<Event::NodeStarted>().run_id, events[2].as<Event::NodeStarted>().run_id);
    EXPECT_EQ(events[2].as<Event::NodeStarted>().kind, FilterKind::Trainable);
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
    EXPECT_EQ(state_cache_key(config, x, nullptr),
              CacheKey::for_state(config, CacheKey::hash_data(value_to_json_text(x)).bytes()));
    const Value y = tensor({1});
    EXPECT_NE(state_cache_key(config, x, &y), state_cache_key(config, x, nullptr));
    // Labels whose key happens to equal the input's still give another key.
    EXPECT_NE(state_cache_key(config, x, &x), state_cache_key(config, x, nullptr));
}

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
    auto fit_throws = std::make_shared<testing::FnFilter>(
        FilterKind::Trainable, [](const Value& x, const Value&) -> Result<Value> { return x; },
        [](const Value&, const Value*) -> Result<Value> { throw std::runtime_error("no convergence"); });
    const Case cases[] = {
        {"forward with text", testing::throwing("boom"), "execution error at node `n`: forward panicked: boom"},
        {"forward without text", testing::throwing_no_text(),
         "execution error at node `n`: forward panicked: unknown panic"},
        {"fit with text", fit_throws, "execution error at node `n`: fit panicked: no convergence"},
        {"filter error unchanged", testing::failing("nope"), "nope"},
    };
    for (const auto& c : cases) {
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
    explicit GroupFilter(bool accepts)
        : FnFilter(FilterKind::Trainable, [](const Value& x, const Value&) -> Result<Value> { return x; }),
          accepts_(accepts) {}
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
    EXPECT_EQ(keys_of(fit->results), (Lines{"__state_g1", "__state_g2", "g2"}));
    EXPECT_EQ(fit->results.at("__state_g2"), y);
    EXPECT_EQ(fit->output, tensor({1}));
    EXPECT_TRUE(f.events().empty());
}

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

}  // namespace
}  // namespace vorn
