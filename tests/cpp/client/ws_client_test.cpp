#include "common/hang_deadline.hpp"
#include "vorn/client/ws_client.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/test_pki.hpp"
#include "client/ws_test_server.hpp"

namespace vorn::client {
namespace {

using namespace std::chrono_literals;
using test::PlainWs;
using test::SecureWs;
using test::SecureWsTestServer;
using test::WsTestServer;
namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;

WsClient connect_ok(const std::string& url, const WsOptions& options = {}) {
    auto client = WsClient::connect(url, options);
    if (!client) throw std::runtime_error(client.error().message());
    return std::move(*client);
}

WsItem read_ok(WsClient& client, std::optional<std::chrono::milliseconds> timeout = test_support::kHangDeadline) {
    auto item = client.read(timeout);
    if (!item) throw std::runtime_error(item.error().message());
    return std::move(*item);
}

// Echoes every message with its kind until the peer goes away.
void echo(PlainWs& ws) {
    boost::beast::flat_buffer buffer;
    for (;;) {
        ws.read(buffer);
        ws.text(ws.got_text());
        ws.write(buffer.data());
        buffer.consume(buffer.size());
    }
}

TEST(WsUrl, SplitsAddresses) {
    struct Case {
        const char* url;
        bool tls;
        const char* host;
        const char* port;
        const char* target;
        const char* host_header;
    };
    const Case cases[] = {
        {"ws://127.0.0.1:8080/ws", false, "127.0.0.1", "8080", "/ws", "127.0.0.1:8080"},
        {"wss://example.org/ws?token=a&b", true, "example.org", "443", "/ws?token=a&b", "example.org"},
        {"ws://host", false, "host", "80", "/", "host"},
        {"ws://host//ws", false, "host", "80", "//ws", "host"},
        {"ws://host:9/ws?token=a#b", false, "host", "9", "/ws?token=a", "host:9"},
        {"ws://[::1]:7/x", false, "::1", "7", "/x", "[::1]:7"},
        {"ws://host?q=1", false, "host", "80", "/?q=1", "host"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        auto url = parse_ws_url(c.url);
        ASSERT_TRUE(url) << url.error().message();
        EXPECT_EQ(url->tls, c.tls);
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->port, c.port);
        EXPECT_EQ(url->target, c.target);
        EXPECT_EQ(url->host_header, c.host_header);
    }
}

TEST(WsUrl, RefusesOtherSchemesAndBrokenAuthorities) {
    for (const char* url : {"http://host/ws", "https://host", "host:80", "ws://", "ws://:80/x", "ws://host:/x",
                            "ws://host:80a", "ws://host:99999", "ws://user:pw@host/", "ws://[::1/x"}) {
        SCOPED_TRACE(url);
        EXPECT_FALSE(parse_ws_url(url));
    }
}

TEST(WsClient, EchoesTextAndBinaryMessagesWithTheirKinds) {
    WsTestServer server(echo);
    WsClient client = connect_ok(server.url() + "/ws");
    ASSERT_TRUE(client.send_text("hello"));
    const std::vector<std::uint8_t> bytes = {0, 1, 2, 255};
    ASSERT_TRUE(client.send_binary(bytes));
    ASSERT_TRUE(client.send_text(""));

    WsItem text = read_ok(client);
    EXPECT_EQ(text.kind, WsItem::Kind::Text);
    EXPECT_EQ(text.data, "hello");
    WsItem binary = read_ok(client);
    EXPECT_EQ(binary.kind, WsItem::Kind::Binary);
    EXPECT_EQ(binary.data, std::string("\x00\x01\x02\xff", 4));
    WsItem empty = read_ok(client);
    EXPECT_EQ(empty.kind, WsItem::Kind::Text);
    EXPECT_EQ(empty.data, "");
    EXPECT_EQ(server.targets(), std::vector<std::string>{"/ws"});
}

TEST(WsClient, SendsMessagesLongerThanAFrameLimitWhole) {
    std::promise<std::size_t> received;
    WsTestServer server([&](PlainWs& ws) {
        ws.read_message_max(kMessageLimitBytes);
        boost::beast::flat_buffer buffer;
        boost::beast::error_code ec;
        ws.read(buffer, ec);
        received.set_value(ec ? 0 : buffer.size());
    });
    WsClient client = connect_ok(server.url());
    ASSERT_TRUE(client.send_text(std::string(kFrameLimitBytes + 1, 'x')));
    auto size = received.get_future();
    ASSERT_EQ(size.wait_for(test_support::kHangDeadline), std::future_status::ready);
    EXPECT_EQ(size.get(), kFrameLimitBytes + 1);
}

// Pings and pongs are signs of life, never an item: a worker pongs unasked
// while a message waits for its memory, and a read that reported those
// pongs ended its caller's wait for the answer.
TEST(WsClient, AnswersPingsAndReadsPastControlFramesToTheNextMessage) {
    std::promise<std::string> pong_seen;
    WsTestServer server([&](PlainWs& ws) {
        ws.control_callback([&](websocket::frame_type kind, boost::beast::string_view payload) {
            if (kind == websocket::frame_type::pong) pong_seen.set_value(std::string(payload));
        });
        ws.ping("p1");
        ws.pong("p2");
        ws.pong("p3");
        ws.write(boost::asio::buffer(std::string("after")));
        // Reading lets the server see the client's automatic pong.
        boost::beast::flat_buffer buffer;
        ws.read(buffer);
        ws.close(websocket::close_reason(websocket::close_code::normal, "bye"));
    });
    WsClient client = connect_ok(server.url());
    WsItem text = read_ok(client);
    EXPECT_EQ(text.kind, WsItem::Kind::Text);
    EXPECT_EQ(text.data, "after");
    ASSERT_TRUE(client.send_text("done"));
    WsItem close = read_ok(client);
    EXPECT_EQ(close.kind, WsItem::Kind::Close);
    EXPECT_EQ(close.close_code, 1000);
    EXPECT_EQ(close.data, "bye");
    EXPECT_FALSE(client.is_open());

    auto after = client.read(test_support::kHangDeadline);
    ASSERT_FALSE(after);
    EXPECT_TRUE(after.error().message().starts_with("WS read: ")) << after.error().message();
    auto pong_payload = pong_seen.get_future();
    ASSERT_EQ(pong_payload.wait_for(test_support::kHangDeadline), std::future_status::ready);
    EXPECT_EQ(pong_payload.get(), "p1");
}

TEST(WsClient, ReadTimeOutLeavesTheConnectionUsable) {
    WsTestServer server([](PlainWs& ws) {
        boost::beast::flat_buffer buffer;
        ws.read(buffer);  // waits for the client's go-ahead
        ws.write(boost::asio::buffer(std::string("late")));
        ws.read(buffer);
    });
    WsClient client = connect_ok(server.url());
    const auto start = std::chrono::steady_clock::now();
    WsItem nothing = read_ok(client, 20ms);
    EXPECT_EQ(nothing.kind, WsItem::Kind::TimedOut);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
    EXPECT_EQ(read_ok(client, 1ms).kind, WsItem::Kind::TimedOut);

    ASSERT_TRUE(client.send_text("go"));
    WsItem late = read_ok(client);
    EXPECT_EQ(late.kind, WsItem::Kind::Text);
    EXPECT_EQ(late.data, "late");
}

// A peer that answers a message with more than the connection buffers hold
// reads nothing until it has sent it all: a send of ours meanwhile only ends
// because the client reads while it sends. (Should that break, the peer's
// watchdog cuts the connection, so the test fails instead of hanging.)
TEST(WsClient, ASendEndsWhileThePeerWaitsToSendToUs) {
    constexpr int kAnswers = 24;
    const std::string answer(1 << 20, 'a');
    std::promise<void> finished;
    WsTestServer server([&](PlainWs& ws) {
        ws.read_message_max(std::size_t{64} << 20);
        std::atomic<bool> stop{false};
        std::thread watchdog([&] {
            for (const auto end = std::chrono::steady_clock::now() + test_support::kHangDeadline; !stop && std::chrono::steady_clock::now() < end;)
                std::this_thread::sleep_for(100ms);
            if (!stop) ::shutdown(ws.next_layer().native_handle(), SHUT_RDWR);
        });
        boost::beast::flat_buffer buffer;
        boost::beast::error_code ec;
        ws.read(buffer, ec);
        for (int i = 0; i < kAnswers && !ec; ++i) ws.write(boost::asio::buffer(answer), ec);
        buffer.consume(buffer.size());
        if (!ec) ws.read(buffer, ec);
        if (!ec) ws.write(boost::asio::buffer(std::to_string(buffer.size())), ec);
        stop = true;
        watchdog.join();
        finished.set_value();
    });
    WsClient client = connect_ok(server.url());
    ASSERT_TRUE(client.send_text("go"));
    const std::string big(std::size_t{32} << 20, 'b');
    ASSERT_TRUE(client.send_text(big));
    for (int i = 0; i < kAnswers; ++i) {
        WsItem item = read_ok(client);
        ASSERT_EQ(item.kind, WsItem::Kind::Text);
        ASSERT_EQ(item.data.size(), answer.size());
    }
    WsItem size = read_ok(client);
    EXPECT_EQ(size.data, std::to_string(big.size()));
    EXPECT_EQ(finished.get_future().wait_for(test_support::kHangDeadline), std::future_status::ready);
}

// A zero time-out takes what has arrived, and waits for nothing.
TEST(WsClient, AZeroTimeOutTakesWhatHasArrived) {
    std::promise<void> written;
    WsTestServer server([&](PlainWs& ws) {
        ws.write(boost::asio::buffer(std::string("one")));
        ws.write(boost::asio::buffer(std::string("two")));
        written.set_value();
        boost::beast::flat_buffer buffer;
        ws.read(buffer);
    });
    WsClient client = connect_ok(server.url());
    ASSERT_EQ(written.get_future().wait_for(test_support::kHangDeadline), std::future_status::ready);
    std::vector<std::string> got;
    const auto deadline = std::chrono::steady_clock::now() + test_support::kHangDeadline;
    while (got.size() < 2 && std::chrono::steady_clock::now() < deadline) {
        WsItem item = read_ok(client, 0ms);
        if (item.kind == WsItem::Kind::TimedOut) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        got.push_back(item.data);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(read_ok(client, 0ms).kind, WsItem::Kind::TimedOut);
    // A bound against a hang: a zero time-out taken for none would wait for
    // a peer that sends nothing more until its pings went unanswered (60 s).
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    ASSERT_TRUE(client.send_text("bye"));
}

TEST(WsClient, PeerThatDropsTheConnectionIsAReadErrorAndASendError) {
    WsTestServer server([](PlainWs& ws) {
        boost::beast::error_code ignored;
        boost::beast::get_lowest_layer(ws).close(ignored);
    });
    WsClient client = connect_ok(server.url());
    auto item = client.read(test_support::kHangDeadline);
    ASSERT_FALSE(item);
    EXPECT_TRUE(item.error().message().starts_with("WS read: ")) << item.error().message();
    auto sent = client.send_text("x", "WS send chunk: ");
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().message().starts_with("WS send chunk: ")) << sent.error().message();
}

// After the client's first message, sends `frames` frames of `frame_bytes`
// bytes each as one binary message.
WsTestServer::Script send_message(std::size_t frames, std::size_t frame_bytes) {
    return [frames, frame_bytes](PlainWs& ws) {
        boost::beast::flat_buffer buffer;
        ws.read(buffer);
        ws.binary(true);
        ws.auto_fragment(false);
        const std::string part(frame_bytes, 'x');
        for (std::size_t i = 0; i < frames; ++i) ws.write_some(i + 1 == frames, boost::asio::buffer(part));
        boost::beast::error_code ignored;
        ws.read(buffer, ignored);
    };
}

TEST(WsClient, RefusesMessagesAndFramesOverTheLimits) {
    const WsOptions small{.message_limit = 1000, .frame_limit = 100};
    struct Case {
        const char* name;
        std::size_t frames;
        std::size_t frame_bytes;
        bool accepted;
    };
    const Case cases[] = {
        {"frames and message at the limits", 10, 100, true},
        {"one frame over the frame limit", 1, 101, false},
        {"frames within, message over", 11, 100, false},
        {"a long frame after short ones", 3, 150, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WsTestServer server(send_message(c.frames, c.frame_bytes));
        WsClient client = connect_ok(server.url(), small);
        ASSERT_TRUE(client.send_text("go"));
        auto item = client.read(test_support::kHangDeadline);
        if (c.accepted) {
            ASSERT_TRUE(item) << item.error().message();
            EXPECT_EQ(item->kind, WsItem::Kind::Binary);
            EXPECT_EQ(item->data.size(), c.frames * c.frame_bytes);
        } else {
            // Reported once, naming the limits; the connection is over.
            ASSERT_TRUE(item) << item.error().message();
            EXPECT_EQ(item->kind, WsItem::Kind::TooLarge);
            EXPECT_EQ(item->data, "at most 1000 bytes per message and 100 bytes per frame");
            EXPECT_FALSE(client.is_open());
            EXPECT_FALSE(client.read(test_support::kHangDeadline));
        }
    }
}

TEST(WsClient, DefaultFrameLimitIsSixteenMebibytes) {
    WsTestServer server(send_message(1, kFrameLimitBytes + 1));
    WsClient client = connect_ok(server.url());
    ASSERT_TRUE(client.send_text("go"));
    auto item = client.read(test_support::kHangDeadline);
    ASSERT_TRUE(item) << item.error().message();
    EXPECT_EQ(item->kind, WsItem::Kind::TooLarge);
}

// A check that says stop from the first time it is asked at or after the
// moment it is armed for (never before that), counting its asks and keeping
// the moment it first said stop. Arming it just before the wait it should
// end measures that wait from its own start, not from the connect before it.
struct StopCheck {
    using Clock = std::chrono::steady_clock;
    struct State {
        std::optional<Clock::time_point> at;
        std::optional<Clock::time_point> stopped;
        int asks = 0;
    };
    std::shared_ptr<State> state = std::make_shared<State>();

    void arm(Clock::time_point at) const { state->at = at; }
    std::function<bool()> check() const {
        return [s = state] {
            ++s->asks;
            if (s->stopped) return true;
            const auto now = Clock::now();
            if (!s->at || now < *s->at) return false;
            s->stopped = now;
            return true;
        };
    }
};

TEST(WsClient, AnInterruptEndsEveryWaitAtOnceAndDropsTheConnection) {
    // Waiting for a reply that never comes, with and without a time-out of
    // the read's own. The bounded read comes first: a read that stopped
    // asking the check would end there, at its time-out, instead of hanging.
    for (std::optional<std::chrono::milliseconds> timeout : {std::optional<std::chrono::milliseconds>{60000ms}, {}}) {
        SCOPED_TRACE(timeout ? "with a time-out" : "without a time-out");
        std::promise<boost::beast::error_code> gone;
        WsTestServer server([&gone](PlainWs& ws) {
            boost::beast::flat_buffer buffer;
            boost::beast::error_code ec;
            while (!ec) ws.read(buffer, ec);
            gone.set_value(ec);
        });
        StopCheck stop;
        WsClient client = connect_ok(server.url(), WsOptions{.interrupted = stop.check()});
        const auto start = std::chrono::steady_clock::now();
        stop.arm(start + 300ms);
        auto item = client.read(timeout);
        const auto end = std::chrono::steady_clock::now();
        ASSERT_FALSE(item);
        EXPECT_EQ(item.error().message(), "WS read: interrupted");
        EXPECT_TRUE(client.interrupted());
        ASSERT_TRUE(stop.state->stopped);
        // Ended by the stop, not before it: exact, since the check says stop
        // no earlier than 300 ms after the read began.
        EXPECT_GE(end - start, 300ms);
        // At once rather than at the read's own end (its 60 s time-out, or
        // never): a bound against a hang, measured from the stop.
        EXPECT_LT(end - *stop.state->stopped, 10s);
        EXPECT_EQ(client.send_text("more").error().message(), "WS send: interrupted");
        // The worker sees the connection go, dropped without a close frame.
        auto seen = gone.get_future();
        ASSERT_EQ(seen.wait_for(test_support::kHangDeadline), std::future_status::ready);
        EXPECT_NE(seen.get(), websocket::error::closed);
    }
    // Many short reads ask the check no more than once per poll period,
    // however long a loaded machine makes them take.
    WsTestServer quiet([](PlainWs& ws) {
        boost::beast::flat_buffer buffer;
        boost::beast::error_code ec;
        while (!ec) ws.read(buffer, ec);
    });
    StopCheck never;
    WsClient client = connect_ok(quiet.url(), WsOptions{.interrupted = never.check()});
    const int asked_before = never.state->asks;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 300; ++i) EXPECT_EQ(read_ok(client, 1ms).kind, WsItem::Kind::TimedOut);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LE(never.state->asks - asked_before, took / kInterruptPoll + 1);
}

TEST(WsClient, AnInterruptEndsAConnectThatGetsNoAnswer) {
    // A listener that never accepts: the TCP connection completes, the upgrade never does.
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor silent(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const std::string url = "ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/ws";
    StopCheck stop;
    stop.arm(std::chrono::steady_clock::now() + 300ms);
    auto client = WsClient::connect(url, WsOptions{.interrupted = stop.check()});
    const auto end = std::chrono::steady_clock::now();
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().message(), "WS connect: interrupted");
    // At once rather than at the connect's own 30 s deadline: a bound
    // against a hang, measured from the stop.
    ASSERT_TRUE(stop.state->stopped);
    EXPECT_LT(end - *stop.state->stopped, 10s);
}

TEST(WsClient, FramesArrivingWithTheUpgradeAnswerAreCountedFromTheirHeader) {
    // The first frame may share a TCP segment with the upgrade answer.
    WsTestServer server([](PlainWs& ws) {
        ws.write(boost::asio::buffer(std::string(90, 'a')));
        ws.write(boost::asio::buffer(std::string(100, 'b')));
        boost::beast::flat_buffer buffer;
        ws.read(buffer);
    });
    WsClient client = connect_ok(server.url(), WsOptions{.message_limit = 1000, .frame_limit = 100});
    EXPECT_EQ(read_ok(client).data, std::string(90, 'a'));
    EXPECT_EQ(read_ok(client).data, std::string(100, 'b'));
}

TEST(WsClient, CloseSendsACloseFrameWithoutStatusAndDropSendsNone) {
    std::promise<std::string> outcome;
    auto script = [&](PlainWs& ws) {
        if (test::read_until_close_frame(ws)) {
            outcome.set_value("close frame, code " + std::to_string(ws.reason().code));
        } else {
            outcome.set_value("no close frame");
        }
    };
    {
        WsTestServer server(script);
        WsClient client = connect_ok(server.url());
        const auto start = std::chrono::steady_clock::now();
        client.close();
        // This peer answers at once; that the answer is not waited for is
        // the next test's. Here only a bound against a hang.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        EXPECT_FALSE(client.is_open());
        auto f = outcome.get_future();
        ASSERT_EQ(f.wait_for(test_support::kHangDeadline), std::future_status::ready);
        // Beast's "no status" code.
        EXPECT_EQ(f.get(), "close frame, code " + std::to_string(websocket::close_code::none));
    }
    outcome = {};
    {
        WsTestServer server(script);
        WsClient client = connect_ok(server.url());
        client.drop();
        auto f = outcome.get_future();
        ASSERT_EQ(f.wait_for(test_support::kHangDeadline), std::future_status::ready);
        EXPECT_EQ(f.get(), "no close frame");
        auto sent = client.send_text("x");
        ASSERT_FALSE(sent);
        EXPECT_TRUE(sent.error().message().starts_with("WS send: "));
    }
}

TEST(WsClient, CloseDoesNotWaitForThePeersAnsweringClose) {
    // The peer reads nothing until the client's close has returned, so it
    // cannot have answered the close frame by then, however slow the machine.
    std::promise<void> closed;
    std::shared_future<void> close_returned = closed.get_future().share();
    std::promise<std::string> outcome;
    WsTestServer server([&outcome, close_returned](PlainWs& ws) {
        close_returned.wait_for(test_support::kHangDeadline);
        outcome.set_value(test::read_until_close_frame(ws) ? "close frame" : "no close frame");
    });
    WsClient client = connect_ok(server.url());
    const auto start = std::chrono::steady_clock::now();
    client.close();
    const auto took = std::chrono::steady_clock::now() - start;
    closed.set_value();
    // Waiting for the answer would have run the whole grace out; writing
    // the frame to a peer's empty socket buffers takes next to nothing.
    EXPECT_LT(took, WsClient::kCloseGrace);
    auto f = outcome.get_future();
    ASSERT_EQ(f.wait_for(test_support::kHangDeadline), std::future_status::ready);
    EXPECT_EQ(f.get(), "close frame");
}

TEST(WsClient, SendsTheTokenUnescapedInTheTarget) {
    WsTestServer server(echo);
    WsClient client = connect_ok(server.url() + "/ws?token=a&b=c%20");
    EXPECT_EQ(server.targets(), std::vector<std::string>{"/ws?token=a&b=c%20"});
}

TEST(WsClient, ConnectFailuresNameTheCauseButNeverTheToken) {
    const std::string token = "s3cr3t-t0ken";
    WsTestServer refusing([](PlainWs&) {}, 1, nullptr, [](test::Upgrade& u) {
        u.refuse_with = http::status::unauthorized;
    });
    // A port that nothing listens on: bind one and let it go.
    unsigned short closed_port = 0;
    {
        boost::asio::io_context ioc;
        boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
        closed_port = a.local_endpoint().port();
    }
    const std::string urls[] = {
        refusing.url() + "/ws?token=" + token,
        "ws://127.0.0.1:" + std::to_string(closed_port) + "/ws?token=" + token,
        "http://127.0.0.1:1/ws?token=" + token,
        "ws://user@host/ws?token=" + token,
        "ws://no-such-host.invalid/ws?token=" + token,
    };
    for (const std::string& url : urls) {
        SCOPED_TRACE(url);
        auto client = WsClient::connect(url);
        ASSERT_FALSE(client);
        const std::string text = client.error().message();
        EXPECT_TRUE(text.starts_with("WS connect: ")) << text;
        EXPECT_EQ(text.find(token), std::string::npos) << text;
        EXPECT_GT(text.size(), std::string("WS connect: ").size());
    }
}

// A worker declines the upgrade for a path that is not its route (404) and
// for a token it does not take (401): the text names the status, and for 401
// says what to mend, never showing the token.
TEST(WsClient, ADeclinedHandshakeNamesTheStatusAndNeverTheToken) {
    const std::string token = "s3cr3t-t0ken";
    const std::string declined = "the WebSocket handshake was declined with ";
    struct Case {
        http::status status;
        std::string query;
        std::string cause;
    };
    const Case cases[] = {
        {http::status::unauthorized, "?token=" + token, declined + "401 Unauthorized: the token was refused"},
        {http::status::unauthorized, "", declined + "401 Unauthorized: a token is needed and none was given"},
        {http::status::not_found, "?token=" + token, declined + "404 Not Found"},
        {http::status::bad_request, "", declined + "400 Bad Request"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cause);
        WsTestServer server([](PlainWs&) {}, 1, nullptr, [&c](test::Upgrade& u) { u.refuse_with = c.status; });
        auto client = WsClient::connect(server.url() + "/ws" + c.query);
        ASSERT_FALSE(client);
        EXPECT_EQ(client.error().message(), "WS connect: " + server.url() + ": " + c.cause);
    }
}

class WsClientTls : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("vorn-ws-tls-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    static std::unique_ptr<boost::asio::ssl::context> server_context(const test::TestPki& pki) {
        auto ctx = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
        ctx->use_certificate_chain(boost::asio::buffer(pki.cert_pem));
        ctx->use_private_key(boost::asio::buffer(pki.key_pem), boost::asio::ssl::context::pem);
        return ctx;
    }

    static void secure_echo(SecureWs& ws) {
        boost::beast::flat_buffer buffer;
        for (;;) {
            ws.read(buffer);
            ws.text(ws.got_text());
            ws.write(buffer.data());
            buffer.consume(buffer.size());
        }
    }

    std::filesystem::path dir_;
};

TEST_F(WsClientTls, TalksToAServerWhoseCertificateNamesTheHost) {
    const test::TestPki pki = test::make_test_pki(dir_, "localhost", true);
    auto ctx = server_context(pki);
    for (const char* host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        SecureWsTestServer server(secure_echo, 1, ctx.get());
        WsClient client = connect_ok(server.url("wss", host) + "/ws", WsOptions{.extra_ca_file = pki.ca_file});
        ASSERT_TRUE(client.send_text("over tls"));
        WsItem item = read_ok(client);
        EXPECT_EQ(item.kind, WsItem::Kind::Text);
        EXPECT_EQ(item.data, "over tls");
    }
}

TEST_F(WsClientTls, RefusesACertificateForAnotherNameOrFromAnUnknownAuthority) {
    const test::TestPki other_name = test::make_test_pki(dir_, "other.example");
    auto ctx = server_context(other_name);
    {
        SecureWsTestServer server(secure_echo, 1, ctx.get());
        auto client = WsClient::connect(server.url("wss", "localhost") + "/ws?token=tls-secret",
                                        WsOptions{.extra_ca_file = other_name.ca_file});
        ASSERT_FALSE(client);
        EXPECT_TRUE(client.error().message().starts_with("WS connect: ")) << client.error().message();
        EXPECT_EQ(client.error().message().find("tls-secret"), std::string::npos);
    }
    {
        // Trusted only by the system's roots, which do not know the test authority.
        const test::TestPki right_name = test::make_test_pki(dir_, "localhost");
        auto right_ctx = server_context(right_name);
        SecureWsTestServer server(secure_echo, 1, right_ctx.get());
        auto client = WsClient::connect(server.url("wss", "localhost") + "/ws");
        ASSERT_FALSE(client);
        EXPECT_TRUE(client.error().message().starts_with("WS connect: ")) << client.error().message();
    }
}

}  // namespace
}  // namespace vorn::client
