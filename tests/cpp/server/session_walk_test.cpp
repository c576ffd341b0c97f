// A seeded walk over WebSocket sessions at a small memory budget: several
// connections send messages of sizes around every limit (the frame head's
// length forms, the size decoded in place, the message bound, the whole
// budget), whole or in pieces sent between the other connections' frames;
// they ping, pause, and close in the middle of a frame; large text frames
// (decoded off the I/O threads at their turn) come between binary ones (a
// stream's chunks, decoded ahead of their turn). After every step the
// budget's count is what its live reservations hold, and never more than
// the budget. At each checkpoint every message that fits the budget has
// been answered, in the order it was sent (no connection waits on another's
// message, and no frame is lost or answered twice), every other one refused
// with its reason, and once every connection is idle nothing
// is held and nobody waits.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdint>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "raw_ws_peer.hpp"
#include "server_fixture.hpp"
#include "vorn/protocol/message_estimate.hpp"
#include "vorn/protocol/stream_message.hpp"

namespace vorn::server::test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kBudget = 600'000;
constexpr std::uint64_t kBound = 700'000;
constexpr std::uint8_t kPingOpcode = 0x9;

// What a connection expects back for something it sent, in order: the Ping
// message's answer, a stream's completion (the chunks are for a stream that
// does not exist: each is answered with its stream's failed end), the
// protocol's pong, or the connection's refusal.
enum class Expect { Pong, Completion, ControlPong, TooBig };

struct Conn {
    std::unique_ptr<RawWsPeer> peer;
    std::deque<Expect> expected;
    // A message sent in pieces: what is still to send of it.
    std::string rest;
    bool open_message = false;
    bool refused = false;  // a refusal is expected: nothing more is sent
};

std::string padded_ping(std::size_t size) {
    std::string ping = R"({"type":"Ping"})";
    ping.resize(std::max(size, ping.size()), ' ');
    return ping;
}

// A stream's chunk of about `size` bytes, for a stream nobody began.
std::string chunk_of(std::size_t size) {
    const std::size_t floats = std::max<std::size_t>(1, size / 9);
    const auto packed = StreamMessage{StreamMessage::ChunkData{"nobody's", 0,
                                                               Value::tensor(std::vector<double>(floats, 0.25),
                                                                             {floats})}}
                            .to_msgpack();
    return std::string(packed.begin(), packed.end());
}

// Whether the worker answers this message or refuses it: what it needs is
// its bytes and what decoding them builds.
Expect expectation(const std::string& bytes, bool binary = false) {
    const Expect answer = binary ? Expect::Completion : Expect::Pong;
    if (bytes.size() > kBound || bytes.size() > kBudget) return Expect::TooBig;
    const auto e = binary ? estimate_stream_message(bytes) : estimate_control_message(bytes);
    return bytes.size() + e.decoding + e.text > kBudget ? Expect::TooBig : answer;
}

class Walk {
public:
    Walk(unsigned seed, std::uint16_t port) : rng_(seed), port_(port) {
        for (auto& c : conns_) connect(c);
    }

    std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }

    // A size near one of the limits.
    std::size_t size_near_a_limit() {
        static const std::vector<std::int64_t> limits = {
            15, 125, 126, 65'535, 65'536, 64 * 1024, kBudget / 2, kBudget, kBound, kBudget - 2'000};
        const std::int64_t at = limits[pick(limits.size())];
        const std::int64_t near = at + static_cast<std::int64_t>(pick(401)) - 200;
        return static_cast<std::size_t>(std::max<std::int64_t>(15, near));
    }

    void connect(Conn& c) {
        c = Conn{};
        c.peer = std::make_unique<RawWsPeer>(port_);
        ASSERT_TRUE(c.peer->upgraded());
    }

    void step() {
        Conn& c = conns_[pick(conns_.size())];
        // Past a refusal nothing more is sent, but the rest of the message
        // that takes it past a limit.
        if (c.refused) {
            if (c.open_message) send_rest(c);
            return;
        }
        switch (pick(8)) {
            case 0:
            case 1: {  // a whole message, in one frame (sometimes with the wide length form)
                if (c.open_message) return send_rest(c);
                const std::string text = padded_ping(size_near_a_limit());
                const Expect e = expectation(text);
                const bool wide = pick(4) == 0;
                c.peer->send(RawWsPeer::head(kTextOpcode, true, text.size(), wide) + text);
                return expect(c, e);
            }
            case 2: {  // the first piece of a message sent in pieces
                if (c.open_message) return send_rest(c);
                const std::string text = padded_ping(size_near_a_limit());
                const std::size_t first = 1 + pick(text.size() - 1);
                c.peer->send_frame(kTextOpcode, false, std::string_view(text).substr(0, first));
                c.rest = text.substr(first);
                c.open_message = true;
                // A message past the bound or the budget is refused at the
                // head that takes it there; the rest is then not sent.
                return expect(c, expectation(text));
            }
            case 3:
                if (c.open_message) return send_rest(c);
                return;
            case 4:  // a WebSocket ping, answered by the protocol's pong
                c.peer->send(RawWsPeer::head(kPingOpcode, true, 4) + "walk");
                c.expected.push_back(Expect::ControlPong);
                return;
            case 5: {  // gone in the middle of a frame
                const std::size_t size = size_near_a_limit();
                c.peer->send(RawWsPeer::head(pick(2) ? kTextOpcode : kContinuationOpcode, true, size) +
                             std::string(pick(size), ' '));
                c.peer->close();
                connect(c);
                return;
            }
            case 6:
                std::this_thread::sleep_for(std::chrono::milliseconds(pick(5)));
                return;
            case 7: {  // a stream's chunk, in one frame
                if (c.open_message) return send_rest(c);
                const std::string chunk = chunk_of(size_near_a_limit());
                c.peer->send(RawWsPeer::head(kBinaryOpcode, true, chunk.size()) + chunk);
                return expect(c, expectation(chunk, true));
            }
        }
    }

    // Sends the rest of an open message, in one piece or two.
    void send_rest(Conn& c) {
        const bool last = c.rest.size() < 2 || pick(2) == 0;
        const std::size_t n = last ? c.rest.size() : 1 + pick(c.rest.size() - 1);
        c.peer->send_frame(kContinuationOpcode, last, std::string_view(c.rest).substr(0, n));
        c.rest.erase(0, n);
        if (last) c.open_message = false;
    }

    void expect(Conn& c, Expect e) {
        c.expected.push_back(e);
        if (e == Expect::TooBig) c.refused = true;
    }

    // Every connection finishes what it sent and gets every answer it
    // expects. Messages are answered in the order they were sent; a
    // WebSocket pong may overtake the answer to a message sent before its
    // ping (the message may still be decoding), so pongs are counted, not
    // ordered. A refused message fails its connection with 1009, and
    // answers still under way before it may be dropped with it.
    void settle() {
        for (auto& c : conns_) {
            while (c.open_message) send_rest(c);
        }
        for (auto& c : conns_) {
            std::deque<Expect> answers;
            for (Expect e : c.expected)
                if (e == Expect::Pong || e == Expect::Completion) answers.push_back(e);
            auto control = std::count(c.expected.begin(), c.expected.end(), Expect::ControlPong);
            while (c.refused || !answers.empty() || control > 0) {
                const auto f = c.peer->read();
                ASSERT_TRUE(f) << "no answer: a message that fits waited for good";
                if (f->opcode == kTextOpcode || f->opcode == kBinaryOpcode) {
                    const Expect got = f->opcode == kTextOpcode ? Expect::Pong : Expect::Completion;
                    if (got == Expect::Pong) {
                        EXPECT_EQ(f->payload, R"({"type":"Pong"})");
                    } else {
                        EXPECT_EQ(stream_of(f->payload), "nobody's");
                    }
                    if (c.refused && answers.empty()) continue;
                    ASSERT_FALSE(answers.empty()) << "an answer nobody expected";
                    ASSERT_EQ(got, answers.front()) << "an answer out of its message's order";
                    answers.pop_front();
                } else if (f->opcode == kPongOpcode) {
                    EXPECT_EQ(f->payload, "walk");
                    ASSERT_TRUE(c.refused || control > 0) << "a pong nobody expected";
                    --control;
                } else {
                    ASSERT_EQ(f->opcode, kCloseOpcode);
                    ASSERT_TRUE(c.refused) << "refused: " << f->close_reason();
                    EXPECT_EQ(f->close_code(), 1009U) << f->close_reason();
                    EXPECT_TRUE(f->close_reason().starts_with("message too large")) << f->close_reason();
                    break;
                }
            }
            c.expected.clear();
            if (c.refused) {
                c.peer->close();
                connect(c);
            }
        }
    }

private:
    // The stream a completion ends.
    static std::string stream_of(const std::string& payload) {
        auto m = StreamMessage::deserialize({reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()});
        if (!m || !m->is<StreamMessage::StreamComplete>()) return "no stream completion";
        return m->as<StreamMessage::StreamComplete>().stream_id;
    }

    std::mt19937 rng_;
    std::uint16_t port_;
    std::array<Conn, 6> conns_;
};

// What the walk saw of the budget, so that it can tell it reached the waits.
struct Seen {
    std::size_t waiting = 0;  // steps at which a message waited for room
    std::uint64_t most_held = 0;
};

void check_count(const WorkerServer& server, Seen& seen) {
    const auto audit = server.memory_audit();
    ASSERT_EQ(audit.in_use, audit.held_by_reservations);
    ASSERT_LE(audit.in_use, kBudget);
    if (audit.waiting > 0) ++seen.waiting;
    seen.most_held = std::max(seen.most_held, audit.in_use);
}

TEST(SessionWalk, TheBudgetsCountIsWhatLiveMessagesHoldAndEveryMessageThatFitsIsAnswered) {
    std::size_t waited = 0;
    for (unsigned seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE(seed);
        ServedConfig config;
        config.limits.memory_budget_bytes = kBudget;
        config.limits.max_upload_bytes = kBound;
        ServedWorker w(config);
        Seen seen;
        {
            Walk walk(seed, w.port());
            for (int step = 0; step < 600; ++step) {
                walk.step();
                ASSERT_NO_FATAL_FAILURE(check_count(*w.server, seen)) << "step " << step;
                if (step % 25 == 24) {
                    ASSERT_NO_FATAL_FAILURE(walk.settle()) << "step " << step;
                    // Every connection is idle: nothing is held, nobody waits.
                    ASSERT_TRUE(ServedWorker::eventually([&] {
                        const auto a = w.server->memory_audit();
                        return a.in_use == 0 && a.waiting == 0;
                    })) << "step " << step << ": " << w.server->memory_held() << " bytes still held";
                }
            }
            ASSERT_NO_FATAL_FAILURE(walk.settle());
        }
        EXPECT_TRUE(ServedWorker::eventually([&] { return w.server->memory_held() == 0; }));
        EXPECT_LE(w.server->memory_held_peak(), kBudget);
        std::printf("seed %u: a message waited at %zu steps; %llu bytes held at most\n", seed, seen.waiting,
                    static_cast<unsigned long long>(seen.most_held));
        waited += seen.waiting;
    }
    EXPECT_GT(waited, 0U) << "the walk never made a message wait for room";
}

}  // namespace
}  // namespace vorn::server::test
