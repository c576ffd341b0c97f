/*
 * Runs execution plans against small made-up filters and checks what is stored, which events are
 * sent and which error comes back. Each test fills a `Rig`, executes a plan through it, then reads
 * the outputs from the context and the events from the subscription. The first tests cover how a
 * node gets its input and how failures end a run; later ones cover the cached, loop, branch,
 * remote and composite steps. The parallel tests use promises, locks and the context's stop flag
 * to force a timing, so the order of their waits and signals matters.
 */
#include "common/hang_deadline.hpp"
#include "vorn/runtime/executor.hpp"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "runtime_test_filters.hpp"
#include "vorn/core/value_json.hpp"
#include "vorn/runtime/event_json.hpp"
#include "vorn/runtime/memory_cache.hpp"
#include "vorn/wire/json_writer.hpp"

namespace vorn {
namespace {

using testing::tensor;
using P = ExecutionPlan;
using Lines = std::vector<std::string>;

// One run: a library, a cache, a bus with a subscription, and a context.
struct Rig {
    FilterLibrary lib;
    MemoryCache cache;
    // Must stay declared before `sub` and `ctx`, which are initialized from it. Subscribing here,
    // before any plan runs, also matters: the bus drops events that nobody is subscribed to.
    EventBusPtr bus = EventBus::make();
    Subscription sub = bus->subscribe();
    Context ctx{bus, "run_1"};

    Status exec(const ExecutionPlan& plan) { return executor::execute(plan, ctx, lib, cache); }
    // Takes the events off the subscription, so a second call returns only what was sent since the
    // first.
    Lines events() { return testing::outline(testing::drain(sub)); }
    // Returns a marker value for an id without output, so a comparison fails with a readable
    // difference instead of reading through a null pointer. Tests that need to tell "absent" apart
    // ask `ctx.value` directly.
    Value out(const std::string& id) const {
        const Value* v = ctx.value(id);
        return v ? *v : Value::json(wire::Json("<none>"));
    }
    // Takes the ids by value so that a braced list at the call becomes a vector that the span can
    // point into.
    void chain(std::vector<std::string> ids) { ctx.graph_info = GraphInfo::for_linear(std::span<const std::string>(ids)); }
};

P seq(std::vector<P> steps) { return P::sequence(std::move(steps)); }
P ex(const char* id) { return P::execute(id); }

TEST(Executor, EmptyPlanStoresNothingAndSendsNothing) {
    Rig r;
    ASSERT_TRUE(r.exec(P::empty()));
    EXPECT_TRUE(r.ctx.order.empty());
    EXPECT_TRUE(r.events().empty());
}

TEST(Executor, ChainRunsInOrderAndAnnouncesEachNode) {
    Rig r;
    r.lib.register_filter("a", testing::add(1));
    r.lib.register_filter("b", testing::add(10));
    r.lib.register_filter("c", testing::add(100));
    r.chain({"a", "b", "c"});
    // "a" has no predecessor and takes this value. The tensor {0, 1} becomes {1, 2}, then {11,
    // 12}, then {111, 112}; a skipped node or one that read the wrong output would give other
    // digits.
    r.ctx.set("__input__", tensor({0, 1}));
    ASSERT_TRUE(r.exec(seq({ex("a"), ex("b"), ex("c")})));
    EXPECT_EQ(r.out("c"), tensor({111, 112}));
    EXPECT_EQ(r.ctx.order, (Lines{"__input__", "a", "b", "c"}));
    auto events = testing::drain(r.sub);
    EXPECT_EQ(testing::outline(events), (Lines{"NodeStarted:a", "NodeCompleted:a", "NodeStarted:b", "NodeCompleted:b",
                                               "NodeStarted:c", "NodeCompleted:c"}));
    const auto& done = events.back().as<Event::NodeCompleted>();
    EXPECT_EQ(done.run_id, "run_1");
    EXPECT_EQ(done.output_summary, "Tensor(shape=[2], len=2)");
    EXPECT_EQ(events.front().as<Event::NodeStarted>().kind, FilterKind::Stateless);
}

TEST(Executor, NodeWithoutPredecessorsTakesTheLastStoredOutput) {
    Rig r;
    r.lib.register_filter("a", testing::echo());
    r.ctx.set("x", tensor({1}));
    // Stored after "x", which makes it the last output. Being named `__input__` plays no part in
    // the choice.
    r.ctx.set("__input__", tensor({2}));
    ASSERT_TRUE(r.exec(ex("a")));
    EXPECT_EQ(r.out("a"), tensor({2}));
}

TEST(Executor, NodeWhosePredecessorHasNoOutputReceivesEmpty) {
    Rig r;
    r.lib.register_filter("b", testing::echo());
    r.ctx.graph_info.set("b", {"a"});
    r.ctx.set("__input__", tensor({2}));
    // A listed predecessor without output gives empty. The node does not fall back to the last
    // stored output, as it would with no predecessors at all, so the tensor {2} must not appear.
    ASSERT_TRUE(r.exec(ex("b")));
    EXPECT_EQ(r.out("b"), Value::empty());
}

TEST(Executor, FanInReceivesAnObjectOfWireFormsSortedById) {
    Rig r;
    r.lib.register_filter("root", testing::add(0));
    r.lib.register_filter("zeta", testing::add(1));
    r.lib.register_filter("alpha", testing::constant(Value::json(wire::Json("hi"))));
    r.lib.register_filter("join", testing::echo());
    r.ctx.graph_info.set("zeta", {"root"});
    r.ctx.graph_info.set("alpha", {"root"});
    // "zeta" is listed twice but appears once in the object, and "missing", which has no output,
    // is left out.
    r.ctx.graph_info.set("join", {"zeta", "alpha", "zeta", "missing"});  // edge order opposite to id order
    r.ctx.set("__input__", tensor({1}));
    // "root" passes on 1 and "zeta" adds 1, hence the 2.0 in the text. "join" must stand after the
    // parallel step, since only the merge makes both outputs visible to it.
    ASSERT_TRUE(r.exec(seq({ex("root"), P::parallel({ex("zeta"), ex("alpha")}), ex("join")})));
    const Value joined = r.out("join");
    ASSERT_TRUE(joined.is_json());
    EXPECT_EQ(wire::to_text(joined.as_json()),
              R"({"alpha":{"data":"hi","type":"Json"},"zeta":{"data":{"shape":[1],"values":[2.0]},"type":"Tensor"}})");
}

TEST(Executor, FailuresStopTheRunWithTheirOwnTextsAndStoreNothing) {
    struct Case {
        const char* name;
        FilterPtr filter;  // null: no filter registered
        std::string error;
        Lines events;
    };
    // A missing filter is found out before the node is announced, so "b" has neither a started nor
    // a failed event there. A filter that returns an error keeps its own text, while one that
    // throws gets the node's id put in front.
    const Case cases[] = {
        {"missing filter", nullptr, "node `b` not found in graph", {"NodeStarted:a", "NodeCompleted:a"}},
        {"filter error", testing::failing("bad input"), "bad input",
         {"NodeStarted:a", "NodeCompleted:a", "NodeStarted:b", "NodeFailed:b"}},
        {"filter throws text", testing::throwing("boom"), "execution error at node `b`: filter panicked: boom",
         {"NodeStarted:a", "NodeCompleted:a", "NodeStarted:b", "NodeFailed:b"}},
        {"filter throws no text", testing::throwing_no_text(),
         "execution error at node `b`: filter panicked: unknown panic",
         {"NodeStarted:a", "NodeCompleted:a", "NodeStarted:b", "NodeFailed:b"}},
    };
    for (const auto& c : cases) {
        Rig r;
        r.lib.register_filter("a", testing::add(1));
        r.lib.register_filter("c", testing::add(1));
        if (c.filter) r.lib.register_filter("b", c.filter);
        r.chain({"a", "b", "c"});
        Status s = r.exec(seq({ex("a"), ex("b"), ex("c")}));
        ASSERT_FALSE(s) << c.name;
        EXPECT_EQ(s.error().message(), c.error) << c.name;
        auto events = testing::drain(r.sub);
        EXPECT_EQ(testing::outline(events), c.events) << c.name;
        // In the missing-filter case the last event is the completion of "a", so there is no
        // failure event to compare.
        if (events.back().is<Event::NodeFailed>()) {
            EXPECT_EQ(events.back().as<Event::NodeFailed>().error, c.error) << c.name;
        }
        // "b" stored nothing and "c" never ran, but the output of "a" from before the failure
        // stays in the context.
        EXPECT_EQ(r.ctx.order, Lines{"a"}) << c.name;
    }
}

// What a subscriber sees of a run, as the JSON texts a callback receives;
// measured times are set to 0 so the texts can be compared whole.
TEST(Executor, EventsOfARunInOrderAsTheirJsonTexts) {
    Rig r;
    r.lib.register_filter("a", testing::add(1));
    r.lib.register_filter("f", testing::throwing("boom"));
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(7);
    const CacheKey key(bytes);
    (void)r.cache.put(key, Value::json(wire::Json("hit")));
    r.ctx.set("__input__", tensor({0, 1}));
    // "a" stores a tensor, the cached step stores the JSON "hit", and the loop body, which has no
    // predecessors, takes that as the last output. The loop reaches its limit of 2 and sends no
    // event of its own; then "f" fails and ends the run.
    ASSERT_FALSE(r.exec(seq({ex("a"), P::cached("c", key), P::loop("L", ex("a"), 2), ex("f")})));

    // The group keeps the member's name, so only the digits after it are replaced.
    const std::regex span(R"re("(duration|load_time)":\d+)re");
    std::vector<std::string> texts;
    for (const Event& e : testing::drain(r.sub)) texts.push_back(std::regex_replace(event_to_json_text(e), span, "\"$1\":0"));
    // The 32 bytes were filled with 7, and a key is written as an array of numbers.
    const std::string key_text = "[7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7]";
    const std::vector<std::string> expect = {
        R"({"event_type":"NodeStarted","run_id":"run_1","node_id":"a","kind":"Stateless"})",
        R"j({"event_type":"NodeCompleted","run_id":"run_1","node_id":"a","duration":0,"output_summary":"Tensor(shape=[2], len=2)"})j",
        R"({"event_type":"NodeCacheHit","run_id":"run_1","node_id":"c","key":)" + key_text +
            R"(,"tier":"Memory","load_time":0})",
        // The loop body takes the cached JSON value: "not a tensor", no stop marker.
        R"({"event_type":"NodeStarted","run_id":"run_1","node_id":"a","kind":"Stateless"})",
        R"j({"event_type":"NodeCompleted","run_id":"run_1","node_id":"a","duration":0,"output_summary":"Json(\"not a tensor\")"})j",
        R"({"event_type":"NodeStarted","run_id":"run_1","node_id":"a","kind":"Stateless"})",
        R"j({"event_type":"NodeCompleted","run_id":"run_1","node_id":"a","duration":0,"output_summary":"Json(\"not a tensor\")"})j",
        R"({"event_type":"NodeStarted","run_id":"run_1","node_id":"f","kind":"Stateless"})",
        R"({"event_type":"NodeFailed","run_id":"run_1","node_id":"f","error":"execution error at node `f`: filter panicked: boom"})",
    };
    EXPECT_EQ(texts, expect);
}

TEST(Executor, CachedStepTakesTheValueFromTheCacheWithoutTheFilter) {
    Rig r;
    auto filter = testing::add(1);
    r.lib.register_filter("a", filter);
    const CacheKey key = CacheKey::hash_data("k");
    (void)r.cache.put(key, tensor({5}));
    ASSERT_TRUE(r.exec(P::cached("a", key)));
    EXPECT_EQ(r.out("a"), tensor({5}));
    // The filter is registered and could have run; the count shows that the hit replaced the call.
    EXPECT_EQ(filter->forwards, 0);
    auto events = testing::drain(r.sub);
    ASSERT_EQ(testing::outline(events), Lines{"NodeCacheHit:a"});
    EXPECT_EQ(events[0].as<Event::NodeCacheHit>().key, key);
    EXPECT_EQ(events[0].as<Event::NodeCacheHit>().tier, CacheTier::Memory);
}

TEST(Executor, CachedStepMissIsACacheError) {
    Rig r;
    Status s = r.exec(P::cached("a", CacheKey::hash_data("absent")));
    ASSERT_FALSE(s);
    // A miss fails the step, and no event is sent: neither a cache hit nor a node start.
    EXPECT_EQ(s.error().message(), "cache error: expected cached value for node `a` not found");
    EXPECT_TRUE(r.events().empty());
}

TEST(Executor, LoopRunsUntilAStopMarkerOrItsLimit) {
    struct Case {
        const char* name;
        Value body_output;
        std::optional<std::uint64_t> max;
        int runs;
        Lines loop_events;  // besides the body's own
    };
    wire::JsonObject done_obj;
    done_obj.set("done", wire::Json(true));
    wire::JsonObject not_done;
    not_done.set("done", wire::Json("yes"));
    // The marker is looked at after each run of the body, so a marker in the first output still
    // means one run; only the limit 0 means none. Without a limit the loop ends at 100. The
    // strings must match exactly, "Done" does not count, and a "done" member must be the boolean
    // true, not a string. Ending at the limit is a success and is not announced.
    const Case cases[] = {
        {"no marker, default limit", tensor({1}), std::nullopt, 100, {}},
        {"limit zero", tensor({1}), 0, 0, {}},
        {"limit three", tensor({1}), 3, 3, {}},
        {"done string", Value::json(wire::Json("done")), std::nullopt, 1, {"Loop terminated at iteration 1"}},
        {"stop string", Value::json(wire::Json("stop")), 5, 1, {"Loop terminated at iteration 1"}},
        {"capital Done does not stop", Value::json(wire::Json("Done")), std::nullopt, 100, {}},
        {"true stops", Value::json(wire::Json(true)), std::nullopt, 1, {"Loop terminated at iteration 1"}},
        {"false does not", Value::json(wire::Json(false)), 4, 4, {}},
        {"empty stops", Value::empty(), std::nullopt, 1, {"Loop terminated at iteration 1"}},
        {"object done true stops", Value::json(wire::Json(done_obj)), 7, 1, {"Loop terminated at iteration 1"}},
        {"object done not boolean", Value::json(wire::Json(not_done)), 2, 2, {}},
        {"bytes do not stop", Value::bytes({1}), 2, 2, {}},
    };
    for (const auto& c : cases) {
        Rig r;
        auto body = testing::constant(c.body_output);
        r.lib.register_filter("b", body);
        ASSERT_TRUE(r.exec(P::loop("L", ex("b"), c.max))) << c.name;
        EXPECT_EQ(body->forwards, c.runs) << c.name;
        Lines loop_events;
        for (const Event& e : testing::drain(r.sub))
            if (e.is<Event::NodeCompleted>() && e.as<Event::NodeCompleted>().node_id == "L") {
                // The loop announces its stop as a completed node under its own id "L"; the
                // completions of the body carry the id "b" and are passed over here.
                loop_events.push_back(e.as<Event::NodeCompleted>().output_summary);
                // The stop is an announcement and not measured work, so its duration is exactly
                // zero.
                EXPECT_EQ(e.as<Event::NodeCompleted>().duration, TimeSpan{}) << c.name;
            }
        EXPECT_EQ(loop_events, c.loop_events) << c.name;
    }
}

TEST(Executor, BranchRunsTheArmItsNodeChooses) {
    struct Case {
        const char* name;
        Value decision;
        std::vector<std::string> arms;
        std::string ran;  // "" when no arm runs
    };
    wire::JsonObject named;
    named.set("branch", wire::Json("nowhere"));
    wire::JsonObject picks_b;
    picks_b.set("branch", wire::Json("b"));
    // A boolean picks the arm called "true" or "false", a string or the object's "branch" member
    // picks by name, and a number counts as true. An unknown name goes to "default" if there is
    // one and otherwise to the first arm. A tensor goes straight to the first arm, even with an
    // "else" present. Without arms the step succeeds and only the deciding node has run.
    const Case cases[] = {
        {"false picks false", Value::json(wire::Json(false)), {"true", "false"}, "false"},
        {"true picks true", Value::json(wire::Json(true)), {"false", "true"}, "true"},
        {"string names the arm", Value::json(wire::Json("b")), {"a", "b"}, "b"},
        {"object member names the arm", Value::json(wire::Json(picks_b)), {"a", "b"}, "b"},
        {"unknown name falls to default", Value::json(wire::Json(named)), {"a", "default", "else"}, "default"},
        {"number means true", Value::json(wire::Json(3)), {"x", "true"}, "true"},
        {"no match and no fallback picks the first", Value::json(wire::Json("zz")), {"a", "b"}, "a"},
        {"tensor picks the first even with else", tensor({1}), {"a", "else"}, "a"},
        {"no arms", Value::json(wire::Json(true)), {}, ""},
    };
    for (const auto& c : cases) {
        Rig r;
        r.lib.register_filter("sw", testing::constant(c.decision));
        std::vector<std::pair<std::string, ExecutionPlan>> arms;
        for (const auto& name : c.arms) {
            // The prefix keeps the id of the node apart from the name of the arm: for arm "b" the
            // selection event says "b" while the node events say "arm_b".
            r.lib.register_filter("arm_" + name, testing::constant(Value::json(wire::Json(name))));
            arms.emplace_back(name, P::execute("arm_" + name));
        }
        ASSERT_TRUE(r.exec(P::branch("sw", std::move(arms)))) << c.name;
        Lines expect{"NodeStarted:sw", "NodeCompleted:sw"};
        if (!c.ran.empty()) {
            // "sw" completes twice: once for its filter and once to announce the chosen arm. The
            // second event is missing when there are no arms, which is why it is added only here.
            expect.insert(expect.end(), {"NodeCompleted:sw", "NodeStarted:arm_" + c.ran, "NodeCompleted:arm_" + c.ran});
            EXPECT_EQ(r.ctx.order.back(), "arm_" + c.ran) << c.name;
        } else {
            EXPECT_EQ(r.ctx.order, Lines{"sw"}) << c.name;
        }
        auto events = testing::drain(r.sub);
        EXPECT_EQ(testing::outline(events), expect) << c.name;
        if (!c.ran.empty()) {
            // Index 2 is the announcement; 0 and 1 are the start and end of the deciding filter.
            EXPECT_EQ(events[2].as<Event::NodeCompleted>().output_summary, "Branch selected: " + c.ran) << c.name;
        }
    }
}

// A transport that records what it was asked and answers a fixed output.
class RecordingTransport : public Transport {
public:
    Result<RemoteRun> execute(const ExecutionPlan& plan, const FilterLibrary&, const Value& input, const Value* y,
                              bool fit) override {
        // Guards the recorded members, as a transport may be called from several branches at once.
        std::lock_guard lock(mu);
        plans.push_back(plan);
        inputs.push_back(input);
        // Stays true once any call has passed labels or asked for a fit, so one check at the end
        // covers all calls.
        saw_labels = saw_labels || y != nullptr || fit;
        if (fail) return std::unexpected(VornError::other("remote: down"));
        NodeValueMap states;
        // Differs from the output 42, so a run that stored the state in place of the output would
        // show.
        states.emplace("n", tensor({9}));
        return RemoteRun{tensor({42}), std::move(states)};
    }
    Result<NodeValueMap> get_state(const std::vector<std::string>&) override { return NodeValueMap{}; }
    Status set_state(const NodeValueMap&) override { return {}; }
    Result<NodeValueMap> get_gradients(const std::vector<std::string>&) override { return NodeValueMap{}; }
    Status apply_gradients(const NodeValueMap&) override { return {}; }

    std::mutex mu;
    std::vector<ExecutionPlan> plans;
    std::vector<Value> inputs;
    bool saw_labels = false;
    bool fail = false;
};

TEST(Executor, RemoteStepWithoutTransportRunsItsInnerPlanHere) {
    Rig r;
    r.lib.register_filter("inner", testing::add(1));
    r.ctx.set("__input__", tensor({1}));
    // Both remote layers are unwrapped and "inner" runs as a plain node: 1 + 1 = 2. The output is
    // stored under "inner" alone, and the ids of the wrappers get nothing.
    P plan = P::remote("outer", RemoteTarget::tag("gpu"), P::remote("mid", RemoteTarget::tag("x"), ex("inner")));
    ASSERT_TRUE(r.exec(plan));
    EXPECT_EQ(r.out("inner"), tensor({2}));
    EXPECT_EQ(r.ctx.value("outer"), nullptr);
}

TEST(Executor, RemoteStepWithTransportSendsTheNodeAndItsFirstPredecessorsOutput) {
    struct Case {
        const char* name;
        bool pred_has_output;
        Value expect_input;
    };
    const Case cases[] = {{"with input", true, tensor({3})}, {"without input", false, Value::empty()}};
    for (const auto& c : cases) {
        Rig r;
        auto t = std::make_shared<RecordingTransport>();
        r.ctx.transport = t;
        // "p" is the first predecessor and the one whose output is sent. "q" always has the output
        // 4, so sending it, or falling back to it when "p" has none, would show as a wrong input.
        r.ctx.graph_info.set("n", {"p", "q"});
        if (c.pred_has_output) r.ctx.set("p", tensor({3}));
        r.ctx.set("q", tensor({4}));
        ASSERT_TRUE(r.exec(P::remote("n", RemoteTarget::tag("gpu"), ex("ignored")))) << c.name;
        ASSERT_EQ(t->plans.size(), 1U);
        // The transport gets a plain execute step for "n". The inner plan "ignored" is neither
        // sent nor run here, and no filter is registered for it.
        EXPECT_EQ(t->plans[0], ex("n")) << c.name;
        EXPECT_EQ(t->inputs[0], c.expect_input) << c.name;
        EXPECT_FALSE(t->saw_labels);
        EXPECT_EQ(r.out("n"), tensor({42})) << c.name;
        // The executor sends no event of its own for a step that the transport runs.
        EXPECT_TRUE(r.events().empty()) << c.name;
    }
}

TEST(Executor, TransportErrorReachesTheCallerUnchanged) {
    Rig r;
    auto t = std::make_shared<RecordingTransport>();
    t->fail = true;
    r.ctx.transport = t;
    Status s = r.exec(P::remote("n", RemoteTarget::tag("gpu"), ex("ignored")));
    ASSERT_FALSE(s);
    // No node id or prefix is added, unlike the text for a filter that throws.
    EXPECT_EQ(s.error().message(), "remote: down");
    EXPECT_EQ(r.ctx.value("n"), nullptr);
}

TEST(Executor, CompositeRunsEachNodeInOrder) {
    Rig r;
    r.lib.register_filter("a", testing::add(1));
    r.lib.register_filter("b", testing::add(2));
    r.chain({"a", "b"});
    r.ctx.set("__input__", tensor({0}));
    // Each id becomes a node of its own with its own events and stored output: 0 + 1 = 1, then 1 +
    // 2 = 3.
    ASSERT_TRUE(r.exec(P::composite({"a", "b"})));
    EXPECT_EQ(r.out("b"), tensor({3}));
    EXPECT_EQ(r.events(), (Lines{"NodeStarted:a", "NodeCompleted:a", "NodeStarted:b", "NodeCompleted:b"}));
}

TEST(Executor, NodeReceivesTheLibrarysFittedStateOrEmpty) {
    Rig r;
    r.lib.register_filter("with", testing::show_state());
    r.lib.register_filter("without", testing::show_state());
    // Only "with" gets a state. Both filters return the state they are handed, so the outputs show
    // what arrived; the missing one arrives as empty and is not an error.
    r.lib.set_state("with", tensor({7}));
    ASSERT_TRUE(r.exec(seq({ex("with"), ex("without")})));
    EXPECT_EQ(r.out("with"), tensor({7}));
    EXPECT_EQ(r.out("without"), Value::empty());
}

TEST(Executor, ParallelMergesBranchOutputsInBranchOrder) {
    Rig r;
    for (const char* id : {"a1", "a2", "b1", "c1"}) r.lib.register_filter(id, testing::constant(Value::json(wire::Json(id))));
    r.ctx.set("__input__", tensor({0}));
    ASSERT_TRUE(r.exec(P::parallel({seq({ex("a1"), ex("a2")}), ex("b1"), ex("c1")})));
    // The merge follows the order of the plan, not the order in which the branches finish, so this
    // comparison does not depend on timing.
    EXPECT_EQ(r.ctx.order, (Lines{"__input__", "a1", "a2", "b1", "c1"}));
    // Every branch's events arrive, each branch's in its own order.
    const Lines events = r.events();
    // Four nodes with a start and an end each. How the branches interleave is not fixed, so only
    // an order within one branch can be checked.
    EXPECT_EQ(events.size(), 8U);
    auto pos = [&](const std::string& s) { return std::find(events.begin(), events.end(), s) - events.begin(); };
    EXPECT_LT(pos("NodeCompleted:a1"), pos("NodeStarted:a2"));
}

// Branches read the values they start from in place: every branch's filter
// sees the very value the context holds, and a node's output reaches its
// successor without a copy.
TEST(Executor, ParallelBranchesShareTheValuesTheyReceive) {
    Rig r;
    std::mutex mu;
    std::vector<const double*> seen;
    auto record = std::make_shared<testing::FnFilter>(FilterKind::Stateless, [&](const Value& x, const Value&) -> Result<Value> {
        std::lock_guard lock(mu);
        // The address of the numbers identifies the value: an equal copy would have another
        // buffer. The branches call this filter at the same time, hence the lock.
        seen.push_back(x.as_tensor().values.data());
        return tensor({1});
    });
    std::vector<P> branches;
    for (const char* id : {"b1", "b2", "b3", "b4"}) {
        r.lib.register_filter(id, record);
        branches.push_back(ex(id));
    }
    r.ctx.set("__input__", tensor(std::vector<double>(1000, 1.0)));
    // Stays valid because the context goes on holding the input throughout the step.
    const double* held = r.ctx.value("__input__")->as_tensor().values.data();
    ASSERT_TRUE(r.exec(P::parallel(std::move(branches))));
    EXPECT_EQ(seen, (std::vector<const double*>(4, held)));

    r.lib.register_filter("next", record);
    // Set only now: during the parallel step the nodes had no predecessors and took the last
    // output, while "next" must read from "b4" by its id.
    r.chain({"b4", "next"});
    ASSERT_TRUE(r.exec(ex("next")));
    EXPECT_EQ(seen.back(), r.ctx.value("b4")->as_tensor().values.data());
}

// The user's interrupt, asked by the thread that waits for the branches:
// filters already running finish, no further node starts in any branch
// (nested steps included), and the run fails with "interrupted".
TEST(Executor, AnInterruptDuringParallelBranchesStartsNoFurtherNode) {
    Rig r;
    std::mutex mu;
    Lines ran;
    std::promise<void> both_running;
    int running = 0;
    auto slow = std::make_shared<testing::FnFilter>(FilterKind::Stateless, [&](const Value&, const Value&) -> Result<Value> {
        {
            std::lock_guard lock(mu);
            // Exactly two nodes use this filter, so the promise is set once; setting it a second
            // time would throw.
            if (++running == 2) both_running.set_value();
        }
        // Runs on until the waiting thread has seen the interrupt, so no
        // branch can end and start its next node before that.
        const auto limit = std::chrono::steady_clock::now() + test_support::kHangDeadline;
        // The time limit keeps the test from hanging if the stop flag is never raised.
        while (!r.ctx.stopped->load() && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return tensor({1});
    });
    auto record = [&](const char* id) {
        return std::make_shared<testing::FnFilter>(FilterKind::Stateless, [&, id](const Value&, const Value&) -> Result<Value> {
            std::lock_guard lock(mu);
            ran.emplace_back(id);
            return tensor({2});
        });
    };
    r.lib.register_filter("a1", slow);
    r.lib.register_filter("b1", slow);
    r.lib.register_filter("a2", record("a2"));
    r.lib.register_filter("b2", record("b2"));
    r.lib.register_filter("b3", record("b3"));
    r.ctx.set("__input__", tensor({0}));
    auto started = both_running.get_future().share();
    int asked = 0;
    r.ctx.interrupted = [&] {
        ++asked;
        // Only polls, since the waiting thread calls this again and again. It answers true once
        // both slow filters are running, so the interrupt cannot come before either branch has
        // begun.
        return started.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    const Status status =
        r.exec(P::parallel({seq({ex("a1"), ex("a2")}), seq({ex("b1"), P::parallel({ex("b2"), ex("b3")})})}));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), executor::kRunInterrupted);
    // The message part is evaluated only on failure, that is when `ran` has an element, so
    // `front()` is never called on an empty list.
    EXPECT_TRUE(ran.empty()) << ran.front();
    // "a1" did run to its end, but after an interrupt nothing from the branches is merged into the
    // context.
    EXPECT_TRUE(r.ctx.value("a1") == nullptr && r.ctx.value("a2") == nullptr);
    EXPECT_GE(asked, 1);

    // Without a check the same plan runs whole.
    Rig whole;
    for (const char* id : {"a1", "b1"}) whole.lib.register_filter(id, testing::constant(tensor({1})));
    for (const char* id : {"a2", "b2", "b3"}) whole.lib.register_filter(id, testing::constant(tensor({2})));
    whole.ctx.set("__input__", tensor({0}));
    // The same shape of plan with constant filters: it shows that the nodes kept back above were
    // stopped by the interrupt and not by the plan.
    ASSERT_TRUE(whole.exec(P::parallel({seq({ex("a1"), ex("a2")}), seq({ex("b1"), P::parallel({ex("b2"), ex("b3")})})})));
    EXPECT_EQ(whole.out("b3"), tensor({2}));
}

TEST(Executor, ParallelKeepsValuesThatExistedBeforeTheStep) {
    Rig r;
    r.lib.register_filter("x", testing::constant(tensor({2})));
    r.lib.register_filter("y", testing::constant(tensor({3})));
    // The branch computes 2 for "x", but the merge keeps the 1 that was there. "x" also stays once
    // in `order`, so the branch's store leaves no trace, while "y" is new and is added.
    r.ctx.set("x", tensor({1}));
    ASSERT_TRUE(r.exec(P::parallel({ex("x"), ex("y")})));
    EXPECT_EQ(r.out("x"), tensor({1}));
    EXPECT_EQ(r.out("y"), tensor({3}));
    EXPECT_EQ(r.ctx.order, (Lines{"x", "y"}));
}

// Branch 2 fails first in time, branch 3 after it; the error of branch 2 is
// not the answer because branch 3 ... comes later in plan order; branch 1 succeeded.
TEST(Executor, FirstFailingBranchInPlanOrderWinsWhateverTheTiming) {
    Rig r;
    std::promise<void> late_failed;
    // Makes "early" wait for "late", so the two must run at the same time: run one after the
    // other, "early" would wait forever.
    std::shared_future<void> late_done = late_failed.get_future().share();
    r.lib.register_filter("ok", testing::constant(tensor({1})));
    r.lib.register_filter("early", std::make_shared<testing::FnFilter>(
                                       FilterKind::Stateless, [late_done](const Value&, const Value&) -> Result<Value> {
                                           late_done.wait();  // fail only after the later branch has failed
                                           return std::unexpected(VornError::other("early branch"));
                                       }));
    r.lib.register_filter("late", std::make_shared<testing::FnFilter>(
                                      FilterKind::Stateless, [&late_failed](const Value&, const Value&) -> Result<Value> {
                                          late_failed.set_value();
                                          return std::unexpected(VornError::other("late branch"));
                                      }));
    r.lib.register_filter("after", testing::constant(tensor({2})));
    Status s = r.exec(P::parallel({ex("ok"), ex("early"), ex("late"), ex("after")}));
    ASSERT_FALSE(s);
    // "early" is second in the plan and "late" third, so the error of "early" is returned although
    // it came later in time.
    EXPECT_EQ(s.error().message(), "early branch");
    EXPECT_NE(r.ctx.value("ok"), nullptr);
    // Outputs are merged only from the branches before the failing one: "ok" is kept, and "after"
    // is left out though its filter does not fail.
    EXPECT_EQ(r.ctx.value("after"), nullptr);
    EXPECT_EQ(r.ctx.order, Lines{"ok"});
}

TEST(Executor, ThrowingFilterInABranchIsAnErrorNotACrash) {
    Rig r;
    r.lib.register_filter("bad", testing::throwing("kaput"));
    r.lib.register_filter("good", testing::constant(tensor({1})));
    Status s = r.exec(P::parallel({ex("good"), ex("bad")}));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "execution error at node `bad`: filter panicked: kaput");
    // "good" stands before the failing branch in the plan, so its output is merged all the same.
    EXPECT_EQ(r.ctx.order, Lines{"good"});
}

// Branches read the outputs stored before the fork in place, and what one
// branch stores stays its own until the merge: a node in another branch whose
// predecessor only the first branch produced receives empty even when it runs
// after that store, and a nested branch sees both its branch's and the run's
// outputs.
TEST(Executor, BranchesSeeTheOutputsBeforeTheForkButNotEachOthersStores) {
    Rig r;
    std::promise<void> stored;
    std::shared_future<void> stored_done = stored.get_future().share();
    std::mutex mu;
    std::map<std::string, Value> seen;
    auto record = [&](std::string id, bool wait) {
        return std::make_shared<testing::FnFilter>(FilterKind::Stateless, [&, id, wait](const Value& x, const Value&) -> Result<Value> {
            // Waits until the first branch has stored "w", so that an empty input cannot be put
            // down to "w" not having run yet. The wait is bounded and ends in an error, not a
            // hang.
            if (wait && stored_done.wait_for(test_support::kHangDeadline) != std::future_status::ready)
                return std::unexpected(VornError::other("the first branch never stored"));
            std::lock_guard lock(mu);
            seen.insert_or_assign(id, x);
            return tensor({9});
        });
    };
    r.lib.register_filter("w", std::make_shared<testing::FnFilter>(FilterKind::Stateless, [&](const Value& x, const Value&) -> Result<Value> {
        return Value(x);
    }));
    r.lib.register_filter("after_w", std::make_shared<testing::FnFilter>(FilterKind::Stateless, [&](const Value& x, const Value&) -> Result<Value> {
        stored.set_value();  // "w" is stored by now: this node runs after it
        return Value(x);
    }));
    r.lib.register_filter("nested_w", record("nested_w", false));
    r.lib.register_filter("nested_root", record("nested_root", false));
    r.lib.register_filter("other_w", record("other_w", true));
    r.lib.register_filter("other_last", record("other_last", true));
    r.ctx.graph_info.set("w", {"root"});
    r.ctx.graph_info.set("after_w", {"w"});
    r.ctx.graph_info.set("nested_w", {"w"});
    r.ctx.graph_info.set("nested_root", {"root"});
    r.ctx.graph_info.set("other_w", {"w"});
    r.ctx.set("root", tensor({1}));
    // Stored after "root" and with another value, so it is the last output before the fork. The
    // nested nodes must see 1, which proves that they read their predecessor and not this 2.
    r.ctx.set("__input__", tensor({2}));
    ASSERT_TRUE(r.exec(P::parallel({seq({ex("w"), ex("after_w"), P::parallel({ex("nested_w"), ex("nested_root")})}),
                                    seq({ex("other_w"), ex("other_last")})})));
    EXPECT_EQ(seen.at("nested_w"), tensor({1}));
    EXPECT_EQ(seen.at("nested_root"), tensor({1}));
    EXPECT_EQ(seen.at("other_w"), Value::empty());
    EXPECT_EQ(seen.at("other_last"), tensor({9}));  // its own branch's last output, not "after_w"
    // The nested step merges into the first branch, and that branch then merges into the run ahead
    // of the second one. The order is therefore the plan read from left to right.
    EXPECT_EQ(r.ctx.order,
              (Lines{"root", "__input__", "w", "after_w", "nested_w", "nested_root", "other_w", "other_last"}));
    EXPECT_EQ(r.out("w"), tensor({1}));
}

TEST(Executor, NestedParallelStepsRunAndMerge) {
    Rig r;
    for (const char* id : {"a", "b", "c", "d"}) r.lib.register_filter(id, testing::constant(Value::json(wire::Json(id))));
    ASSERT_TRUE(r.exec(P::parallel({P::parallel({ex("a"), ex("b")}), seq({ex("c"), P::parallel({ex("d")})})})));
    // The inner pair a, b merges into the first branch. The second branch stores c and then takes
    // in d from a parallel step that has a single branch.
    EXPECT_EQ(r.ctx.order, (Lines{"a", "b", "c", "d"}));
}

}  // namespace
}  // namespace vorn
