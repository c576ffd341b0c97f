// The worker under hostile and heavy use: bodies capped from the request head,
// deadlines for heads and idle connections, a connection cap that peers
// without the token cannot fill, bounded uploads, waiting plans
// that hold no pool thread, plans of departed clients dropped, and large
// messages sent in bounded frames.
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "common/hang_deadline.hpp"
#include "host/log_capture.hpp"
#include "raw_ws_peer.hpp"
#include "server_fixture.hpp"
#include "server_test_support.hpp"
#include "test_peer.hpp"
#include "vorn/core/value_json.hpp"
#include "vorn/protocol/coordinator_to_worker.hpp"
#include "vorn/protocol/message_limits.hpp"
#include "vorn/protocol/stream_message.hpp"
#include "vorn/protocol/worker_to_coordinator.hpp"
#include "vorn/server/frame_actions.hpp"

namespace vorn::server::test {
namespace {

using namespace std::chrono_literals;

// A plain TCP connection to the worker whose every wait is bounded.
class RawConnection {
public:
    explicit RawConnection(std::uint16_t port) : stream_(ioc_) {
        stream_.expires_after(kWait);
        stream_.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    }

    // False once the worker has closed the connection.
    bool send(std::string_view bytes) {
        beast::error_code ec;
        stream_.expires_after(kWait);
        net::write(stream_, net::buffer(bytes.data(), bytes.size()), ec);
        return !ec;
    }

    // The answer to what was sent, if one comes in time.
    std::optional<http::response<http::string_body>> answer() {
        beast::error_code ec;
        http::response<http::string_body> res;
        stream_.expires_after(kWait);
        http::read(stream_, buffer_, res, ec);
        if (ec) return std::nullopt;
        return res;
    }

    // Whether the worker ends the connection (end of stream or reset) within
    // the wait; data it sends first is skipped.
    bool closed_by_worker() {
        std::array<char, 4096> scratch{};
        stream_.expires_after(kWait);
        for (;;) {
            beast::error_code ec;
            stream_.read_some(net::buffer(scratch), ec);
            if (ec == beast::error::timeout) return false;
            if (ec) return true;
        }
    }

    // Whether the worker has ended the connection by now, waiting for
    // nothing; what it sent first is read and dropped.
    bool closed_now() {
        std::array<char, 4096> scratch{};
        for (;;) {
            const ssize_t n = ::recv(stream_.socket().native_handle(), scratch.data(), scratch.size(), MSG_DONTWAIT);
            if (n > 0) continue;
            if (n == 0) return true;
            if (errno == EINTR) continue;
            return errno != EAGAIN && errno != EWOULDBLOCK;
        }
    }

    // Sends filler until a write fails (the worker closed) or `limit` bytes went out.
    bool refuses_more_than(std::size_t limit) {
        const std::string chunk(64 * 1024, 'x');
        for (std::size_t sent = 0; sent < limit; sent += chunk.size()) {
            if (!send(chunk)) return true;
        }
        return false;
    }

private:
    net::io_context ioc_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
};

constexpr std::string_view kUpgradeHeaders =
    "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

// 300 MB announced by every head: none of it may be buffered.
constexpr std::string_view kHugeLength = "Content-Length: 314572800\r\n";

std::string chunked_piece(std::size_t n) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    return size + std::string(n, 'y') + "\r\n";
}

// Every route but an authorized "/upload" decides from the head, and at most
// a small body is read: a huge body is answered 413 (or 401 for a wrong
// token) before it has been sent, the connection closes, and the peer cannot
// push more than the bounded drain into the worker.
TEST(ConnectionLimits, LargeBodiesAreRefusedFromTheHeadOnEveryRoute) {
    struct Case {
        std::string head;
        unsigned status;
        bool chunked = false;
    };
    const std::vector<Case> cases = {
        {"POST /nonexistent HTTP/1.1\r\n", 413},
        {"POST /health HTTP/1.1\r\n", 413},
        {"GET /health HTTP/1.1\r\n", 413},
        {"GET /info HTTP/1.1\r\n", 413},
        {"GET /download?ref=x&token=wrong HTTP/1.1\r\n", 401},
        {"GET /download?ref=x&token=secret HTTP/1.1\r\n", 413},
        {"GET /ws?token=wrong HTTP/1.1\r\n" + std::string(kUpgradeHeaders), 401},
        {"GET /ws?token=secret HTTP/1.1\r\n" + std::string(kUpgradeHeaders), 413},
        {"POST /upload?token=wrong HTTP/1.1\r\n", 401},
        {"POST /upload HTTP/1.1\r\n", 401},
        // No length announced: the body is read up to the bound, then refused.
        {"POST /nonexistent HTTP/1.1\r\nTransfer-Encoding: chunked\r\n", 413, true},
        {"GET /info HTTP/1.1\r\nTransfer-Encoding: chunked\r\n", 413, true},
    };
    ServedWorker w({.token = "secret"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        RawConnection conn(w.port());
        std::string request = c.head + "Host: x\r\n" + (c.chunked ? "" : std::string(kHugeLength)) + "\r\n";
        // Somewhat more than the small-body bound, which sits in socket buffers.
        request += c.chunked ? chunked_piece(100 * 1024) : std::string(100 * 1024, 'y');
        ASSERT_TRUE(conn.send(request));
        auto res = conn.answer();
        ASSERT_TRUE(res) << "no answer before the whole body";
        EXPECT_EQ(res->result_int(), c.status);
        EXPECT_FALSE(res->keep_alive());
        EXPECT_TRUE(conn.refuses_more_than(std::size_t{64} << 20));
    }
    EXPECT_EQ(w.stored_files(), 0U);
    EXPECT_TRUE(ServedWorker::eventually([&] { return w.server->open_connections() == 0; }));
}

TEST(ConnectionLimits, SmallBodiesAreStillRead) {
    ServedWorker w;
    // Up to the bound: read and answered as before, keeping the connection.
    const auto at_bound = http_request(w.port(), http::verb::post, "/nonexistent", std::string(kSmallBodyLimit, 'z'));
    EXPECT_EQ(at_bound.status, 404U);
    EXPECT_TRUE(at_bound.keep_alive);
    EXPECT_EQ(http_request(w.port(), http::verb::get, "/health", std::string(1000, 'z')).status, 200U);
}

// Short deadlines that still leave a loaded machine a second to send a head
// it has ready, or to answer it: a test's own prompt steps never meet them.
constexpr auto kQuickDeadline = 1s;

ConnectionLimits quick_deadlines() {
    ConnectionLimits limits;
    limits.head_timeout = kQuickDeadline;
    limits.keep_alive_timeout = kQuickDeadline;
    limits.handshake_timeout = kQuickDeadline;
    return limits;
}

// A head must arrive whole before its deadline, however slowly it trickles
// in; an idle keep-alive connection is closed after its own deadline.
TEST(ConnectionLimits, HeadsAndIdleConnectionsHaveDeadlines) {
    ServedWorker w({.limits = quick_deadlines()});
    {
        RawConnection silent(w.port());
        EXPECT_TRUE(silent.closed_by_worker());
    }
    {
        RawConnection partial(w.port());
        ASSERT_TRUE(partial.send("GET /hea"));
        EXPECT_TRUE(partial.closed_by_worker());
    }
    {
        // One byte every 20 ms of a head that never ends: the worker closes
        // it although bytes keep coming; a write then fails.
        RawConnection slow(w.port());
        ASSERT_TRUE(slow.send("GET /health HTTP/1.1\r\nX-Slow: "));
        bool closed = false;
        for (const auto end = std::chrono::steady_clock::now() + test_support::kHangDeadline;
             !closed && std::chrono::steady_clock::now() < end;) {
            closed = !slow.send("a");
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_TRUE(closed);
    }
    {
        RawConnection idle(w.port());
        ASSERT_TRUE(idle.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
        auto res = idle.answer();
        ASSERT_TRUE(res);
        EXPECT_EQ(res->result_int(), 200U);
        EXPECT_TRUE(idle.closed_by_worker());
    }
    EXPECT_TRUE(ServedWorker::eventually([&] { return w.server->open_connections() == 0; }));
}

// A client may wait minutes for its plan: an open session is never closed for
// silence. Every deadline here is the same, and a silent connection and an
// idle one, both opened after the session, are closed for theirs: any
// deadline the session had kept would have passed before.
TEST(ConnectionLimits, AnOpenWebSocketSessionOutlivesEveryDeadline) {
    ServedWorker w({.limits = quick_deadlines()});
    WsPeer peer(w.port());
    {
        RawConnection silent(w.port());
        RawConnection idle(w.port());
        ASSERT_TRUE(idle.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
        ASSERT_TRUE(idle.answer());
        ASSERT_TRUE(silent.closed_by_worker());
        ASSERT_TRUE(idle.closed_by_worker());
    }
    peer.send_text(R"({"type":"Ping"})");
    EXPECT_EQ(peer.read_text(), kPongAnswer);
}

// At the cap, the oldest connection still waiting for a request head makes
// room for a new one, so idle peers cannot keep a client out; when every
// connection is busy (here WebSocket sessions), a new one is closed at once.
TEST(ConnectionLimits, AtTheCapIdleConnectionsMakeRoomAndBusyOnesDoNot) {
    ConnectionLimits limits;
    limits.max_connections = 3;
    ServedWorker w({.limits = limits});
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 3; ++i) {
        idle.push_back(std::make_unique<RawConnection>(w.port()));
        ASSERT_TRUE(ServedWorker::eventually([&] { return w.server->open_connections() == idle.size(); }));
    }
    EXPECT_EQ(http_get(w.port(), "/health").status, 200U);
    EXPECT_TRUE(idle.front()->closed_by_worker());
    idle.clear();
    ASSERT_TRUE(ServedWorker::eventually([&] { return w.server->open_connections() == 0; }));

    std::vector<std::unique_ptr<WsPeer>> sessions;
    for (int i = 0; i < 3; ++i) sessions.push_back(std::make_unique<WsPeer>(w.port()));
    {
        RawConnection refused(w.port());
        EXPECT_TRUE(refused.closed_by_worker());
    }
    EXPECT_EQ(w.server->open_connections(), 3U);
    sessions.back()->close();
    sessions.pop_back();
    EXPECT_TRUE(ServedWorker::eventually([&] {
        try {
            return http_get(w.port(), "/health").status == 200U;
        } catch (const std::exception&) {
            return false;
        }
    }));
    for (auto& s : sessions) {
        s->send_text(R"({"type":"Ping"})");
        EXPECT_EQ(s->read_text(), kPongAnswer);
    }
}

// Whatever a connection without an accepted token is doing, it makes room at
// the cap: waiting for a head, for a small body that never comes, idle after
// an answer, or drained after a refusal. Each kind fills the cap in turn; a
// "/health" then still answers and the oldest of them is closed.
TEST(ConnectionLimits, AtTheCapEveryUnauthorizedConnectionMakesRoom) {
    struct Case {
        const char* name;
        std::string sent;    // what the holding connection sends, then nothing more
        bool answered;       // whether it gets an answer first
    };
    const std::vector<Case> cases = {
        {"silent", "", false},
        {"half a head", "GET /hea", false},
        {"small body never sent", "POST /nonexistent HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n", false},
        {"health body never sent", "GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n", false},
        {"idle after an answer", "GET /health HTTP/1.1\r\nHost: x\r\n\r\n", true},
        {"refused upload drained", "POST /upload?token=wrong HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n", true},
        {"refused upload length drained",
         "POST /upload?token=secret HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000000000\r\n\r\n", true},
    };
    ConnectionLimits limits;
    limits.max_connections = 4;
    ServedWorker w({.token = "secret", .limits = limits});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<RawConnection>> held;
        for (std::size_t i = 0; i < limits.max_connections; ++i) {
            held.push_back(std::make_unique<RawConnection>(w.port()));
            if (!c.sent.empty()) {
                ASSERT_TRUE(held.back()->send(c.sent));
            }
            if (c.answered) {
                ASSERT_TRUE(held.back()->answer());
            }
            ASSERT_TRUE(ServedWorker::eventually([&] { return w.server->open_connections() == held.size(); }));
        }
        EXPECT_EQ(http_get(w.port(), "/health").status, 200U);
        EXPECT_TRUE(held.front()->closed_by_worker());
        held.clear();
        ASSERT_TRUE(ServedWorker::eventually([&] { return w.server->open_connections() == 0; }));
    }
}

// Many hostile peers at once at a low cap: heads announcing a body that never
// comes, refused uploads being drained, silent connections, opened again as
// soon as the worker closes them. Every "/health" asked meanwhile is answered,
// at the latest when asked a second time.
TEST(ConnectionLimits, AFloodOfUnauthorizedConnectionsLeavesHealthAnswering) {
    ConnectionLimits limits;
    limits.max_connections = 32;
    ServedWorker w({.token = "secret", .limits = limits});
    const std::vector<std::string> hostile = {
        "",
        "GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n",
        "POST /upload?token=wrong HTTP/1.1\r\nHost: x\r\nContent-Length: 300000000\r\n\r\n",
    };
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> opened{0};
    std::vector<std::thread> flooders;
    for (int t = 0; t < 3; ++t) {
        flooders.emplace_back([&, t] {
            // Each flooder holds as many as the whole cap, and opens one again
            // as soon as the worker has closed one: the flood keeps the
            // worker's pace on any machine, rather than a pace that a slow one
            // cannot accept, whose queue of unaccepted connections would then
            // hold the "/health" asks back for seconds of connect retries.
            std::vector<std::unique_ptr<RawConnection>> mine;
            std::size_t n = 0;
            while (!stop) {
                std::erase_if(mine, [](const std::unique_ptr<RawConnection>& c) { return c->closed_now(); });
                while (mine.size() < limits.max_connections && !stop) {
                    try {
                        mine.push_back(std::make_unique<RawConnection>(w.port()));
                        mine.back()->send(hostile[(n++ + t) % hostile.size()]);
                        ++opened;
                    } catch (const std::exception&) {
                    }
                }
                std::this_thread::sleep_for(5ms);
            }
        });
    }
    // The flood has filled the cap before the first ask (an EXPECT: the
    // flooders must be stopped and joined), and the asking goes on, at least
    // kAsked times, until it has opened several times the cap (which only
    // the worker's closing of the oldest makes room for).
    const std::size_t flooded = 3 * limits.max_connections;
    EXPECT_TRUE(ServedWorker::eventually([&] { return opened.load() >= limits.max_connections; }));
    constexpr int kAsked = 60;
    int asked = 0;
    int answered = 0;
    int asked_again = 0;
    // An ask's connection is as evictable as a hostile one until its head is
    // read: on a machine too busy to read it before the flood's next cap of
    // connections, it is closed unanswered, as the oldest. Asking once more
    // is what a health check does then; two closed asks in a row would mean
    // the flood holds the worker.
    const auto health = [&] {
        try {
            return http_get(w.port(), "/health").status == 200U;
        } catch (const std::exception&) {
            return false;
        }
    };
    // Only a bound against a hang (every ask has its own time-out).
    const auto deadline = std::chrono::steady_clock::now() + test_support::kHangDeadline;
    while ((asked < kAsked || opened.load() <= flooded) && std::chrono::steady_clock::now() < deadline) {
        ++asked;
        bool ok = health();
        if (!ok) {
            ++asked_again;
            ok = health();
        }
        if (ok) ++answered;
        std::this_thread::sleep_for(50ms);
    }
    stop = true;
    for (auto& f : flooders) f.join();
    std::printf("flood: %d of %d /health answered (%d asked again) while %zu hostile connections were opened\n",
                answered, asked, asked_again, opened.load());
    EXPECT_EQ(answered, asked);
    EXPECT_GE(asked, kAsked);
    EXPECT_GT(opened.load(), flooded);
    EXPECT_TRUE(ServedWorker::eventually([&] { return w.server->open_connections() == 0; }));
}

// An authorized upload reserves no more than a bounded amount for its
// announced length and takes at most the worker's limit: a longer one,
// announced or chunked, is answered 413 with a text, and the worker serves
// on. 10^15 announced bytes once ended in bad_alloc and no answer.
TEST(ConnectionLimits, AnUploadLongerThanTheWorkerTakesIsRefusedWithAText) {
    struct Case {
        const char* name;
        std::optional<ConnectionLimits> limits;
        std::string head;
        std::string body;
        std::string text;
    };
    ConnectionLimits small;
    small.max_upload_bytes = 1000;
    const std::string target = "POST /upload?token=secret HTTP/1.1\r\nHost: x\r\n";
    const std::vector<Case> cases = {
        {"10^15 announced", std::nullopt, target + "Content-Length: 1000000000000000\r\n\r\n", "",
         "upload refused: 1000000000000000 bytes announced; this worker takes uploads of at most "},
        {"past a set limit", small, target + "Content-Length: 1001\r\n\r\n", std::string(1001, ' '),
         "upload refused: 1001 bytes announced; this worker takes uploads of at most 1000 bytes"},
        {"chunked past it", small, target + "Transfer-Encoding: chunked\r\n\r\n", chunked_piece(1500),
         "upload refused: the body passed the limit; this worker takes uploads of at most 1000 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServedWorker w({.token = "secret", .limits = c.limits.value_or(ConnectionLimits{})});
        RawConnection conn(w.port());
        ASSERT_TRUE(conn.send(c.head + c.body));
        auto res = conn.answer();
        ASSERT_TRUE(res);
        EXPECT_EQ(res->result_int(), 413U);
        EXPECT_TRUE(res->body().starts_with(c.text)) << res->body();
        EXPECT_EQ(http_get(w.port(), "/health").status, 200U);
        EXPECT_EQ(w.stored_files(), 0U);
    }
    // At the limit it is taken.
    ServedWorker w({.token = "secret", .limits = small});
    std::string at_limit = value_to_json_text(Value::tensor({1.0, 2.0}, {2}));
    at_limit.resize(1000, ' ');
    EXPECT_EQ(http_request(w.port(), http::verb::post, "/upload?token=secret", at_limit).status, 200U);
}

// An authorized upload that stops sending is cut after its idle deadline;
// one that keeps sending, however slowly, runs past it to its answer.
TEST(ConnectionLimits, AStalledUploadIsCutAndASlowOneIsNot) {
    ConnectionLimits limits = quick_deadlines();
    limits.upload_idle_timeout = kQuickDeadline;
    ServedWorker w({.token = "secret", .limits = limits});
    // Spaces after the value: a body long enough to trickle for a while.
    std::string body = value_to_json_text(Value::tensor({1.0, 2.0, 3.0}, {3}));
    body.resize(1000, ' ');
    const std::string head = "POST /upload?token=secret HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n";
    {
        RawConnection stalled(w.port());
        ASSERT_TRUE(stalled.send(head + body.substr(0, 5)));
        EXPECT_TRUE(stalled.closed_by_worker());
    }
    {
        RawConnection slow(w.port());
        ASSERT_TRUE(slow.send(head));
        // A piece every 100 ms for three idle deadlines in all (a slow machine
        // makes that longer), then the rest.
        const auto began = std::chrono::steady_clock::now();
        std::size_t at = 0;
        for (; at + 1 < body.size() && std::chrono::steady_clock::now() - began < 3 * kQuickDeadline; ++at) {
            std::this_thread::sleep_for(100ms);
            ASSERT_TRUE(slow.send(body.substr(at, 1)));
        }
        ASSERT_TRUE(slow.send(body.substr(at)));
        auto res = slow.answer();
        ASSERT_TRUE(res);
        EXPECT_EQ(res->result_int(), 200U);
    }
    EXPECT_EQ(w.stored_files(), 1U);
}

// An upload that announced its length holds the room of all of it from its
// head. One that stops sending gives that room back within half the time a
// message may wait for it, so the message waiting behind it is served, not
// refused for its wait, however long the upload's own idle limit.
TEST(ConnectionLimits, AStalledUploadsRoomGoesToTheMessageWaitingForIt) {
    constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
    ServedConfig config;
    config.limits.memory_budget_bytes = 32 * kMiB;
    config.limits.upload_idle_timeout = std::chrono::minutes(10);
    config.limits.room_wait = 4s;
    ServedWorker w(std::move(config));
    RawConnection stalled(w.port());
    ASSERT_TRUE(stalled.send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                             std::to_string(30 * kMiB) + "\r\n\r\n[1.5,"));
    ASSERT_TRUE(ServedWorker::eventually([&] { return w.server->memory_held() >= 30 * kMiB; }))
        << w.server->memory_held() << " bytes held";
    // Fits the budget alone, not beside the stalled upload.
    std::string ping = R"({"type":"Ping"})";
    ping.resize(4 * kMiB, ' ');
    RawWsPeer waiter(w.port());
    ASSERT_TRUE(waiter.upgraded());
    ASSERT_TRUE(waiter.send_frame(kTextOpcode, true, ping));
    const auto pong = waiter.read();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->payload, R"({"type":"Pong"})") << "close " << pong->close_code() << ": " << pong->close_reason();
    EXPECT_TRUE(stalled.closed_by_worker());
    waiter.close();
    EXPECT_TRUE(ServedWorker::eventually([&] { return w.server->memory_held() == 0; }))
        << w.server->memory_held() << " bytes still held";
}

std::string assign_plan(std::string plan_id) {
    CoordinatorToWorker msg{CoordinatorToWorker::AssignPlan{}};
    std::get<CoordinatorToWorker::AssignPlan>(msg.v).plan.plan_id = std::move(plan_id);
    return msg.serialize();
}

std::string plan_id_of(const std::string& text) {
    auto reply = WorkerToCoordinator::deserialize(text);
    if (!reply || !reply->is<WorkerToCoordinator::PlanResult>()) return "<not a plan result: " + text.substr(0, 200) + ">";
    return reply->as<WorkerToCoordinator::PlanResult>().plan_id;
}

// Plans wait for the worker in its queue, not on pool threads, and "/info"
// needs no pool thread at all: with two pool threads, six waiting plans and
// fifteen "/info" calls, an upload and a download are answered at once. The
// plans then run one by one, each answered on its own connection.
TEST(ConnectionLimits, WaitingPlansAndInfoCallsHoldNoPoolThread) {
    ServedWorker w({.blocking_threads = 2});
    std::unique_lock held(w.state().worker_mutex);  // a plan that does not end
    std::vector<std::unique_ptr<WsPeer>> peers;
    for (int i = 0; i < 6; ++i) {
        peers.push_back(std::make_unique<WsPeer>(w.port()));
        peers.back()->send_text(assign_plan("p" + std::to_string(i)));
    }
    std::vector<std::future<unsigned>> infos;
    for (int i = 0; i < 15; ++i) {
        infos.push_back(std::async(std::launch::async, [&] { return http_get(w.port(), "/info").status; }));
    }
    for (auto& f : infos) EXPECT_EQ(f.get(), 200U);
    HttpAnswer uploaded;
    ASSERT_NO_THROW(uploaded = http_request(w.port(), http::verb::post, "/upload",
                                            value_to_json_text(Value::tensor({1.0, 2.0}, {2})), "application/json"));
    ASSERT_EQ(uploaded.status, 200U);
    EXPECT_EQ(http_get(w.port(), "/download?ref=" + url_encode(uploaded.body)).status, 200U);
    EXPECT_EQ(http_get(w.port(), "/health").status, 200U);

    held.unlock();
    for (int i = 0; i < 6; ++i) EXPECT_EQ(plan_id_of(peers[i]->read_text()), "p" + std::to_string(i));
}

// A plan whose connection has closed before its turn is dropped at once (its
// answer has nowhere to go); the plans of live connections still run.
TEST(ConnectionLimits, APlanWhoseClientHasGoneIsDroppedBeforeItRuns) {
    host::test::LogCapture logs;
    ServedWorker w;
    std::unique_lock held(w.state().worker_mutex);
    WsPeer running(w.port());
    running.send_text(assign_plan("running"));
    {
        WsPeer gone(w.port());
        gone.send_text(assign_plan("gone"));
        gone.close();
    }
    ASSERT_TRUE(logs.wait_for(wire::LogLevel::Info, "Plan gone dropped: its connection closed before it started"));
    WsPeer later(w.port());
    later.send_text(assign_plan("later"));
    held.unlock();
    EXPECT_EQ(plan_id_of(running.read_text()), "running");
    EXPECT_EQ(plan_id_of(later.read_text()), "later");
    EXPECT_FALSE(logs.has(wire::LogLevel::Info, "Plan later dropped: its connection closed before it started"));
}

// A client killed while its stream start waits for the worker and its chunks
// fill the socket's buffers: its system holds its end behind the chunks that
// the session, having paused its reading, leaves unread, and says nothing
// until something reaches it. The session finds it gone all the same, and
// drops the start before its turn, with no heartbeat to help. It was once
// found only at the next heartbeat (15 s on), or the stream was started for
// nobody when its turn came first.
TEST(ConnectionLimits, AStreamStartWhoseClientIsKilledWithItsChunksUnsentIsDroppedAtOnce) {
    host::test::LogCapture logs;
    ServedConfig config;
    config.limits.busy_heartbeat = kNeverInATest;
    ServedWorker w(config);
    // A plan that runs until it is let go: the stream start waits behind it
    // in the worker's line, not yet started.
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    {
        std::lock_guard lock(w.state().worker_mutex);
        w.state().worker.library().register_filter(
            "wait", std::make_shared<testing::StageFilter>(
                        StreamMode::independent(), [&entered, released](const Value& x, const Value&) -> Result<Value> {
                            entered.set_value();
                            released.wait();
                            return x;
                        }));
    }
    bool let_go = false;
    const auto let_the_plan_go = [&] {
        if (!std::exchange(let_go, true)) release.set_value();
    };
    // A failed assertion leaves the plan's filter waiting no longer.
    struct AtEnd {
        std::function<void()> run;
        ~AtEnd() { run(); }
    } const at_end{let_the_plan_go};
    SerializedPlan first = testing::chain_plan({"wait"}, "running");
    first.input = InputSource::inline_value(testing::vec({1}));
    WsPeer running(w.port());
    running.send_text(CoordinatorToWorker{CoordinatorToWorker::AssignPlan{first}}.serialize());
    ASSERT_EQ(entered.get_future().wait_for(kWait), std::future_status::ready);
    {
        RawWsPeer gone(w.port());
        ASSERT_TRUE(gone.upgraded());
        const auto packed = [](const StreamMessage& m) {
            const auto bytes = m.to_msgpack();
            return std::string(bytes.begin(), bytes.end());
        };
        ASSERT_TRUE(gone.send_frame(kBinaryOpcode, true,
                                    packed(StreamMessage{StreamMessage::StreamBegin{
                                        "gone", "gone", std::nullopt, Box<SerializedPlan>(testing::chain_plan({"a"}))}})));
        const std::string chunk = packed(StreamMessage{
            StreamMessage::ChunkData{"gone", 0, Value::tensor(std::vector<double>(1 << 15, 0.5), {1 << 15})}});
        ASSERT_TRUE(gone.fill(RawWsPeer::head(kBinaryOpcode, true, chunk.size()) + chunk, 200ms));
        gone.close();
    }
    ASSERT_TRUE(logs.wait_for(wire::LogLevel::Info, "Stream gone's start dropped: its connection closed before it started"));
    let_the_plan_go();
    EXPECT_EQ(plan_id_of(running.read_text()), "running");
    EXPECT_EQ(w.state().streams.size(), 0U);
}

// The headers of the data frames of one message read off the socket.
struct FrameHead {
    bool fin = false;
    unsigned opcode = 0;
    std::uint64_t length = 0;
};

// Large replies go out in frames of at most 1 MiB (a client reads frames of
// up to 16 MiB only). A plan's 8 MiB id is repeated in its answer.
TEST(ConnectionLimits, LargeRepliesAreSentInFramesOfAtMostOneMebibyte) {
    ServedWorker w;
    net::io_context ioc;
    websocket::stream<beast::tcp_stream> ws(ioc);
    auto& lowest = beast::get_lowest_layer(ws);
    lowest.expires_after(kWait);
    lowest.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), w.port()));
    ws.handshake("127.0.0.1", "/ws");
    ws.text(true);
    ws.write(net::buffer(assign_plan(std::string(8 << 20, 'x'))));

    // Read the reply's frames by hand from the socket.
    auto read_exact = [&](std::size_t n) {
        std::string out(n, '\0');
        lowest.expires_after(kWait);
        net::read(lowest, net::buffer(out));
        return out;
    };
    std::vector<FrameHead> frames;
    std::uint64_t total = 0;
    while (frames.empty() || !frames.back().fin) {
        const auto h = read_exact(2);
        FrameHead f;
        f.fin = (h[0] & 0x80) != 0;
        f.opcode = static_cast<unsigned>(h[0] & 0x0f);
        f.length = static_cast<unsigned char>(h[1]) & 0x7f;
        if (f.length == 126 || f.length == 127) {
            const auto ext = read_exact(f.length == 126 ? 2 : 8);
            f.length = 0;
            for (char c : ext) f.length = (f.length << 8) | static_cast<unsigned char>(c);
        }
        read_exact(static_cast<std::size_t>(f.length));
        total += f.length;
        frames.push_back(f);
        ASSERT_LT(frames.size(), 1000U);
    }
    EXPECT_GT(total, std::uint64_t{8} << 20);
    EXPECT_GT(frames.size(), 8U);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_LE(frames[i].length, kSendFrameBytes) << i;
        EXPECT_EQ(frames[i].opcode, i == 0 ? 1U : 0U) << i;  // text, then continuations
    }
}

// A result that would pass the client's 64 MiB message limit is answered as
// a failure that says so, with the plan's duration.
TEST(ConnectionLimits, APlanResultPastTheMessageLimitBecomesAFailureSayingSo) {
    const std::string big(kMessageLimitBytes, 'e');
    const auto text = plan_result_text("w1", "p1", PlanResult::failed(big, 42));
    ASSERT_LT(text.size(), 4096U);
    auto reply = WorkerToCoordinator::deserialize(text);
    ASSERT_TRUE(reply) << reply.error().message();
    const auto& result = reply->as<WorkerToCoordinator::PlanResult>();
    EXPECT_EQ(result.plan_id, "p1");
    ASSERT_NE(result.result.as_failed(), nullptr);
    EXPECT_EQ(result.result.as_failed()->duration_ms, 42U);
    EXPECT_TRUE(result.result.as_failed()->error.starts_with("plan result too large to send: 67108"))
        << result.result.as_failed()->error;
    EXPECT_TRUE(result.result.as_failed()->error.ends_with("bytes (the limit is 67108864)"));

    // Within the limit it is sent as it is.
    const auto small = plan_result_text("w1", "p1", PlanResult::failed("boom", 1));
    EXPECT_EQ(WorkerToCoordinator::deserialize(small)->as<WorkerToCoordinator::PlanResult>().result.as_failed()->error,
              "boom");
}

}  // namespace
}  // namespace vorn::server::test
