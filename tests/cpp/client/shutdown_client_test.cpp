/*
 * Runs the shutdown client against local WebSocket servers and checks what reaches the worker,
 * which token is picked for an address, and how a list with a dead worker is handled. The server
 * script passes the message and the way the connection ended to the test through a promise, which
 * the test reads once the client call has returned.
 */
#include "common/hang_deadline.hpp"
#include "vorn/client/shutdown_client.hpp"

#include <gtest/gtest.h>

#include <future>
#include <sstream>

#include "client/ws_test_server.hpp"
#include "vorn/core/url_query.hpp"

namespace vorn::client {
namespace {

using test::PlainWs;
using test::WsTestServer;
namespace websocket = boost::beast::websocket;

// Records the one message and what followed it: "close frame" or "dropped".
WsTestServer::Script shutdown_worker(std::promise<std::pair<std::string, std::string>>& seen) {
    // The promise is captured by reference, so callers declare it before the server and it
    // outlives the script. The text flag is taken before the second read, which could replace it.
    return [&seen](PlainWs& ws) {
        boost::beast::flat_buffer buffer;
        ws.read(buffer);
        const std::string message = boost::beast::buffers_to_string(buffer.data());
        const bool text = ws.got_text();
        buffer.consume(buffer.size());
        boost::beast::error_code ec;
        // This read reports `closed` only if the client sent a close frame; a connection that just
        // ends gives another error, hence "dropped".
        ws.read(buffer, ec);
        seen.set_value({(text ? "text " : "binary ") + message, ec == websocket::error::closed ? "close frame" : "dropped"});
    };
}

TEST(ShutdownClient, SendsOneShutdownFrameAndDropsTheConnection) {
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, ""},
        {std::string("t&k"), "Maintenance window ÄÖ"},
    };
    for (const auto& [token, reason] : cases) {
        SCOPED_TRACE(reason);
        std::promise<std::pair<std::string, std::string>> seen;
        WsTestServer server(shutdown_worker(seen));
        ASSERT_TRUE(send_shutdown(server.url(), token, reason));
        auto f = seen.get_future();
        // A bounded wait makes a missing message fail the test instead of blocking in get().
        ASSERT_EQ(f.wait_for(test_support::kHangDeadline), std::future_status::ready);
        const auto [message, after] = f.get();
        EXPECT_EQ(message, "text {\"type\":\"Shutdown\",\"reason\":\"" + reason + "\"}");
        EXPECT_EQ(after, "dropped");
        // The token is form-encoded into the target: "t&k" arrives as "/ws?token=t%26k", and no
        // token means no query at all.
        EXPECT_EQ(server.targets(), std::vector<std::string>{token ? "/ws?token=" + form_encode(*token) : "/ws"});
    }
    EXPECT_EQ(std::string("{\"type\":\"Shutdown\",\"reason\":\"\"}").size(), 31u);
}

// Byte for byte, but a trailing slash names the same worker.
TEST(ShutdownClient, TokenComesFromTheFirstEntryWithThatAddress) {
    const std::vector<WorkerEntry> workers = {
        {"ws://a:1", std::nullopt, {}},
        {"ws://a:1", "late", {}},
        {"ws://b:1", "tb", {}},
        {"ws://c:1/", "tc", {}},
    };
    // The first match decides even when it has no token, so "late" is not used.
    EXPECT_EQ(token_for(workers, "ws://a:1"), std::nullopt);
    EXPECT_EQ(token_for(workers, "ws://b:1"), "tb");
    EXPECT_EQ(token_for(workers, "ws://b:1/"), "tb");
    EXPECT_EQ(token_for(workers, "ws://c:1"), "tc");
    EXPECT_EQ(token_for(workers, "WS://b:1"), std::nullopt);
}

TEST(ShutdownClient, ShutdownAllWarnsAboutAnUnreachableWorkerAndGoesOn) {
    std::promise<std::pair<std::string, std::string>> first_seen;
    std::promise<std::pair<std::string, std::string>> third_seen;
    WsTestServer first(shutdown_worker(first_seen));
    WsTestServer third(shutdown_worker(third_seen));
    unsigned short closed_port = 0;
    {
        boost::asio::io_context ioc;
        boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
        // Port 0 lets the system pick a free port; the acceptor closes at the end of this block,
        // so later connects there find no listener.
        closed_port = a.local_endpoint().port();
    }
    const std::string unreachable = "ws://127.0.0.1:" + std::to_string(closed_port);
    const std::vector<WorkerEntry> workers = {
        {first.url(), std::nullopt, {}},
        {unreachable, "sh-secret", {}},
        {third.url(), std::nullopt, {}},
    };
    std::ostringstream err;
    shutdown_all(workers, "bye", err);
    EXPECT_EQ(first_seen.get_future().get().first, "text {\"type\":\"Shutdown\",\"reason\":\"bye\"}");
    // The third worker stands after the unreachable one, so its message proves the loop went on.
    EXPECT_EQ(third_seen.get_future().get().first, "text {\"type\":\"Shutdown\",\"reason\":\"bye\"}");
    const std::string lines = err.str();
    const std::string start = "Warning: failed to shutdown " + unreachable + ": RuntimeError: WS connect: ";
    EXPECT_TRUE(lines.starts_with(start)) << lines;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1);
    EXPECT_TRUE(lines.ends_with("\n"));
    EXPECT_EQ(lines.find("sh-secret"), std::string::npos);

    std::ostringstream quiet;
    shutdown_all({}, "", quiet);
    EXPECT_EQ(quiet.str(), "");
}

}  // namespace
}  // namespace vorn::client
