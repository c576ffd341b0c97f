// A served worker under the faults of its clients and filters: a streamed
// filter that never returns holds up no other client's stream or plan; a
// closed connection ends the stream whose chunk it was waiting for, and a
// stream left without connections ends after its grace, each with its child;
// a stream may go on over another connection; stopping the server (or a
// Shutdown message) ends hung plans and streams and answers their clients.
// A client that goes while its frames wait behind a running chunk (the
// session has paused reading) frees its stream's child all the same.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <sys/socket.h>

#include <fstream>
#include <future>
#include <map>
#include <sstream>

#include "python_support.hpp"
#include "server_fixture.hpp"
#include "server_test_support.hpp"
#include "test_peer.hpp"
#include "vorn/protocol/coordinator_to_worker.hpp"
#include "vorn/protocol/stream_message.hpp"
#include "vorn/protocol/worker_to_coordinator.hpp"
#include "vorn/server/cancel_token.hpp"

namespace vorn::server {
namespace {

using namespace std::chrono_literals;
using test::ServedWorker;
using test::WsPeer;
using testing::chain_plan;
using testing::vec;

std::vector<pid_t> pids_in(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::vector<pid_t> pids;
    for (pid_t pid; in >> pid;) pids.push_back(pid);
    return pids;
}

// Gone, or a zombie waiting for its reaper.
bool gone(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::stringstream s;
    s << in.rdbuf();
    const std::string stat = s.str();
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

void send(WsPeer& peer, const StreamMessage& m) { peer.send_binary(m.to_msgpack()); }

void begin(WsPeer& peer, const std::string& id, std::vector<SerializedFilter> filters) {
    std::vector<std::string> ids;
    for (const auto& f : filters) ids.push_back(f.node_id);
    SerializedPlan plan = chain_plan(ids, id);
    plan.filters = std::move(filters);
    send(peer, StreamMessage{StreamMessage::StreamBegin{id, id, std::nullopt, Box<SerializedPlan>(std::move(plan))}});
}

void chunk(WsPeer& peer, const std::string& id, std::uint64_t index, Value v) {
    send(peer, StreamMessage{StreamMessage::ChunkData{id, index, std::move(v)}});
}

std::optional<StreamMessage> read_stream(WsPeer& peer, std::chrono::milliseconds limit = test::kWait) {
    auto frame = peer.read(limit);
    if (!frame || !frame->binary) return std::nullopt;
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(frame->data.data()), frame->data.size());
    auto m = StreamMessage::deserialize(bytes);
    if (!m) return std::nullopt;
    return std::move(*m);
}

Value chunk_output(const std::optional<StreamMessage>& m) {
    EXPECT_TRUE(m && m->is<StreamMessage::ChunkResult>());
    if (!m || !m->is<StreamMessage::ChunkResult>()) return Value::empty();
    return m->as<StreamMessage::ChunkResult>().value;
}

// The error of a failed StreamComplete ("" for any other answer).
std::string stream_failure(const std::optional<StreamMessage>& m) {
    if (!m || !m->is<StreamMessage::StreamComplete>()) return "";
    const auto* f = m->as<StreamMessage::StreamComplete>().result.as_failed();
    return f ? f->error : "";
}

std::string assign(SerializedPlan plan) {
    CoordinatorToWorker msg{CoordinatorToWorker::AssignPlan{}};
    std::get<CoordinatorToWorker::AssignPlan>(msg.v).plan = std::move(plan);
    return msg.serialize();
}

SerializedPlan plan_of(SerializedFilter f, Value input, std::string plan_id) {
    SerializedPlan plan = chain_plan({f.node_id}, std::move(plan_id));
    plan.filters = {std::move(f)};
    plan.input = InputSource::inline_value(std::move(input));
    return plan;
}

PlanResult plan_result(const std::string& text) {
    auto reply = WorkerToCoordinator::deserialize(text);
    if (!reply || !reply->is<WorkerToCoordinator::PlanResult>()) return PlanResult::failed("no plan result: " + text, 0);
    return reply->as<WorkerToCoordinator::PlanResult>().result;
}

// The worker's TCP sockets on `port` as /proc/net/tcp lists them: their
// state (8: CLOSE-WAIT, the peer has closed and the worker has not) and the
// bytes received but not read yet, by the peer's port. The listening socket
// is left out.
struct WorkerSocket {
    int state = 0;
    std::size_t unread = 0;
};
std::map<std::uint16_t, WorkerSocket> worker_sockets(std::uint16_t port) {
    std::map<std::uint16_t, WorkerSocket> out;
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        const auto local_port = std::stoul(local.substr(local.find(':') + 1), nullptr, 16);
        const auto remote_port = std::stoul(remote.substr(remote.find(':') + 1), nullptr, 16);
        if (local_port != port || remote_port == 0) continue;
        out[static_cast<std::uint16_t>(remote_port)] =
            WorkerSocket{std::stoi(state, nullptr, 16), std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16)};
    }
    return out;
}

constexpr int kCloseWait = 8;

std::size_t close_waits(std::uint16_t port) {
    std::size_t n = 0;
    for (const auto& [peer, s] : worker_sockets(port)) n += s.state == kCloseWait ? 1 : 0;
    return n;
}

// The worker has paused reading `peer`'s connection for a while: its unasked
// pongs (two bytes each, sent only then) lie unread on `peer`'s side.
// (Its own socket tells nothing: the WebSocket layer reads ahead.)
bool ponged(std::uint16_t port, WsPeer& peer, std::size_t pongs = 1) {
    const auto ours = worker_sockets(peer.socket().local_endpoint().port());
    const auto it = ours.find(port);
    return it != ours.end() && it->second.unread >= 2 * pongs;
}

// How a client goes: killed (the kernel resets a connection whose answers
// lie unread) or interrupted (Ctrl-C: the client closes its socket).
enum class Leaving { Killed, Interrupted };

void leave(WsPeer& peer, Leaving how) {
    if (how == Leaving::Killed) {
        const ::linger reset{1, 0};
        ::setsockopt(peer.socket().native_handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    boost::system::error_code ignored;
    peer.socket().close(ignored);
}

class StreamFaultsTest : public testing::PythonWorkerTest {
protected:
    // A worker whose sessions, once paused, say so often (see ponged).
    static ServedWorker::Config paused_heartbeat() {
        ServedWorker::Config config;
        config.limits.busy_heartbeat = 100ms;
        config.stream_orphan_grace = test::kNeverInATest;
        return config;
    }

    void SetUp() override {
        PythonWorkerTest::SetUp();
        ::setenv("VORN_TEST_HANG_MARK", mark.c_str(), 1);
        ::setenv("VORN_TEST_RELEASE", release.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("VORN_TEST_HANG_MARK");
        ::unsetenv("VORN_TEST_RELEASE");
    }

    // Waits until `n` hung filters have written their pids.
    std::vector<pid_t> hung(std::size_t n) {
        EXPECT_TRUE(ServedWorker::eventually([&] { return pids_in(mark).size() >= n; }));
        return pids_in(mark);
    }

    // Begins stream `id` through a Hang filter on `peer`, its chunk 0 hung
    // (the `n`th hung child, whose pid this returns), then sends `queued`
    // as the next chunks and the end.
    pid_t hang_with_frames_queued(WsPeer& peer, const std::string& id, std::size_t n, const std::vector<Value>& queued) {
        begin(peer, id, {filter("h", "Hang")});
        chunk(peer, id, 0, vec({0}));
        const pid_t child = hung(n).at(n - 1);
        for (std::size_t i = 0; i < queued.size(); ++i) chunk(peer, id, i + 1, queued[i]);
        send(peer, StreamMessage{StreamMessage::StreamEnd{id}});
        return child;
    }

    testing::TempRoot root;
    std::filesystem::path mark = root.path() / "hang";
    std::filesystem::path release = root.path() / "release";
};

// Before each stream had its own lock, a chunk held the table's lock for its
// whole run: a stream start waited for it while holding the worker, and with
// it every plan. Hung chunks take no thread of the blocking pool either (of
// one thread here).
TEST_F(StreamFaultsTest, AHungStreamHoldsUpNoOtherClientsStreamOrPlanAndEndsWithItsConnection) {
    ServedWorker w({.blocking_threads = 1, .stream_orphan_grace = test::kNeverInATest});
    std::optional<WsPeer> stuck(std::in_place, w.port());
    begin(*stuck, "stuck", {filter("h", "Hang")});
    chunk(*stuck, "stuck", 0, vec({1}));
    const pid_t child = hung(1).at(0);

    WsPeer streaming(w.port());
    begin(streaming, "quick", {filter("a", "AddOne")});
    for (std::uint64_t i = 0; i < 3; ++i) {
        chunk(streaming, "quick", i, vec({double(i)}));
        EXPECT_EQ(chunk_output(read_stream(streaming)), vec({double(i) + 1}));
    }
    send(streaming, StreamMessage{StreamMessage::StreamEnd{"quick"}});
    auto done = read_stream(streaming);
    ASSERT_TRUE(done && done->is<StreamMessage::StreamComplete>());
    EXPECT_TRUE(done->as<StreamMessage::StreamComplete>().result.is_success());

    WsPeer fitting(w.port());
    fitting.send_text(assign(plan_of(filter("a", "AddOne"), vec({1}), "plan")));
    EXPECT_TRUE(plan_result(fitting.read_text()).is_success());

    // The stuck client goes (Ctrl-C, say): its chunk's answer has nowhere to
    // go, so its stream ends and its child is killed.
    const testing::LogCapture log;
    const auto closed = std::chrono::steady_clock::now();
    stuck.reset();
    EXPECT_TRUE(ServedWorker::eventually([&] { return gone(child); }));
    std::cout << "[ figure ] hung stream's child gone "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - closed).count()
              << " ms after its client closed\n";
    WsPeer later(w.port());
    chunk(later, "stuck", 1, vec({1}));
    EXPECT_EQ(stream_failure(read_stream(later)), kUnknownStreamId);
    EXPECT_EQ(w.state().streams.size(), 0u);
    // Said after the child is killed, which the wait above saw.
    EXPECT_TRUE(log.wait_for(wire::LogLevel::Info, "Stream stuck ended: its client has gone"))
        << ::testing::PrintToString(log.lines());
}

// A client that leaves between chunks (its stream idle): the stream waits
// for a continuation for its grace, then ends with its child.
TEST_F(StreamFaultsTest, AnIdleStreamWithoutConnectionsEndsWithItsChildAfterItsGrace) {
    ServedWorker w({.stream_check_interval = 20ms, .stream_orphan_grace = 300ms});
    pid_t child = 0;
    {
        WsPeer peer(w.port());
        begin(peer, "s", {filter("p", "Pid")});
        chunk(peer, "s", 0, vec({0}));
        const Value out = chunk_output(read_stream(peer));
        ASSERT_TRUE(out.is_tensor());
        child = static_cast<pid_t>(out.as_tensor().values.at(0));
        peer.close();
    }
    EXPECT_TRUE(ServedWorker::eventually([&] { return gone(child); }));
    EXPECT_EQ(w.state().streams.size(), 0u);
}

// What one connection began another continues and ends (a client that
// reconnects), with the same child.
TEST_F(StreamFaultsTest, AStreamGoesOnOverASecondConnection) {
    ServedWorker w;
    Value first;
    {
        WsPeer peer(w.port());
        begin(peer, "s", {filter("p", "Pid")});
        chunk(peer, "s", 0, vec({0}));
        first = chunk_output(read_stream(peer));
        peer.close();
    }
    WsPeer again(w.port());
    chunk(again, "s", 1, vec({0}));
    EXPECT_EQ(chunk_output(read_stream(again)), first);
    send(again, StreamMessage{StreamMessage::StreamEnd{"s"}});
    auto done = read_stream(again);
    ASSERT_TRUE(done && done->is<StreamMessage::StreamComplete>());
    EXPECT_TRUE(done->as<StreamMessage::StreamComplete>().result.is_success());
}

// Stopping ends a hung plan and a hung stream: their clients are answered,
// their children are gone, and stop() returns.
TEST_F(StreamFaultsTest, StopEndsHungWorkAndAnswersItsClients) {
    ServedWorker w;
    // The stream first: a stream start waits for a running plan.
    WsPeer streaming(w.port());
    begin(streaming, "s", {filter("h", "Hang")});
    chunk(streaming, "s", 0, vec({1}));
    hung(1);
    WsPeer planning(w.port());
    planning.send_text(assign(plan_of(filter("h", "Hang"), vec({1}), "hangs")));
    const auto children = hung(2);

    auto plan_answer = std::async(std::launch::async, [&] { return planning.read_text(); });
    auto stream_answer = std::async(std::launch::async, [&] { return read_stream(streaming); });
    const auto start = std::chrono::steady_clock::now();
    auto stopping = std::async(std::launch::async, [&] { w.server->stop(); });
    ASSERT_EQ(stopping.wait_for(test_support::kHangDeadline), std::future_status::ready) << "stop() waits for the hung work";
    std::cout << "[ figure ] stop() during a hung plan and stream took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()
              << " ms\n";
    const PlanResult plan = plan_result(plan_answer.get());
    ASSERT_NE(plan.as_failed(), nullptr) << plan.debug();
    EXPECT_EQ(plan.as_failed()->error, kWorkerShuttingDown);
    EXPECT_EQ(stream_failure(stream_answer.get()), kWorkerShuttingDown);
    for (pid_t pid : children) EXPECT_TRUE(ServedWorker::eventually([&] { return gone(pid); })) << pid;
}

// A Shutdown message from another client does the same before the process
// would end.
TEST_F(StreamFaultsTest, ShutdownEndsAHungPlanAndAnswersItsClientFirst) {
    ServedWorker w;
    WsPeer planning(w.port());
    planning.send_text(assign(plan_of(filter("h", "Hang"), vec({1}), "hangs")));
    const pid_t child = hung(1).at(0);
    WsPeer admin(w.port());
    admin.send_text(R"({"type":"Shutdown","reason":"done"})");
    EXPECT_EQ(admin.read_text(), kShutdownAckAnswer);
    const PlanResult plan = plan_result(planning.read_text());
    ASSERT_NE(plan.as_failed(), nullptr) << plan.debug();
    EXPECT_EQ(plan.as_failed()->error, kWorkerShuttingDown);
    EXPECT_TRUE(ServedWorker::eventually([&] { return *w.shutdowns == 1; }));
    EXPECT_TRUE(ServedWorker::eventually([&] { return gone(child); }));
    // Work that comes after is refused the same way.
    WsPeer late(w.port());
    late.send_text(assign(plan_of(filter("a", "AddOne"), vec({1}), "late")));
    EXPECT_EQ(plan_result(late.read_text()), PlanResult::failed(std::string(kWorkerShuttingDown), 0));
}

// A client that goes while its frames wait behind a hung chunk, more of
// them than the session reads ahead (nine chunks and the end, or 16 MiB in
// one chunk), so that it reads no further: the worker sees the connection
// end all the same, drops the frames, ends the stream with its child and
// closes its socket (none left half-closed).
TEST_F(StreamFaultsTest, AClientThatGoesWithFramesQueuedFreesItsChildAndItsSocket) {
    ServedWorker w(paused_heartbeat());
    const std::vector<Value> nine(9, vec({1}));
    const std::vector<Value> large{Value::tensor(std::vector<double>(std::size_t{20} << 17, 1.0), {std::size_t{20} << 17})};
    struct Case {
        const char* name;
        const std::vector<Value>& queued;
        Leaving how;
    };
    const Case cases[] = {
        {"nine chunks, killed", nine, Leaving::Killed},
        {"nine chunks, interrupted", nine, Leaving::Interrupted},
        {"one 20 MiB chunk, killed", large, Leaving::Killed},
        {"one 20 MiB chunk, interrupted", large, Leaving::Interrupted},
    };
    std::size_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WsPeer peer(w.port());
        const pid_t child = hang_with_frames_queued(peer, c.name, ++n, c.queued);
        ASSERT_TRUE(ServedWorker::eventually([&] { return ponged(w.port(), peer); }));
        const auto left = std::chrono::steady_clock::now();
        leave(peer, c.how);
        EXPECT_TRUE(ServedWorker::eventually([&] { return gone(child); }));
        std::cout << "[ figure ] " << c.name << ": child gone "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - left).count()
                  << " ms after its client went\n";
        EXPECT_TRUE(ServedWorker::eventually([&] { return close_waits(w.port()) == 0; }));
        EXPECT_TRUE(ServedWorker::eventually([&] { return w.state().streams.size() == 0; }));
        // A frame read before the client went may still be in its decode
        // (20 MiB take a while under a sanitizer), holding its session: the
        // worker is stopped only once none is left, so that nothing of this
        // case outlives the test.
        EXPECT_TRUE(ServedWorker::eventually([&] { return w.server->open_connections() == 0; }));
    }
}

// Sixty-four such clients (the cap of open streams), sixteen at a time:
// none keeps its stream, so a stream begun after them runs.
TEST_F(StreamFaultsTest, AfterSixtyFourClientsGoneWithFramesQueuedANewStreamRuns) {
    ServedWorker w(paused_heartbeat());
    const std::vector<Value> nine(9, vec({1}));
    constexpr std::size_t kAtOnce = 16;
    std::size_t n = 0;
    for (std::size_t round = 0; round < kMaxOpenStreams / kAtOnce; ++round) {
        std::vector<std::unique_ptr<WsPeer>> peers;
        std::vector<pid_t> children;
        for (std::size_t i = 0; i < kAtOnce; ++i) {
            peers.push_back(std::make_unique<WsPeer>(w.port()));
            children.push_back(hang_with_frames_queued(*peers.back(), "s" + std::to_string(n), n + 1, nine));
            ++n;
        }
        for (std::size_t i = 0; i < kAtOnce; ++i) {
            ASSERT_TRUE(ServedWorker::eventually([&] { return ponged(w.port(), *peers[i]); }));
            leave(*peers[i], i % 2 ? Leaving::Killed : Leaving::Interrupted);
        }
        for (pid_t child : children) EXPECT_TRUE(ServedWorker::eventually([&] { return gone(child); })) << child;
    }
    EXPECT_TRUE(ServedWorker::eventually([&] { return close_waits(w.port()) == 0; }));
    WsPeer peer(w.port());
    begin(peer, "after", {filter("a", "AddOne")});
    chunk(peer, "after", 0, vec({1}));
    EXPECT_EQ(chunk_output(read_stream(peer)), vec({2}));
}

// A live client whose chunk runs long while nine more and the end wait (the
// session has paused reading, and says so with its pongs) loses nothing:
// every chunk is answered in order, and the stream completes.
TEST_F(StreamFaultsTest, ALiveClientWithFramesQueuedBehindALongChunkLosesNothing) {
    ServedWorker w(paused_heartbeat());
    WsPeer peer(w.port());
    begin(peer, "s", {filter("h", "HoldFirst")});
    for (std::uint64_t i = 0; i < 10; ++i) chunk(peer, "s", i, vec({double(i)}));
    send(peer, StreamMessage{StreamMessage::StreamEnd{"s"}});
    hung(1);
    // Ten pongs: the session has watched its paused connection for a second.
    ASSERT_TRUE(ServedWorker::eventually([&] { return ponged(w.port(), peer, 10); }));
    std::ofstream(release).close();
    for (std::uint64_t i = 0; i < 10; ++i) {
        auto answer = read_stream(peer);
        ASSERT_TRUE(answer && answer->is<StreamMessage::ChunkResult>()) << i;
        EXPECT_EQ(answer->as<StreamMessage::ChunkResult>().chunk_index, i);
        EXPECT_EQ(answer->as<StreamMessage::ChunkResult>().value, vec({double(i) + 1}));
    }
    auto done = read_stream(peer);
    ASSERT_TRUE(done && done->is<StreamMessage::StreamComplete>());
    EXPECT_TRUE(done->as<StreamMessage::StreamComplete>().result.is_success());
}

// Once the worker stops, a stream's chunk and end are answered that it
// stops, not that their stream is unknown (stopping took it out of the table).
TEST_F(StreamFaultsTest, ChunksAndEndsAfterAStopAreAnsweredShuttingDown) {
    ServedWorker w;
    WsPeer peer(w.port());
    begin(peer, "s", {filter("a", "AddOne")});
    chunk(peer, "s", 0, vec({1}));
    EXPECT_EQ(chunk_output(read_stream(peer)), vec({2}));
    WsPeer admin(w.port());
    admin.send_text(R"({"type":"Shutdown","reason":"done"})");
    EXPECT_EQ(admin.read_text(), kShutdownAckAnswer);
    ASSERT_TRUE(ServedWorker::eventually([&] { return *w.shutdowns == 1; }));
    chunk(peer, "s", 1, vec({1}));
    EXPECT_EQ(stream_failure(read_stream(peer)), kWorkerShuttingDown);
    send(peer, StreamMessage{StreamMessage::StreamEnd{"s"}});
    EXPECT_EQ(stream_failure(read_stream(peer)), kWorkerShuttingDown);
}

}  // namespace
}  // namespace vorn::server
