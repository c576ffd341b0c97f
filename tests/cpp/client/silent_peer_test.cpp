// Peers that accept and then say nothing, or stop answering halfway: every
// wait of the client ends with a text naming the worker, within the
// (shortened) bounds; a peer that stays quiet but answers pings is waited for.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "common/hang_deadline.hpp"
#include "client/ws_test_server.hpp"
#include "vorn/client/http_transfers.hpp"
#include "vorn/client/plan_exchange.hpp"
#include "vorn/client/stream_client.hpp"
#include "vorn/core/store/data_ref_wire.hpp"
#include "vorn/protocol/coordinator_to_worker.hpp"
#include "vorn/protocol/worker_to_coordinator.hpp"

namespace vorn::client {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::PlainWs;
using test::WsTestServer;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

// Accepts every connection on 127.0.0.1 and reads whatever comes, answering
// nothing, until destroyed.
class SilentPeer {
public:
    SilentPeer() : acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
        accept();
        thread_ = std::thread([this] { ioc_.run(); });
    }
    ~SilentPeer() {
        ioc_.stop();
        thread_.join();
    }
    unsigned short port() const { return acceptor_.local_endpoint().port(); }

private:
    void accept() {
        acceptor_.async_accept([this](beast::error_code ec, asio::ip::tcp::socket socket) {
            if (ec) return;
            auto held = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
            read(held);
            accept();
        });
    }
    void read(const std::shared_ptr<asio::ip::tcp::socket>& socket) {
        socket->async_read_some(asio::buffer(sink_), [this, socket](beast::error_code ec, std::size_t) {
            if (!ec) read(socket);
        });
    }

    asio::io_context ioc_;
    asio::ip::tcp::acceptor acceptor_;
    std::array<char, 4096> sink_{};
    std::thread thread_;
};

WorkerCallOptions quick() {
    WorkerCallOptions options;
    options.ws.connect_timeout = 300ms;
    options.ws.ping_interval = 100ms;
    options.ws.silence_limit = 500ms;
    options.http.stall_seconds = 1;
    return options;
}

SerializedPlan sample_plan(std::string id = "remote_plan_1") {
    SerializedPlan plan;
    plan.plan_id = std::move(id);
    plan.plan = ExecutionPlan::execute("n1");
    plan.input = InputSource::inline_value(Value::tensor({1.0}, {1}));
    return plan;
}

std::string plan_result() {
    return WorkerToCoordinator{WorkerToCoordinator::PlanResult{
                                   "w", "p", PlanResult::success(OutputDelivery::inline_value(Value::tensor({6.0}, {1})), 4, {})}}
        .serialize();
}

std::chrono::milliseconds since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

TEST(SilentPeer, ConnectAndHandshakeEndAtTheirDeadline) {
    SilentPeer peer;
    const std::string address = "127.0.0.1:" + std::to_string(peer.port());
    // Plain: the upgrade is never answered; TLS: the handshake is not.
    for (const std::string scheme : {"ws", "wss"}) {
        SCOPED_TRACE(scheme);
        const auto start = Clock::now();
        auto run = run_plan_on_worker(WorkerEntry{scheme + "://" + address, "s3cret", {}}, sample_plan(), quick());
        ASSERT_FALSE(run);
        EXPECT_EQ(run.error().message(), "WS connect: " + scheme + "://" + address + ": no answer within 300 ms");
        // Every step kept to the shortened deadline, none to the default
        // 30 s (the text names the deadline, not which step used it).
        EXPECT_LT(since(start), 15s);
    }
}

// Reads the request, then neither reads nor writes (so pings go unanswered)
// until the client has gone or `hold` has passed.
WsTestServer::Script mute_after_request(std::shared_future<void> client_done, int messages = 1) {
    return [client_done, messages](PlainWs& ws) {
        beast::flat_buffer buffer;
        for (int i = 0; i < messages; ++i) {
            ws.read(buffer);
            buffer.consume(buffer.size());
        }
        client_done.wait_for(test_support::kHangDeadline);
    };
}

TEST(SilentPeer, APeerThatStopsAnsweringMidPlanEndsTheWait) {
    std::promise<void> done;
    WsTestServer server(mute_after_request(done.get_future().share()));
    const auto start = Clock::now();
    auto run = run_plan_on_worker(WorkerEntry{server.url() + "/", "s3cret", {}}, sample_plan(), quick());
    done.set_value();
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().message(),
              "remote: " + server.url() + ": no answer for 500 ms (pings every 100 ms unanswered)");
    // The shortened limit, not the default minute of silence.
    EXPECT_LT(since(start), 30s);
}

TEST(SilentPeer, AStreamWhoseWorkerStopsAnsweringEnds) {
    std::promise<void> done;
    // StreamBegin, two chunks and StreamEnd are read; nothing after.
    WsTestServer server(mute_after_request(done.get_future().share(), 4));
    SerializedPlan plan = sample_plan("stream_1");
    plan.input.reset();
    auto out = stream_on_worker(WorkerEntry{server.url(), std::nullopt, {}}, plan,
                                {Value::tensor({1.0}, {1}), Value::tensor({2.0}, {1})}, quick());
    done.set_value();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(),
              "stream error: " + server.url() + ": no answer for 500 ms (pings every 100 ms unanswered)");
}

// Reads the request, keeps reading (its WebSocket layer answers each ping)
// until it has been quiet for `quiet` and has seen `pings_first` pings
// (counted in `pings`), and only then answers. A slow machine only makes the
// quiet longer.
WsTestServer::Script answer_late(std::chrono::milliseconds quiet, int pings_first, std::atomic<int>& pings) {
    return [quiet, pings_first, &pings](PlainWs& ws) {
        beast::flat_buffer buffer;
        ws.read(buffer);
        const auto asked = Clock::now();
        ws.control_callback([&pings](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::ping) ++pings;
        });
        auto& ioc = static_cast<asio::io_context&>(asio::query(ws.get_executor(), asio::execution::context));
        beast::flat_buffer rest;
        bool ended = false;
        ws.async_read(rest, [&ended](beast::error_code, std::size_t) { ended = true; });
        ioc.restart();
        while (!ended && (since(asked) < quiet || pings < pings_first) && since(asked) < test_support::kHangDeadline) ioc.run_for(10ms);
        const std::string reply = plan_result();
        ws.async_write(asio::buffer(reply), [](beast::error_code, std::size_t) {});
        ioc.run_for(5s);  // until the client's close has ended the read
    };
}

TEST(SilentPeer, AQuietPeerThatAnswersPingsIsWaitedFor) {
    // A silence limit that no pong a loaded machine delays can reach; the
    // peer stays quiet for three times as long.
    WorkerCallOptions options = quick();
    options.ws.silence_limit = 5s;
    std::atomic<int> pings{0};
    WsTestServer server(answer_late(3 * options.ws.silence_limit, 5, pings));
    auto run = run_plan_on_worker(WorkerEntry{server.url(), std::nullopt, {}}, sample_plan(), options);
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->output, Value::tensor({6.0}, {1}));
    // Pings bridged the quiet (their pongs were not taken for the worker's answer).
    EXPECT_GE(pings.load(), 5);
}

TEST(SilentPeer, TransfersThatMoveNoByteGiveUp) {
    SilentPeer peer;
    const std::string base = "http://127.0.0.1:" + std::to_string(peer.port());
    TransferOptions options;
    options.stall_seconds = 1;
    // Each gives up at its shortened stall limit (which the HTTP layer checks
    // about once a second), well before the default minute.
    auto start = Clock::now();
    auto up = http_upload(base + "/upload", "[1]", std::string("s3cret"), options);
    EXPECT_LT(since(start), 30s);
    ASSERT_FALSE(up);
    EXPECT_TRUE(up.error().message().starts_with("HTTP upload: ")) << up.error().message();
    EXPECT_EQ(up.error().message().find("s3cret"), std::string::npos);
    start = Clock::now();
    auto down = http_download(base + "/download", data_ref_to_json_text(DataRef::local("/x")), std::nullopt, options);
    EXPECT_LT(since(start), 30s);
    ASSERT_FALSE(down);
    EXPECT_TRUE(down.error().message().starts_with("HTTP download: ")) << down.error().message();
}

}  // namespace
}  // namespace vorn::client
