// What an accepted plan or stream message holds until its work starts (its
// message, its input's hold, its room in the memory budget) is let go of at
// once by a session whose connection ends first, and taken whole by its work
// when that starts first; a chunk or an end let go of unrun ends its stream.
// Frames are made as the session makes them (frame_actions), without sockets.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "host/log_capture.hpp"
#include "server_test_support.hpp"
#include "vorn/core/value_json.hpp"
#include "vorn/protocol/coordinator_to_worker.hpp"
#include "vorn/protocol/worker_to_coordinator.hpp"
#include "vorn/server/accepted_work.hpp"
#include "vorn/server/frame_actions.hpp"
#include "vorn/server/stream_service.hpp"
#include "vorn/wire/debug_text.hpp"

namespace vorn::server {
namespace {

using testing::adder;
using testing::chain_plan;
using testing::vec;

std::string packed(const StreamMessage& m) {
    const auto bytes = m.to_msgpack();
    return std::string(bytes.begin(), bytes.end());
}

class AcceptedWorkTest : public ::testing::Test {
protected:
    AcceptedWorkTest() {
        state->worker.library().register_filter("a", adder(1));
        const Value value = vec({1, 2, 3});
        std::string text = value_to_json_text(value);
        const CacheKey key = CacheKey::hash_data(text);
        input = state->uploads.store(*state->local_store, key, std::move(text), value).value();
        // The upload's own wait for its plan has ended: only plans hold it now.
        (void)state->uploads.hold(*state->local_store, input);
    }
    std::size_t holders() { return state->uploads.holds_on(*state->local_store, input).holders; }
    SerializedPlan plan_on_input(std::string id) {
        SerializedPlan plan = chain_plan({"a"}, std::move(id));
        plan.input = InputSource::reference(input);
        return plan;
    }
    // What the session keeps for the frame's decoded form.
    MemoryBudget::Reservation room(std::uint64_t bytes) {
        MemoryBudget::Reservation r = budget->open();
        EXPECT_TRUE(r.grow(bytes));
        return r;
    }

    testing::TempRoot root;
    std::shared_ptr<ServerState> state = testing::make_state(root.path());
    std::shared_ptr<MemoryBudget> budget = MemoryBudget::make(1'000'000);
    DataRef input = DataRef::inline_value(Value::empty());
    host::test::LogCapture log;
};

// Queued work whose connection ends before it starts lets go of everything
// at once, says so, and finds nothing when its turn comes: no answer, no
// stream begun or run.
TEST_F(AcceptedWorkTest, LetGoOfBeforeItsStartItGivesBackEverythingAtOnce) {
    ASSERT_FALSE(handle_stream_message(
        StreamMessage{StreamMessage::StreamBegin{"open", "open", std::nullopt, Box<SerializedPlan>(chain_plan({"a"}))}},
        *state));
    struct Case {
        const char* name;
        std::string frame;
        bool binary;
        std::size_t holders;  // of the input while it waits
        std::string dropped;
        std::size_t streams_after;
    };
    const std::vector<Case> cases = {
        {"a plan", CoordinatorToWorker{CoordinatorToWorker::AssignPlan{plan_on_input("p")}}.serialize(), false, 1,
         "Plan p dropped: its connection closed before it started", 1},
        {"a stream start",
         packed(StreamMessage{
             StreamMessage::StreamBegin{"s", "s", std::nullopt, Box<SerializedPlan>(plan_on_input("s"))}}),
         true, 1, "Stream s's start dropped: its connection closed before it started", 1},
        // Its stream ends with it: the chunk may be in its child already.
        {"a chunk", packed(StreamMessage{StreamMessage::ChunkData{"open", 4, vec({1})}}), true, 0,
         "Stream open's chunk 4 dropped: its connection closed before it started", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameAction action = c.binary ? binary_frame_action(state, c.frame) : text_frame_action(state, c.frame);
        const std::shared_ptr<AcceptedWork> accepted = action.accepted;
        ASSERT_TRUE(accepted);
        accepted->keep_room(room(10'000));
        EXPECT_EQ(holders(), c.holders);
        EXPECT_EQ(budget->in_use(), 10'000U);

        EXPECT_TRUE(accepted->let_go());
        EXPECT_EQ(holders(), 0U);
        EXPECT_EQ(budget->in_use(), 0U);
        EXPECT_TRUE(log.has(wire::LogLevel::Info, c.dropped)) << ::testing::PrintToString(log.lines());
        EXPECT_EQ(state->streams.size(), c.streams_after);
        EXPECT_FALSE(accepted->let_go());
        EXPECT_FALSE(accepted->look([](AcceptedWork::Message&) { ADD_FAILURE() << "looked at a message let go of"; }));
        // A room kept after the end is given back at once.
        accepted->keep_room(room(5'000));
        EXPECT_EQ(budget->in_use(), 0U);

        // Its turn comes: nothing runs and nothing answers.
        EXPECT_TRUE(action.blocking(std::make_shared<CancelToken>()).empty());
        EXPECT_EQ(state->streams.size(), c.streams_after);
    }
    EXPECT_TRUE(log.has(wire::LogLevel::Info, "Stream open ended: its client has gone"));
}

// A chunk let go of ends its own stream only: one its connection sent frames
// for, never one that another connection began under the same id. The id,
// a peer's text, is logged escaped.
TEST_F(AcceptedWorkTest, AChunkLetGoOfEndsItsOwnStreamOnly) {
    const StreamTable::ConnectionId gone = state->streams.open_connection();
    const StreamTable::ConnectionId other = state->streams.open_connection();
    struct Case {
        const char* name;
        std::string id;
        StreamTable::ConnectionId begun_by;
        bool ends;
    };
    const std::vector<Case> cases = {
        {"its own", "mine", gone, true},
        {"another connection's under its id", "theirs", other, false},
        {"its own, with a terminal's control sequence in its id", "\x1b[2J\x07", gone, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(handle_stream_message(StreamMessage{StreamMessage::StreamBegin{c.id, c.id, std::nullopt,
                                                                                   Box<SerializedPlan>(chain_plan({"a"}))}},
                                           *state, StreamSender{c.begun_by}));
        FrameAction action =
            binary_frame_action(state, packed(StreamMessage{StreamMessage::ChunkData{c.id, 1, vec({1})}}), gone);
        ASSERT_TRUE(action.accepted);
        EXPECT_TRUE(action.accepted->let_go());
        EXPECT_EQ(state->streams.contains(c.id), !c.ends);
        EXPECT_EQ(log.has(wire::LogLevel::Info, "Stream " + wire::log_text(c.id) + " ended: its client has gone"), c.ends)
            << ::testing::PrintToString(log.lines());
    }
    for (const std::string& line : log.lines()) EXPECT_EQ(line.find_first_of("\x1b\x07"), std::string::npos) << line;
}

// Work that has started owns what it took: a connection that ends then lets
// go of nothing under it (the work is cancelled instead), and what it holds
// goes as the work is done with it.
TEST_F(AcceptedWorkTest, WorkThatHasStartedKeepsWhatItTook) {
    bool ended = false;
    AcceptedWork accepted(plan_on_input("p"), state->worker.hold_input(plan_on_input("p")), [&] { ended = true; });
    accepted.keep_room(room(10'000));
    bool looked = false;
    EXPECT_TRUE(accepted.look([&](AcceptedWork::Message& m) { looked = std::holds_alternative<SerializedPlan>(m); }));
    EXPECT_TRUE(looked);

    std::optional<AcceptedWork::Held> held = accepted.start();
    ASSERT_TRUE(held);
    EXPECT_EQ(std::get<SerializedPlan>(held->message).plan_id, "p");
    EXPECT_FALSE(accepted.let_go());
    EXPECT_FALSE(ended);
    EXPECT_EQ(holders(), 1U);
    EXPECT_EQ(budget->in_use(), 10'000U);
    EXPECT_FALSE(accepted.start());
    held.reset();
    EXPECT_EQ(holders(), 0U);
    EXPECT_EQ(budget->in_use(), 0U);
    EXPECT_TRUE(log.lines().empty()) << ::testing::PrintToString(log.lines());
}

// A plan whose work starts first runs as ever and answers.
TEST_F(AcceptedWorkTest, APlanWhoseWorkStartsFirstRunsAndAnswers) {
    FrameAction action =
        text_frame_action(state, CoordinatorToWorker{CoordinatorToWorker::AssignPlan{plan_on_input("p")}}.serialize());
    ASSERT_TRUE(action.accepted && action.holds_worker);
    const std::vector<Reply> replies = action.blocking(std::make_shared<CancelToken>());
    ASSERT_EQ(replies.size(), 1U);
    const auto answer = WorkerToCoordinator::deserialize(replies[0].payload);
    ASSERT_TRUE(answer && answer->is<WorkerToCoordinator::PlanResult>()) << replies[0].payload;
    EXPECT_TRUE(answer->as<WorkerToCoordinator::PlanResult>().result.is_success()) << replies[0].payload;
    EXPECT_FALSE(action.accepted->let_go());
    EXPECT_EQ(holders(), 0U);
}

}  // namespace
}  // namespace vorn::server
