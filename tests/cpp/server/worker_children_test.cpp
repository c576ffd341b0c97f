// The life of the worker's Python children: a plan's child ends with the plan
// and the library's filters run later in a new child with their states; a
// stream's children end with the stream or its idle expiry; a dead child is
// reaped at once; a ready spare takes the next LOAD, and one that died
// while it waited is replaced; a plan whose client has gone ends its child;
// a child or fork server that stops answering holds up no other plan.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <set>
#include <thread>

#include "children_support.hpp"
#include "server_fixture.hpp"
#include "test_peer.hpp"
#include "vorn/host/process.hpp"
#include "vorn/protocol/coordinator_to_worker.hpp"
#include "vorn/protocol/worker_to_coordinator.hpp"
#include "vorn/server/cancel_token.hpp"
#include "vorn/server/stream_service.hpp"

namespace vorn::server {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Each graph fits one node and runs it forward (the filter sent again with
// its state, as a client does): at rest only the spare is left.
TEST_F(WorkerChildrenTest, ChildrenAndDescriptorsReturnToBaselineAfterManyGraphs) {
    auto graph = [&](int i) {
        SerializedFilter m = filter("m" + std::to_string(i), "Mean", true);
        PlanResult fitted = worker.execute_plan(fit_plan({m}, vec({1, 2, 6})));
        ASSERT_TRUE(fitted.is_success()) << fitted.debug();
        m.state = fitted.as_success()->states.at(m.node_id);
        EXPECT_EQ(inline_output(worker.execute_plan(plan_of({m}, {m.node_id}, vec({4})))), vec({1}));
    };
    graph(0);
    settle(worker);
    const std::size_t children = own_children().size();
    const std::size_t descriptors = open_descriptors();
    EXPECT_EQ(children, 1 + kSpares) << "the fork server and the ready spares";
    for (int i = 1; i <= 30; ++i) graph(i);
    settle(worker);
    EXPECT_EQ(own_children().size(), children);
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_EQ(zombies(), 0u);
}

// The library keeps filters and states, not children: a plan that sends no
// filters runs them in a new child, a bytes state set in it again, and
// nothing of the earlier child's interpreter survives there.
TEST_F(WorkerChildrenTest, LibraryFiltersRunInANewChildWithTheirStates) {
    ASSERT_TRUE(worker.execute_plan(fit_plan({filter("m", "Mean", true)}, vec({1, 2, 6}))).is_success());
    SerializedFilter s = filter("s", "Scale2");
    s.state = Value::bytes(pickled("scale3"));
    EXPECT_EQ(inline_output(worker.execute_plan(plan_of({s, filter("r", "Remember")}, {"s", "r"}, vec({1})))),
              vec({0}));
    settle(worker);
    ASSERT_EQ(own_children().size(), 1 + kSpares)
        << "the plans' children have ended (the fork server and the spares are left)";

    struct Case {
        std::vector<std::string> ids;
        Value input, expected;
    };
    for (const Case& c : {
             Case{{"m"}, vec({10}), vec({7})},         // a JSON state travels with FORWARD
             Case{{"s"}, vec({1, 2}), vec({3, 6})},    // a bytes state is set in the child (Scale2 -> Scale(3))
             Case{{"s", "r"}, vec({1}), vec({0})},     // a fresh interpreter: the module state is gone
         }) {
        EXPECT_EQ(inline_output(worker.execute_plan(plan_of({}, c.ids, c.input))), c.expected)
            << ::testing::PrintToString(c.ids);
    }
}

// A child that dies in a command is reaped then and there, not when its
// stream ends.
TEST_F(WorkerChildrenTest, AChildThatDiesInAStreamIsReapedAtOnce) {
    auto state = testing::make_state(root.path());
    SerializedPlan plan = chain_plan({"k"});
    plan.filters = {filter("k", "Killer")};
    ASSERT_FALSE(handle_stream_message(
        StreamMessage{StreamMessage::StreamBegin{"s", "p", 1, Box<SerializedPlan>(std::move(plan))}}, *state));
    auto answer = handle_stream_message(StreamMessage{StreamMessage::ChunkData{"s", 0, vec({1})}}, *state);
    ASSERT_TRUE(answer && answer->is<StreamMessage::StreamComplete>());
    EXPECT_FALSE(answer->as<StreamMessage::StreamComplete>().result.is_success());
    EXPECT_EQ(zombies(), 0u);
    handle_stream_message(StreamMessage{StreamMessage::StreamEnd{"s"}}, *state);
}

// Streams begun and never ended hold their children until they have been
// idle for the expiry time; a stream with a recent frame stays.
TEST_F(WorkerChildrenTest, AbandonedStreamsAreEndedWithTheirChildrenAfterTheIdleTime) {
    auto now = std::make_shared<std::atomic<std::chrono::steady_clock::time_point>>(std::chrono::steady_clock::now());
    auto advance = [now](std::chrono::steady_clock::duration d) { now->store(now->load() + d); };
    auto state = std::make_unique<ServerState>(Worker("w2", Capabilities{}, root.path(), quick_checks()),
                                               root.path() / "work", std::nullopt);
    state->streams.clock = [now] { return now->load(); };
    auto begin = [&](const std::string& id) {
        SerializedPlan plan = chain_plan({"a"});
        plan.filters = {filter("a", "AddOne")};
        return handle_stream_message(
            StreamMessage{StreamMessage::StreamBegin{id, "p", 1, Box<SerializedPlan>(std::move(plan))}}, *state);
    };
    const std::size_t before = own_children().size();
    for (int i = 0; i < 10; ++i) ASSERT_FALSE(begin("s" + std::to_string(i)));
    settle(state->worker);
    EXPECT_EQ(own_children().size(), before + 10 + 1 + kSpares) << "ten streams, the fork server and the spares";

    advance(kStreamMaxIdle - 1s);
    auto kept = handle_stream_message(StreamMessage{StreamMessage::ChunkData{"s0", 0, vec({1})}}, *state);
    ASSERT_TRUE(kept && kept->is<StreamMessage::ChunkResult>());
    EXPECT_EQ(expire_idle_streams(*state), 0u);
    advance(1s);
    EXPECT_EQ(expire_idle_streams(*state), 9u);
    settle(state->worker);
    EXPECT_EQ(own_children().size(), before + 1 + 1 + kSpares)
        << "the stream with a recent frame, the fork server and the spares";
    auto gone_stream = handle_stream_message(StreamMessage{StreamMessage::ChunkData{"s1", 0, vec({1})}}, *state);
    EXPECT_EQ(gone_stream->as<StreamMessage::StreamComplete>().result, PlanResult::failed("unknown stream_id", 0));
    advance(kStreamMaxIdle);
    EXPECT_EQ(expire_idle_streams(*state), 1u);
    settle(state->worker);
    EXPECT_EQ(own_children().size(), before + 1 + kSpares);
}

// The served worker looks for idle streams on its own.
TEST_F(WorkerChildrenTest, ServedWorkerChecksForIdleStreams) {
    test::ServedConfig config;
    config.stream_check_interval = 10ms;
    test::ServedWorker served(config);
    EXPECT_TRUE(test::ServedWorker::eventually([&] { return served.server->stream_checks() >= 3; }));
}

// The first plan forks its child on demand from the fork server it starts;
// the next ones' LOADs go to the spares forked meanwhile, and another spare
// is forked behind each.
TEST_F(WorkerChildrenTest, SpareChildTakesTheNextLoad) {
    auto run = [&] { return inline_output(worker.execute_plan(plan_of({filter("a", "AddOne")}, {"a"}, vec({1})))); };
    EXPECT_EQ(run(), vec({2}));
    settle(worker);
    EXPECT_EQ(worker.children().counts().spares_taken, 0u);
    EXPECT_EQ(worker.children().spares(), kSpares);
    // Back to back, with no wait between: each finds a spare.
    EXPECT_EQ(run(), vec({2}));
    EXPECT_EQ(run(), vec({2}));
    EXPECT_EQ(worker.children().counts().spares_taken, 2u);
    settle(worker);
    EXPECT_EQ(worker.children().counts().started, 1 + kSpares + 2);
    EXPECT_EQ(worker.children().counts().forked, 1 + kSpares + 2) << "every child comes from the fork server";
    EXPECT_EQ(worker.children().spares(), kSpares);
}

TEST_F(WorkerChildrenTest, SpareNotTakenIsEndedAfterItsLifetime) {
    ManualClock clock;
    host::ChildKeeperOptions options = quick_checks();
    options.clock = clock.reader();
    Worker short_lived("w3", Capabilities{}, root.path(), options);
    ASSERT_TRUE(short_lived.execute_plan(plan_of({filter("a", "AddOne")}, {"a"}, vec({1}))).is_success());
    settle(short_lived);
    EXPECT_EQ(short_lived.children().spares(), kSpares);
    clock.advance(host::kSpareLifetime);
    EXPECT_TRUE(test::ServedWorker::eventually([&] { return short_lived.children().spares() == 0; }));
    EXPECT_TRUE(test::ServedWorker::eventually([&] { return own_children().empty(); }));
}

// An interpreter whose first start fails (the fork server's): the plan
// starts its child instead and succeeds, the spares come from a server
// started once more, and no broken server is restarted in a loop.
TEST_F(WorkerChildrenTest, ForkServerThatEndsAtStartIsReplacedByAChildStartedForThePlan) {
    testing::TempRoot fakes;
    const auto count = fakes.path() / "starts";
    testing::write_script(fakes.path() / "python3",
                          "#!/bin/sh\n"
                          "echo x >> '" + count.string() + "'\n"
                          "if [ \"$(wc -l < '" + count.string() + "')\" -eq 1 ]; then exit 3; fi\n"
                          "exec '" + python().string() + "' \"$@\"\n");
    testing::ScopedPath path(fakes.path().string() + ":" + std::getenv("PATH"));
    ManualClock clock;
    host::ChildKeeperOptions options = quick_checks();
    options.clock = clock.reader();
    Worker w("w4", Capabilities{}, root.path(), options);
    auto run = [&] { return w.execute_plan(plan_of({filter("a", "AddOne")}, {"a"}, vec({1}))); };

    EXPECT_EQ(inline_output(run()), vec({2}));
    settle(w);
    EXPECT_EQ(inline_output(run()), vec({2}));
    EXPECT_EQ(inline_output(run()), vec({2}));
    settle(w);
    // The spares expire, so that the end of their last check can be waited for.
    clock.advance(host::kSpareLifetime);
    EXPECT_TRUE(test::ServedWorker::eventually([&] { return w.children().spares() == 0; }));
    // The failed server, the first plan's child started on demand, and the
    // server the spares are forked from.
    EXPECT_EQ(read_file(count), "x\nx\nx\n");
    EXPECT_EQ(w.children().counts().spares_taken, 2u);
    w.children().settle();
}

// An interpreter whose child ends before its first command fails the plan
// naming it, and says how the child ended once, whether the child was found
// gone while its LOAD was written or while its reply was awaited.
TEST_F(WorkerChildrenTest, ChildThatEndsAtStartFailsThePlanSayingHowOnce) {
    struct Case {
        const char* script;
        const char* how;
    };
    for (const Case& c : {Case{"#!/bin/sh\nexit 1\n", "(exit status 1)"},
                          Case{"#!/bin/sh\nkill -9 $$\n", "(killed by signal 9)"}}) {
        SCOPED_TRACE(c.how);
        testing::TempRoot fakes;
        testing::write_script(fakes.path() / "python3", c.script);
        testing::ScopedPath path(fakes.path().string() + ":" + std::getenv("PATH"));
        Worker w("w5", Capabilities{}, root.path(), quick_checks());
        PlanResult r = w.execute_plan(plan_of({filter("a", "AddOne")}, {"a"}, vec({1})));
        ASSERT_FALSE(r.is_success());
        const std::string& text = r.as_failed()->error;
        EXPECT_NE(text.find("ended before its first command"), std::string::npos) << text;
        const auto first = text.find(c.how);
        ASSERT_NE(first, std::string::npos) << text;
        EXPECT_EQ(text.find(c.how, first + 1), std::string::npos) << "said twice: " << text;
        w.children().settle();
    }
}

// A ready spare, or the fork server it came from, killed while idle: the
// next plan is served by a child started in its place, whether the worker
// noticed the death before the plan came or finds it at LOAD; then spares
// are forked again.
TEST_F(WorkerChildrenTest, DeadSpareOrForkServerIsReplacedNotReported) {
    struct Case {
        const char* name;
        bool kill_server;
        bool noticed;  // the worker's checks see the death before the next plan
    };
    for (const Case& c : {Case{"spare, seen by the check", false, true},
                          Case{"spare, found at LOAD", false, false},
                          Case{"fork server, seen by the check", true, true},
                          Case{"fork server, found at LOAD", true, false}}) {
        SCOPED_TRACE(c.name);
        host::ChildKeeperOptions options = quick_checks();
        if (!c.noticed) options.check_interval = std::chrono::hours(1);
        Worker w("w6", Capabilities{}, root.path(), options);
        auto run = [&] { return w.execute_plan(plan_of({filter("a", "AddOne")}, {"a"}, vec({1}))); };
        EXPECT_EQ(inline_output(run()), vec({2}));
        settle(w);
        ASSERT_EQ(w.children().spares(), kSpares);
        const auto servers = children_of(0);
        ASSERT_EQ(servers.size(), 1u) << "the fork server";
        const auto spares = children_of(servers[0]);
        ASSERT_EQ(spares.size(), kSpares) << "the spares";
        std::vector<std::unique_ptr<Watched>> watched;
        for (pid_t spare : spares) watched.push_back(std::make_unique<Watched>(spare));
        if (c.kill_server) {
            ASSERT_EQ(::kill(servers[0], SIGKILL), 0);
        } else {
            for (pid_t spare : spares) ASSERT_EQ(::kill(spare, SIGKILL), 0);
        }
        for (const auto& spare : watched) EXPECT_TRUE(test::ServedWorker::eventually([&] { return spare->ended(); }));
        // A check drops the dead spares (and their dead server).
        if (c.noticed) {
            EXPECT_TRUE(test::ServedWorker::eventually([&] { return w.children().spares() == 0; }));
        }

        EXPECT_EQ(inline_output(run()), vec({2}));
        EXPECT_EQ(inline_output(run()), vec({2}));
        settle(w);
        EXPECT_EQ(w.children().spares(), kSpares) << "spares are started again";
        EXPECT_EQ(zombies(), 0u);
    }
    EXPECT_TRUE(test::ServedWorker::eventually([&] { return own_children().empty(); }));
}

// A child let go of while an announced forward hangs in it (a stream whose
// client went mid-chunk) is ended without waiting for an answer that never
// comes, and nobody else's plan waits for that end.
TEST_F(WorkerChildrenTest, AChildHungInAnAnnouncedForwardHoldsUpNoOtherPlan) {
    const auto mark = root.path() / "hang";
    ::setenv("VORN_TEST_HANG_MARK", mark.c_str(), 1);
    host::ChildKeeper keeper(quick_checks());
    auto hung = keeper.take("python3", {{"h", pickled("Hang"), false}});
    ASSERT_TRUE(hung) << hung.error().message();
    {
        std::lock_guard lock((*hung)->mutex);
        (*hung)->process.forward_ahead("h", vec({1}), Value::empty());
        (*hung)->process.write_announced();
    }
    ASSERT_TRUE(test::ServedWorker::eventually([&] { return !read_file(mark).empty(); }));
    const Watched hung_child((*hung)->process.pid());
    hung = std::unexpected(VornError::other("let go of"));
    for (int i = 0; i < 3; ++i) {
        auto child = keeper.take("python3", {{"a", pickled("AddOne"), false}});
        ASSERT_TRUE(child) << child.error().message();
        std::lock_guard lock((*child)->mutex);
        EXPECT_EQ(*(*child)->process.forward("a", vec({1}), Value::empty()), vec({2}));
    }
    keeper.settle();
    EXPECT_TRUE(hung_child.ended());
    ::unsetenv("VORN_TEST_HANG_MARK");
}

// A fork server stopped (SIGSTOP) while it serves: the forks it no longer
// answers cost the answer limit, not its start-up limit; it is logged and
// replaced, and every plan still runs.
TEST_F(WorkerChildrenTest, AStoppedForkServerIsReplacedWithAWarning) {
    host::ChildKeeperOptions options = quick_checks();
    options.answer_limit = 500ms;
    Worker w("w-stop", Capabilities{}, root.path(), options);
    auto run = [&] { return inline_output(w.execute_plan(plan_of({filter("a", "AddOne")}, {"a"}, vec({1})))); };
    ASSERT_EQ(run(), vec({2}));
    settle(w);
    const auto servers = children_of(0);
    ASSERT_EQ(servers.size(), 1u) << "the fork server";
    const pid_t stopped = servers[0];
    ASSERT_EQ(::kill(stopped, SIGSTOP), 0);
    LogCapture log;
    // The spares go first, then every plan needs a fork.
    for (int i = 0; i < 2 * static_cast<int>(kSpares) + 2; ++i) EXPECT_EQ(run(), vec({2})) << "plan " << i;
    settle(w);
    EXPECT_TRUE(std::ranges::any_of(log.lines(), [](const std::string& line) {
        return line.find("did not answer a fork within 500 ms") != std::string::npos;
    })) << ::testing::PrintToString(log.lines());
    const auto now = children_of(0);
    EXPECT_TRUE(std::ranges::none_of(now, [&](pid_t pid) { return pid == stopped; })) << "the stopped server was let go of";
    EXPECT_TRUE(std::ranges::any_of(now, [&](pid_t pid) { return pid != stopped; })) << "a new server serves";
    EXPECT_EQ(w.children().spares(), kSpares);
}

// A plan whose client has gone ends its child at once: the worker is free
// again although the filter never returns.
TEST_F(WorkerChildrenTest, CancelledPlanEndsItsNeverReturningChild) {
    const auto mark = root.path() / "hang";
    ::setenv("VORN_TEST_HANG_MARK", mark.c_str(), 1);
    Worker w("w5", Capabilities{}, root.path(), quick_checks());
    CancelToken cancel;
    std::unique_ptr<Watched> child;
    std::thread client_gone([&] {
        test::ServedWorker::eventually([&] { return !read_file(mark).empty(); });
        child = std::make_unique<Watched>(std::stoi(read_file(mark)));
        cancel.cancel();
    });
    PlanResult r = w.execute_plan(plan_of({filter("h", "Hang")}, {"h"}, vec({1})), &cancel);
    client_gone.join();
    ASSERT_FALSE(r.is_success());
    ASSERT_TRUE(child);
    EXPECT_TRUE(test::ServedWorker::eventually([&] { return child->ended(); }));
    EXPECT_EQ(inline_output(w.execute_plan(plan_of({filter("a", "AddOne")}, {"a"}, vec({1})))), vec({2}));
    // Cancelled before it starts: no child at all.
    CancelToken early;
    early.cancel();
    EXPECT_FALSE(w.execute_plan(plan_of({filter("a", "AddOne")}, {"a"}, vec({1})), &early).is_success());
    ::unsetenv("VORN_TEST_HANG_MARK");
}

// The same through the session: closing the connection that sent the plan
// frees the worker for the next client's plan.
TEST_F(WorkerChildrenTest, ClosedConnectionEndsThePlansChildAndTheNextPlanRuns) {
    const auto mark = root.path() / "hang-ws";
    ::setenv("VORN_TEST_HANG_MARK", mark.c_str(), 1);
    test::ServedWorker served;
    auto assign = [](SerializedPlan plan) {
        CoordinatorToWorker msg{CoordinatorToWorker::AssignPlan{}};
        std::get<CoordinatorToWorker::AssignPlan>(msg.v).plan = std::move(plan);
        return msg.serialize();
    };
    std::unique_ptr<Watched> child;
    {
        test::WsPeer first(served.port());
        first.send_text(assign(plan_of({filter("h", "Hang")}, {"h"}, vec({1}), "hangs")));
        ASSERT_TRUE(test::ServedWorker::eventually([&] { return !read_file(mark).empty(); }));
        child = std::make_unique<Watched>(std::stoi(read_file(mark)));
        first.close();
    }
    EXPECT_TRUE(test::ServedWorker::eventually([&] { return child->ended(); }));
    test::WsPeer second(served.port());
    second.send_text(assign(plan_of({filter("a", "AddOne")}, {"a"}, vec({1}), "next")));
    auto reply = WorkerToCoordinator::deserialize(second.read_text());
    ASSERT_TRUE(reply && reply->is<WorkerToCoordinator::PlanResult>());
    EXPECT_EQ(inline_output(reply->as<WorkerToCoordinator::PlanResult>().result), vec({2}));
    ::unsetenv("VORN_TEST_HANG_MARK");
}

}  // namespace
}  // namespace vorn::server
