// What uploads and WebSocket messages hold, and what decoding them builds,
// counts against one budget shared by every connection: an upload the budget
// cannot take is answered 413 with a text; a message that the whole budget
// could never hold fails its connection with 1009 and a reason, and one that
// fits it alone waits for room in line, holding nothing, its connection's
// reading paused.
// Bodies of small integers once decoded to fifteen times their size
// whatever the worker had left.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "python_support.hpp"
#include "raw_ws_peer.hpp"
#include "server_fixture.hpp"
#include "server_test_support.hpp"
#include "vorn/protocol/coordinator_to_worker.hpp"
#include "vorn/server/frame_actions.hpp"
#include "vorn/protocol/message_estimate.hpp"
#include "vorn/protocol/stream_message.hpp"
#include "vorn/protocol/worker_to_coordinator.hpp"
#include "vorn/core/decode_estimate.hpp"
#include "vorn/core/value_json.hpp"
#include "vorn/core/value_msgpack.hpp"

namespace vorn::server::test {
namespace {

using namespace std::chrono_literals;

ServedConfig with_budget(std::uint64_t bytes, std::uint64_t max_upload = 0) {
    ServedConfig config;
    config.limits.memory_budget_bytes = bytes;
    config.limits.max_upload_bytes = max_upload;
    return config;
}

// A MessagePack array of `n` small integers (one byte each).
std::string small_integers(std::size_t n) {
    std::string out;
    out.push_back(static_cast<char>(0xdd));
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
    for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(i % 100));
    return out;
}

// ["Tensor", [[n small integers], [n]]]: n bytes that decode to 8n.
std::string small_integer_tensor(std::size_t n) {
    std::string out = "\x92\xa6Tensor\x92";
    out += small_integers(n);
    out += "\x91\xce";
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
    return out;
}

std::string zeros_document(std::size_t n) {
    std::string out = R"({"type":"Json","data":[)";
    for (std::size_t i = 0; i < n; ++i) out += i ? ",0" : "0";
    return out + "]}";
}

// The answer to a head that announces `length` bytes and sends none of them.
HttpAnswer announce_upload(std::uint16_t port, std::uint64_t length) {
    net::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.expires_after(kWait);
    stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    const std::string head =
        "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    net::write(stream, net::buffer(head));
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    beast::error_code ec;
    http::read(stream, buffer, res, ec);
    if (ec) return {};
    return {res.result_int(), res.body(), std::string(res[http::field::content_type]), res.keep_alive()};
}

TEST(MemoryBudget, AnUploadThatWouldPassTheBudgetIsRefusedWithAText) {
    struct Case {
        const char* name;
        ServedConfig config;
        std::string body;         // sent whole, unless `announced` is set
        std::uint64_t announced;  // only a head with this length
        std::string text;         // the answer's start
    };
    const std::string tail = "; this worker holds at most 4000000 bytes of uploads and messages at once";
    const std::vector<Case> cases = {
        {"a tensor of small integers, eight times its bytes", with_budget(4'000'000), small_integer_tensor(1'000'000),
         0, "upload refused: storing it needs "},
        {"a document of zeros, a node each", with_budget(4'000'000), zeros_document(100'000), 0,
         "upload refused: storing it needs "},
        {"a length announced past the whole budget", with_budget(4'000'000, 8'000'000), "", 5'000'000,
         "upload refused: 5000000 bytes announced"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServedWorker w(c.config);
        const HttpAnswer answer = c.announced ? announce_upload(w.port(), c.announced)
                                              : http_request(w.port(), http::verb::post, "/upload", c.body);
        EXPECT_EQ(answer.status, 413U);
        EXPECT_TRUE(answer.body.starts_with(c.text)) << answer.body;
        EXPECT_TRUE(answer.body.ends_with(tail)) << answer.body;
        EXPECT_EQ(w.stored_files(), 0U);
        EXPECT_TRUE(ServedWorker::eventually([&] { return w.server->memory_held() == 0; }));
        EXPECT_LE(w.server->memory_held_peak(), 4'000'000U);
    }
    // Within the budget an upload is taken, and gives back what it held.
    ServedWorker w(with_budget(4'000'000));
    std::vector<double> floats(20'000);
    for (std::size_t i = 0; i < floats.size(); ++i) floats[i] = 0.5 + static_cast<double>(i);
    const auto taken = http_request(w.port(), http::verb::post, "/upload",
                                    value_to_json_text(Value::tensor(floats, {floats.size()})));
    EXPECT_EQ(taken.status, 200U) << taken.body;
    // All of it once the value kept for its plan, which keeps its room, goes.
    EXPECT_EQ(w.state().local_store->recent()->size(), 1U);
    w.state().local_store->recent()->let_go();
    EXPECT_EQ(w.server->memory_held(), 0U);
    EXPECT_GT(w.server->memory_held_peak(), 0U);
}

// An upload's whole request sent on a connection of its own, and the answer.
HttpAnswer send_upload(std::uint16_t port, const std::string& request) {
    net::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.expires_after(kWait);
    stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    beast::error_code ec;
    net::write(stream, net::buffer(request), ec);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res, ec);
    if (ec) return {};
    return {res.result_int(), res.body(), std::string(res[http::field::content_type]), res.keep_alive()};
}

std::string upload_head(std::string_view length_field) {
    return "POST /upload HTTP/1.1\r\nHost: x\r\n" + std::string(length_field) + "\r\n\r\n";
}

// `total` bytes in chunks of 64 KiB: the worker reads up to the bound and
// refuses at the head of the chunk that passes it, so that little is left
// unread when it answers.
std::string chunks_of(std::size_t total) {
    constexpr std::size_t kPiece = 64 * 1024;
    std::string out;
    for (std::size_t sent = 0; sent < total; sent += kPiece) {
        const std::size_t n = std::min(kPiece, total - sent);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        out += size + std::string(n, 'y') + "\r\n";
    }
    return out;
}

std::uint64_t machine_memory() {
    return static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// The memory a worker announces (a `memory` given at start-up lowers it)
// bounds what it takes, as it bounds its templates: one upload or message
// at most a quarter of it, answered and closed with the texts of any
// bound; more than the machine has changes nothing. A worker announcing
// 4 GiB once took uploads of a quarter of the machine's memory.
TEST(MemoryBudget, TheAnnouncedMemoryBoundsAnUploadAndAMessage) {
    struct Case {
        const char* name;
        std::uint64_t announced;
        std::uint64_t bound;
    };
    const std::vector<Case> cases = {
        {"less than the machine has", 64 << 20, 16 << 20},
        {"more than the machine has", std::uint64_t{1} << 50, machine_memory() / 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServedWorker w({.ram_bytes = c.announced});
        const std::string over = std::to_string(c.bound + 1);
        const std::string takes = "; this worker takes uploads of at most " + std::to_string(c.bound) + " bytes";
        const HttpAnswer announced = send_upload(w.port(), upload_head("Content-Length: " + over));
        EXPECT_EQ(announced.status, 413U);
        EXPECT_EQ(announced.body, "upload refused: " + over + " bytes announced" + takes);

        RawWsPeer peer(w.port());
        ASSERT_TRUE(peer.upgraded());
        ASSERT_TRUE(peer.send(RawWsPeer::head(kBinaryOpcode, true, c.bound + 1)));
        const auto close = peer.close_frame();
        ASSERT_TRUE(close);
        EXPECT_EQ(close->close_code(), 1009U);
        EXPECT_EQ(close->close_reason(),
                  "message too large: this worker takes messages of at most " + std::to_string(c.bound) + " bytes");
        peer.close();
    }
    // A chunked body past the lowered bound is cut as it passes it, and a
    // body at the bound is taken.
    ServedWorker w({.ram_bytes = 64 << 20});
    const HttpAnswer chunked =
        send_upload(w.port(), upload_head("Transfer-Encoding: chunked") + chunks_of((16 << 20) + 1));
    EXPECT_EQ(chunked.status, 413U);
    EXPECT_EQ(chunked.body,
              "upload refused: the body passed the limit; this worker takes uploads of at most 16777216 bytes");
    EXPECT_EQ(w.stored_files(), 0U);
    std::string at_bound = value_to_json_text(Value::tensor({1.0, 2.0}, {2}));
    at_bound.resize(16 << 20, ' ');
    const HttpAnswer taken = http_request(w.port(), http::verb::post, "/upload", at_bound);
    EXPECT_EQ(taken.status, 200U) << taken.body;
    EXPECT_EQ(w.stored_files(), 1U);
}

// Uploads under way together are held to half the announced memory: two
// of 12 MiB hold 24 of a worker's 32 MiB budget (it announces 64 MiB). A
// third is read to disk and waits for room, holding nothing of the budget,
// and is stored once the first two have gone; past its bound a waiting
// upload is answered 503, saying it waited.
TEST(MemoryBudget, UploadsThatFitWaitTogetherForRoomInTheBudget) {
    for (const bool waits_too_long : {false, true}) {
        SCOPED_TRACE(waits_too_long ? "past its bound" : "served");
        ServedConfig config{.ram_bytes = 64 << 20};
        config.limits.upload_room_wait = 1s;
        if (!waits_too_long) config.limits.upload_room_wait = 600s;
        ServedWorker w(config);
        const std::string length = "Content-Length: " + std::to_string(12 << 20);
        net::io_context ioc;
        std::vector<beast::tcp_stream> holders;
        for (int i = 0; i < 2; ++i) {
            holders.emplace_back(ioc);
            holders.back().expires_after(kWait);
            holders.back().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), w.port()));
            net::write(holders.back(), net::buffer(upload_head(length)));
        }
        ASSERT_TRUE(ServedWorker::eventually([&] { return w.server->memory_held() == std::uint64_t{24} << 20; }));
        // Half a million floats: 4.5 MB that need about 17 MB to store,
        // more than the 8 MiB left and less than the whole budget.
        std::vector<double> floats(500'000);
        for (std::size_t i = 0; i < floats.size(); ++i) floats[i] = 0.25 + static_cast<double>(i);
        const auto packed = value_to_msgpack(Value::tensor(floats, {floats.size()}));
        const std::string body(packed.begin(), packed.end());
        const auto estimate = estimate_value_decode(body);
        ASSERT_GT(estimate.decoding + estimate.text, std::uint64_t{8} << 20);
        ASSERT_LT(estimate.decoding + estimate.text, std::uint64_t{32} << 20);
        HttpAnswer third;
        std::thread sender([&] { third = http_request(w.port(), http::verb::post, "/upload", body); });
        ASSERT_TRUE(ServedWorker::eventually([&] { return w.server->memory_audit().waiting == 1; }));
        const auto audit = w.server->memory_audit();
        EXPECT_EQ(audit.in_use, std::uint64_t{24} << 20) << "the waiting upload holds part of the budget";
        EXPECT_EQ(audit.in_use, audit.held_by_reservations);
        if (!waits_too_long) {
            for (auto& h : holders) h.socket().close();
        }
        sender.join();
        if (waits_too_long) {
            EXPECT_EQ(third.status, 503U);
            EXPECT_TRUE(third.body.starts_with("upload refused after 1 s of waiting for memory: it needs ")) << third.body;
            EXPECT_EQ(w.stored_files(), 0U);
            for (auto& h : holders) h.socket().close();
        } else {
            EXPECT_EQ(third.status, 200U) << third.body;
            EXPECT_EQ(w.stored_files(), 1U);
        }
        EXPECT_LE(w.server->memory_held_peak(), std::uint64_t{32} << 20);
        EXPECT_TRUE(ServedWorker::eventually([&] { return w.server->memory_held() == 0; }));
    }
}

TEST(MemoryBudget, AMessageThatWouldPassTheBudgetClosesItsConnection) {
    struct Case {
        const char* name;
        std::string sent;
    };
    const std::vector<Case> cases = {
        // 100,005 bytes that decode to a node each: far past 1 MB.
        {"its decoding", RawWsPeer::head(kBinaryOpcode, true, 100'005) + small_integers(100'000)},
        // Its bytes alone past the budget: refused at the head.
        {"its bytes", RawWsPeer::head(kTextOpcode, true, 1'000'001)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServedWorker w(with_budget(1'000'000));
        RawWsPeer peer(w.port());
        ASSERT_TRUE(peer.upgraded());
        ASSERT_TRUE(peer.send(c.sent));
        const auto close = peer.close_frame();
        ASSERT_TRUE(close);
        EXPECT_EQ(close->close_code(), 1009U);
        EXPECT_TRUE(close->close_reason().starts_with("message too large for the worker's memory: it needs "))
            << close->close_reason();
        EXPECT_TRUE(ServedWorker::eventually([&] { return w.server->memory_held() == 0; }));
        EXPECT_LE(w.server->memory_held_peak(), 1'000'000U);
        peer.close();
    }
}

// A Ping text padded with blanks to `size` bytes: it decodes to almost
// nothing, so what it needs is about its bytes.
std::string padded_ping(std::size_t size) {
    std::string ping = R"({"type":"Ping"})";
    ping.resize(size, ' ');
    return ping;
}

// `holder` sends the first 700,000 bytes of a message that never ends: the
// worker holds them in its budget until the connection goes.
void hold_part_of_a_message(ServedWorker& w, RawWsPeer& holder) {
    ASSERT_TRUE(holder.upgraded());
    ASSERT_TRUE(holder.send_frame(kTextOpcode, false, std::string(700'000, ' ')));
    ASSERT_TRUE(ServedWorker::eventually([&] { return w.server->memory_held() == 700'000; }));
}

// A connection holds 700,000 bytes of a message half sent. Another's message
// fits the budget alone but not now: it waits in line, holding nothing of
// the budget (its bytes are set aside), unanswered and not refused, and is
// served once the first connection goes.
TEST(MemoryBudget, AMessageThatFitsWaitsHoldingNothingAndIsServedOnceThereIsRoom) {
    ServedWorker w(with_budget(1'000'000));
    RawWsPeer holder(w.port());
    ASSERT_NO_FATAL_FAILURE(hold_part_of_a_message(w, holder));

    RawWsPeer waiter(w.port());
    ASSERT_TRUE(waiter.upgraded());
    ASSERT_TRUE(waiter.send_frame(kTextOpcode, true, padded_ping(400'000)));
    ASSERT_TRUE(ServedWorker::eventually([&] { return w.server->memory_audit().waiting == 1; }));
    // Load can only make this pass later, never fail.
    EXPECT_FALSE(waiter.sends_within(300ms)) << "answered or refused while the budget was taken";
    const auto audit = w.server->memory_audit();
    EXPECT_EQ(audit.in_use, 700'000U) << "the waiting message holds part of the budget";
    EXPECT_EQ(audit.in_use, audit.held_by_reservations);

    holder.close();
    const auto reply = waiter.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload, R"({"type":"Pong"})");
    waiter.close();
    EXPECT_TRUE(ServedWorker::eventually([&] { return w.server->memory_held() == 0; }));
    EXPECT_LE(w.server->memory_held_peak(), 1'000'000U);
}

// Messages that wait are served in the order their connections came to
// wait: here each needs most of the budget, so one is served at a time,
// and each connection is answered before the next one's turn.
TEST(MemoryBudget, WaitingMessagesAreServedInArrivalOrder) {
    ServedWorker w(with_budget(1'000'000));
    RawWsPeer holder(w.port());
    ASSERT_NO_FATAL_FAILURE(hold_part_of_a_message(w, holder));
    std::vector<std::unique_ptr<RawWsPeer>> waiters;
    for (std::size_t i = 0; i < 3; ++i) {
        waiters.push_back(std::make_unique<RawWsPeer>(w.port()));
        ASSERT_TRUE(waiters.back()->upgraded());
        ASSERT_TRUE(waiters.back()->send_frame(kTextOpcode, true, padded_ping(600'000)));
        ASSERT_TRUE(ServedWorker::eventually([&] { return w.server->memory_audit().waiting == i + 1; }));
    }
    holder.close();
    std::vector<int> answered;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (answered.size() < waiters.size() && std::chrono::steady_clock::now() < deadline) {
        for (std::size_t i = 0; i < waiters.size(); ++i) {
            if (std::find(answered.begin(), answered.end(), static_cast<int>(i)) != answered.end()) continue;
            if (waiters[i]->sends_within(0ms)) answered.push_back(static_cast<int>(i));
        }
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(answered, (std::vector<int>{0, 1, 2}));
    for (auto& p : waiters) {
        const auto reply = p->read();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->payload, R"({"type":"Pong"})");
        p->close();
    }
    EXPECT_TRUE(ServedWorker::eventually([&] { return w.server->memory_held() == 0; }));
}

TEST(MemoryBudget, AMessageThatWaitsPastItsBoundIsRefusedSayingItWaited) {
    ServedConfig config = with_budget(1'000'000);
    config.limits.room_wait = 1s;
    ServedWorker w(config);
    // The holder's message keeps coming, a byte at a time: it is not cut
    // for its idle limit (half the wait), so only the wait ends the waiter's.
    RawWsPeer holder(w.port());
    ASSERT_TRUE(holder.upgraded());
    ASSERT_TRUE(holder.send(RawWsPeer::head(kTextOpcode, false, 700'000) + std::string(600'000, ' ')));
    ASSERT_TRUE(ServedWorker::eventually([&] { return w.server->memory_held() == 700'000; }));
    Trickle trickle(holder, 100'000);
    RawWsPeer waiter(w.port());
    ASSERT_TRUE(waiter.upgraded());
    ASSERT_TRUE(waiter.send_frame(kTextOpcode, true, padded_ping(400'000)));
    const auto close = waiter.close_frame();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->close_code(), 1013U);
    EXPECT_TRUE(close->close_reason().starts_with("message refused after 1 s of waiting for memory: it needs "))
        << close->close_reason();
    EXPECT_TRUE(close->close_reason().ends_with(" of 1000000 are free")) << close->close_reason();
    waiter.close();
    EXPECT_TRUE(ServedWorker::eventually([&] { return w.server->memory_audit().waiting == 0; }));
    EXPECT_EQ(w.server->memory_held(), 700'000U);
    trickle.stop();
    holder.close();
    EXPECT_TRUE(ServedWorker::eventually([&] { return w.server->memory_held() == 0; }));
}

// Six connections each send the first half of a message, then the second:
// together their bytes are more than the budget, so some halves must go to
// disk while others grow. Holding part of a message never makes another
// connection's message wait for it: every one is answered.
TEST(MemoryBudget, ConnectionsHoldingPartsOfTheirMessagesNeverWaitOnEachOther) {
    ServedWorker w(with_budget(1'000'000));
    std::vector<std::unique_ptr<RawWsPeer>> peers;
    const std::string ping = padded_ping(500'000);
    for (int i = 0; i < 6; ++i) {
        peers.push_back(std::make_unique<RawWsPeer>(w.port()));
        ASSERT_TRUE(peers.back()->upgraded());
        ASSERT_TRUE(peers.back()->send_frame(kTextOpcode, false, std::string_view(ping).substr(0, 250'000)));
    }
    for (auto& p : peers) {
        ASSERT_TRUE(p->send_frame(kContinuationOpcode, true, std::string_view(ping).substr(250'000)));
    }
    for (auto& p : peers) {
        const auto reply = p->read();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->payload, R"({"type":"Pong"})");
    }
    for (auto& p : peers) p->close();
    EXPECT_TRUE(ServedWorker::eventually([&] { return w.server->memory_held() == 0; }));
    EXPECT_LE(w.server->memory_held_peak(), 1'000'000U);
}

// A message refused for what its decoding needs, while the connection's
// next message is still arriving: the refusal fails that connection only,
// and nothing the read in flight uses is let go under it (the session once
// freed its read buffer there, and a worker streaming large chunks died of
// it). Under AddressSanitizer a write into freed memory ends the run.
TEST(MemoryBudget, ARefusedMessageWhileTheNextOneArrivesFailsOnlyItsConnection) {
    ServedWorker w(with_budget(1'000'000));
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        RawWsPeer peer(w.port());
        ASSERT_TRUE(peer.upgraded());
        // 100,005 bytes that decode to far more than the budget, then a
        // message in many small frames, sent while the first is judged.
        ASSERT_TRUE(peer.send(RawWsPeer::head(kBinaryOpcode, true, 100'005) + small_integers(100'000)));
        ASSERT_TRUE(peer.send_frame(kTextOpcode, false, std::string(500, ' ')));
        for (int sent = 0; sent < 700 && !peer.sends_within(0ms); ++sent) {
            if (!peer.send_frame(kContinuationOpcode, false, std::string(500, ' '))) break;
            if (sent % 50 == 0) std::this_thread::sleep_for(200us);
        }
        const auto close = peer.close_frame();
        ASSERT_TRUE(close);
        EXPECT_EQ(close->close_code(), 1009U);
        peer.close();
    }
    RawWsPeer after(w.port());
    ASSERT_TRUE(after.upgraded());
    ASSERT_TRUE(after.send_frame(kTextOpcode, true, R"({"type":"Ping"})"));
    const auto reply = after.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload, R"({"type":"Pong"})");
    after.close();
    EXPECT_TRUE(ServedWorker::eventually([&] { return w.server->memory_held() == 0; }));
}


// What decoding `bytes` builds: the room its message keeps once decoded.
std::uint64_t decoded_room(std::string_view bytes, bool binary) {
    const auto estimate = binary ? estimate_stream_message(bytes) : estimate_control_message(bytes);
    return estimate.decoding + estimate.text;
}

// A ping that the budget holds alone but not beside `answer` (a message's
// room, with what decoding it builds).
std::string ping_fitting_alone_but_not_beside(std::uint64_t budget, std::uint64_t answer) {
    std::string ping = padded_ping(budget - answer / 2);
    return padded_ping(ping.size() - decoded_room(ping, false));
}

// A plan or a stream start queued behind a running plan whose client goes
// (its connection reset, as a killed process's is) gives back its room in
// the budget at once, while the first plan still runs, and a live client's
// message that needs the room is served. The room was once held until the
// queued work's turn came, and such a message waited for it (and was
// refused after its minute).
TEST(MemoryBudget, QueuedWorkWhoseClientGoesGivesBackItsRoomAtOnce) {
    std::vector<double> floats(20'000);
    for (std::size_t i = 0; i < floats.size(); ++i) floats[i] = 0.25 + static_cast<double>(i);
    // Never run: its client goes while it waits.
    SerializedPlan queued = testing::chain_plan({"never"}, "gone");
    queued.input = InputSource::inline_value(Value::tensor(floats, {floats.size()}));
    const std::string plan_text = CoordinatorToWorker{CoordinatorToWorker::AssignPlan{queued}}.serialize();
    const auto packed =
        StreamMessage{StreamMessage::StreamBegin{"gone", "gone", std::nullopt, Box<SerializedPlan>(queued)}}
            .to_msgpack();
    struct Case {
        const char* name;
        bool binary;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"a plan", false, plan_text},
        {"a stream start", true, std::string(packed.begin(), packed.end())},
    };
    SerializedPlan running = testing::chain_plan({"wait"}, "first");
    running.input = InputSource::inline_value(testing::vec({1}));
    const std::string first_text = CoordinatorToWorker{CoordinatorToWorker::AssignPlan{running}}.serialize();
    // Room for the first plan's message and for one queued message besides.
    std::uint64_t budget = first_text.size() + decoded_room(first_text, false) + 64 * 1024;
    std::uint64_t largest = 0;
    for (const Case& c : cases) largest = std::max<std::uint64_t>(largest, c.bytes.size() + decoded_room(c.bytes, c.binary));
    budget += largest;

    ServedWorker w(with_budget(budget));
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
    const auto let_the_first_go = [&] {
        if (!std::exchange(let_go, true)) release.set_value();
    };
    // A failed assertion leaves the first plan's filter waiting no longer.
    struct AtEnd {
        std::function<void()> run;
        ~AtEnd() { run(); }
    } const at_end{let_the_first_go};
    RawWsPeer first(w.port());
    ASSERT_TRUE(first.upgraded());
    ASSERT_TRUE(first.send_frame(kTextOpcode, true, first_text));
    ASSERT_EQ(entered.get_future().wait_for(kWait), std::future_status::ready);
    // What the running plan's message holds, for as long as it runs.
    const std::uint64_t before = w.server->memory_held();

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t room = decoded_room(c.bytes, c.binary);
        {
            RawWsPeer gone(w.port());
            ASSERT_TRUE(gone.upgraded());
            ASSERT_TRUE(gone.send_frame(c.binary ? kBinaryOpcode : kTextOpcode, true, c.bytes));
            // Decoded: its bytes given back, what they built kept.
            ASSERT_TRUE(ServedWorker::eventually([&] { return w.server->memory_held() == before + room; }, kWait))
                << w.server->memory_held() << " held, " << before << " + " << room << " expected";
            gone.reset();
        }
        EXPECT_TRUE(ServedWorker::eventually([&] { return w.server->memory_held() == before; }, kWait * 4))
            << w.server->memory_held() << " bytes held, " << before << " before the queued work came";

        // A live client's message that needs part of that room is served.
        std::string ping = padded_ping(budget - before - room / 2);
        const std::uint64_t need = ping.size() + decoded_room(ping, false);
        ASSERT_GT(need, budget - before - room);
        ASSERT_LE(need, budget - before);
        RawWsPeer live(w.port());
        ASSERT_TRUE(live.upgraded());
        ASSERT_TRUE(live.send_frame(kTextOpcode, true, ping));
        const auto reply = live.read();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->payload, R"({"type":"Pong"})");
        live.close();
        ASSERT_TRUE(ServedWorker::eventually([&] { return w.server->memory_held() == before; }, kWait));
    }
    let_the_first_go();
    const auto answer = first.read();
    ASSERT_TRUE(answer);
    const auto result = WorkerToCoordinator::deserialize(answer->payload);
    ASSERT_TRUE(result && result->is<WorkerToCoordinator::PlanResult>()) << answer->payload;
    EXPECT_TRUE(result->as<WorkerToCoordinator::PlanResult>().result.is_success()) << answer->payload;
    first.close();
    EXPECT_TRUE(ServedWorker::eventually([&] { return w.server->memory_held() == 0; }, kWait));
}

// A message's room in the budget lasts until its answer has been written: a
// peer that reads slowly (here not at all) keeps the answer's room, and
// another connection's message that needs it waits until the answer is
// read. A stream chunk's room covers the copies its work makes as well:
// beside what decoding built, the room its bytes had. Both once went back
// as the work ended, the answer still unwritten and the copies uncounted,
// and a worker streaming chunks of a million rows to four clients went
// twice past its budget.
TEST(MemoryBudget, AnAnswerKeepsItsMessagesRoomUntilItIsWritten) {
    // An answer of some 8 MB: more than the sockets between the worker and
    // a peer that reads nothing can take.
    std::vector<double> floats(900'000);
    for (std::size_t i = 0; i < floats.size(); ++i) floats[i] = 0.25 + static_cast<double>(i);
    const Value x = Value::tensor(floats, {floats.size()});
    SerializedPlan plan = testing::chain_plan({"seen"}, "s");
    const auto begin = StreamMessage{StreamMessage::StreamBegin{"s", "s", std::nullopt, Box<SerializedPlan>(plan)}}
                           .to_msgpack();
    const auto chunk = StreamMessage{StreamMessage::ChunkData{"s", 0, x}}.to_msgpack();
    const auto chunk_answer = StreamMessage{StreamMessage::ChunkResult{"s", 0, x}}.to_msgpack();
    plan.input = InputSource::inline_value(x);
    const std::string plan_text = CoordinatorToWorker{CoordinatorToWorker::AssignPlan{plan}}.serialize();
    struct Case {
        const char* name;
        bool binary;
        std::string bytes;
        // Held while its work runs, beside what decoding its bytes built.
        bool keeps_bytes_room;
        // Its answer, or one as long but for its duration's digits.
        std::uint64_t answer;
    };
    const std::vector<Case> cases = {
        {"a stream chunk", true, std::string(chunk.begin(), chunk.end()), true, chunk_answer.size()},
        {"a plan", false, plan_text, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t decoded = decoded_room(c.bytes, c.binary);
        const std::uint64_t budget = c.bytes.size() + decoded + (std::uint64_t{1} << 20);
        ServedConfig config = with_budget(budget);
        // The peer reads nothing until the waiter waits, which may take a
        // while with every core busy: no idle limit cuts it meanwhile.
        config.limits.answer_idle_timeout = kWait;
        config.limits.room_wait = 2 * kWait;
        ServedWorker w(config);
        const std::uint64_t answer =
            c.answer ? c.answer
                     : plan_result_text(w.state().worker.worker_id(), "s",
                                        PlanResult::success(OutputDelivery::inline_value(x), 0))
                           .size();
        ASSERT_GT(answer, std::uint64_t{6} << 20);
        std::atomic<std::uint64_t> held_at_work{0};
        {
            std::lock_guard lock(w.state().worker_mutex);
            w.state().worker.library().register_filter(
                "seen", std::make_shared<testing::StageFilter>(
                            StreamMode::independent(), [&](const Value& in, const Value&) -> Result<Value> {
                                held_at_work = w.server->memory_held();
                                return in;
                            }));
        }
        RawWsPeer slow(w.port(), 64 * 1024);
        ASSERT_TRUE(slow.upgraded());
        if (c.binary) {
            ASSERT_TRUE(slow.send_frame(kBinaryOpcode, true, std::string(begin.begin(), begin.end())));
        }
        ASSERT_TRUE(slow.send_frame(c.binary ? kBinaryOpcode : kTextOpcode, true, c.bytes));
        ASSERT_TRUE(ServedWorker::eventually([&] { return held_at_work != 0; }));
        EXPECT_EQ(held_at_work, decoded + (c.keeps_bytes_room ? c.bytes.size() : 0));
        // The work has ended; its answer, unread, keeps its room.
        ASSERT_TRUE(ServedWorker::eventually([&] {
            const std::uint64_t held = w.server->memory_held();
            return held >= answer && held <= answer + 32;
        })) << w.server->memory_held() << " bytes held for an answer of " << answer;

        const std::string ping = ping_fitting_alone_but_not_beside(budget, answer);
        ASSERT_GT(ping.size() + decoded_room(ping, false), budget - answer);
        ASSERT_LE(ping.size() + decoded_room(ping, false), budget);
        RawWsPeer waiter(w.port());
        ASSERT_TRUE(waiter.upgraded());
        ASSERT_TRUE(waiter.send_frame(kTextOpcode, true, ping));
        ASSERT_TRUE(ServedWorker::eventually([&] { return w.server->memory_audit().waiting == 1; }));

        std::uint64_t read = 0;
        for (bool last = false; !last;) {
            const auto frame = slow.read();
            ASSERT_TRUE(frame);
            read += frame->payload.size();
            last = frame->fin;
        }
        EXPECT_GE(read, answer);
        const auto pong = waiter.read();
        ASSERT_TRUE(pong);
        EXPECT_EQ(pong->payload, R"({"type":"Pong"})");
        slow.close();
        waiter.close();
        EXPECT_TRUE(ServedWorker::eventually([&] { return w.server->memory_held() == 0; }));
        EXPECT_LE(w.server->memory_held_peak(), budget);
    }
}

// An answer keeps its room until it is written, so a client that takes
// none of it would keep that room, and everyone waiting for it, for ever: a
// client that takes no byte of its answer for the answer's idle limit is
// dropped, and the room goes to the message waiting for it. That limit is
// never more than half the time a message may wait for room: a message that
// began to wait as the client stopped is served, not refused. With both a
// minute, whatever waited at the stop was once refused first (1013, at 60.2 s).
TEST(MemoryBudget, AnAnswerItsClientTakesNothingOfGivesItsRoomBackAfterTheIdleLimit) {
    struct Case {
        const char* name;
        std::chrono::steady_clock::duration answer_idle;
        std::chrono::steady_clock::duration room_wait;
        const char* cut_after;
    };
    const std::vector<Case> cases = {
        {"its own idle limit", 1s, 60s, "1 s"},
        // An idle limit as long as the wait is cut at half the wait.
        {"half the room wait", 6s, 6s, "3 s"},
    };
    std::vector<double> floats(900'000);
    for (std::size_t i = 0; i < floats.size(); ++i) floats[i] = 0.25 + static_cast<double>(i);
    const Value x = Value::tensor(floats, {floats.size()});
    const SerializedPlan plan = testing::chain_plan({"seen"}, "s");
    const auto begin = StreamMessage{StreamMessage::StreamBegin{"s", "s", std::nullopt, Box<SerializedPlan>(plan)}}
                           .to_msgpack();
    const auto chunk = StreamMessage{StreamMessage::ChunkData{"s", 0, x}}.to_msgpack();
    const std::uint64_t answer = StreamMessage{StreamMessage::ChunkResult{"s", 0, x}}.to_msgpack().size();
    const std::string bytes(chunk.begin(), chunk.end());
    const std::uint64_t budget = bytes.size() + decoded_room(bytes, true) + (std::uint64_t{1} << 20);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServedConfig config = with_budget(budget);
        config.limits.answer_idle_timeout = c.answer_idle;
        config.limits.room_wait = c.room_wait;
        ServedWorker w(config);
        {
            std::lock_guard lock(w.state().worker_mutex);
            w.state().worker.library().register_filter(
                "seen", std::make_shared<testing::StageFilter>(
                            StreamMode::independent(), [](const Value& in, const Value&) -> Result<Value> { return in; }));
        }
        const testing::LogCapture log;
        RawWsPeer hung(w.port(), 64 * 1024);
        ASSERT_TRUE(hung.upgraded());
        ASSERT_TRUE(hung.send_frame(kBinaryOpcode, true, std::string(begin.begin(), begin.end())));
        ASSERT_TRUE(hung.send_frame(kBinaryOpcode, true, bytes));
        ASSERT_TRUE(ServedWorker::eventually([&] { return w.server->memory_held() >= answer; }))
            << w.server->memory_held() << " bytes held for an answer of " << answer;

        const std::string ping = ping_fitting_alone_but_not_beside(budget, answer);
        ASSERT_GT(ping.size() + decoded_room(ping, false), budget - answer);
        RawWsPeer waiter(w.port());
        ASSERT_TRUE(waiter.upgraded());
        ASSERT_TRUE(waiter.send_frame(kTextOpcode, true, ping));
        const auto pong = waiter.read();
        ASSERT_TRUE(pong);
        EXPECT_EQ(pong->payload, R"({"type":"Pong"})") << "close " << pong->close_code() << ": " << pong->close_reason();
        EXPECT_TRUE(log.wait_for(wire::LogLevel::Warn, std::string("WebSocket connection dropped: its client took no "
                                                                   "byte of its answer for ") +
                                                           c.cut_after))
            << ::testing::PrintToString(log.lines());
        waiter.close();
        EXPECT_TRUE(ServedWorker::eventually([&] { return w.server->memory_held() == 0; }));
        EXPECT_LE(w.server->memory_held_peak(), budget);
    }
}

// A connection reset in the middle of a message lets go of the message's
// room at once, though its session lives on until its work comes back:
// here its plan waits for the worker, which a plan that never ends holds.
// The room once stayed taken until that work came back, and a message that
// needed it waited as long.
class MemoryBudgetOfAGoneConnection : public testing::PythonWorkerTest {
protected:
    testing::TempRoot root;
};

TEST_F(MemoryBudgetOfAGoneConnection, AResetInTheMiddleOfAMessageLetsGoOfItsRoom) {
    const auto mark = root.path() / "hang-mark";
    ::setenv("VORN_TEST_HANG_MARK", mark.c_str(), 1);
    ServedWorker w(with_budget(1'000'000));
    const auto assign = [](std::string id, std::vector<SerializedFilter> filters) {
        SerializedPlan plan = testing::chain_plan({"h"}, std::move(id));
        plan.filters = std::move(filters);
        plan.input = InputSource::inline_value(testing::vec({1}));
        return CoordinatorToWorker{CoordinatorToWorker::AssignPlan{std::move(plan)}}.serialize();
    };
    RawWsPeer holder(w.port());
    ASSERT_TRUE(holder.upgraded());
    ASSERT_TRUE(holder.send_frame(kTextOpcode, true, assign("holds", {filter("h", "Hang")})));
    ASSERT_TRUE(ServedWorker::eventually([&] { return std::filesystem::exists(mark); }, kWait));

    RawWsPeer gone(w.port());
    ASSERT_TRUE(gone.upgraded());
    ASSERT_TRUE(gone.send_frame(kTextOpcode, true, assign("waits", {})));
    ASSERT_TRUE(gone.send_frame(kTextOpcode, false, std::string(700'000, ' ')));
    ASSERT_TRUE(ServedWorker::eventually([&] { return w.server->memory_held() >= 700'000; }));
    gone.reset();
    EXPECT_TRUE(ServedWorker::eventually([&] { return w.server->memory_held() < 700'000; }))
        << w.server->memory_held() << " bytes still held";

    // And a message that needs that room is served.
    RawWsPeer next(w.port());
    ASSERT_TRUE(next.upgraded());
    ASSERT_TRUE(next.send_frame(kTextOpcode, true, padded_ping(600'000)));
    const auto reply = next.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload, R"({"type":"Pong"})");
    ::unsetenv("VORN_TEST_HANG_MARK");
}

}  // namespace
}  // namespace vorn::server::test
