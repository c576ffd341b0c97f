// AnswerWriter: a WebSocket session's answers on their way out, one at a
// time, in the order they were queued, each message in frames of at most
// 1 MiB, with the room each one keeps in the worker's memory budget.
//
// The room: a plan's or stream message's answer keeps the room its message
// held (see answer_in_room, reply.hpp), resized to the answer, and gives it back once
// it has been written (or dropped with its connection), so that a client
// that reads slowly holds that room until it has read its answer.
//
// The idle watch: while an answer is written, the client must take some of
// it now and then, by the kernel's counts (peer_progress.hpp). One
// that takes nothing for the idle limit has hung (or its system holds it),
// and the answer's room would never come back: the writer says so, and its
// session drops the connection; the write's completion then gives the room
// back. The watch goes on after the connection has ended, until the write
// under way ends: a failed connection keeps its socket open for the close
// frame that waits behind that write. A slow client on this machine that
// takes its answer byte by byte is never cut; one elsewhere is seen to take
// it as its system acknowledges it. Where the kernel does not count what the
// peer took nobody is cut.
//
// Who owns what: the write under way uses the front of the queue, popped
// only in the write's completion; nothing else touches it meanwhile, and a
// session whose connection has ended clears the queue only once no write is
// under way. Everything here runs on the session's strand; the handlers of
// the write and of the watch's timer hold the session (`owner`, which owns
// the writer) alive.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "frame_gate.hpp"
#include "vorn/server/reply.hpp"
#include "vorn/server/worker_server.hpp"

namespace vorn::server::detail {

// How long a client may take no byte of an answer: the limits' own, but
// never more than half the time a message may wait for room. A message that
// began to wait for the room of an answer as its client stopped is then
// still waiting, not refused, when the stop is found and the room comes back.
std::chrono::steady_clock::duration answer_idle_limit(const ConnectionLimits& limits);

class AnswerWriter {
public:
    using Stream = boost::beast::websocket::stream<FrameGate>;
    // What the session hears, on its strand: a write has ended (written, or
    // failed: the session's read finds the connection gone), and the
    // client has taken nothing of its answer for the idle limit (why).
    struct Events {
        std::function<void()> written;
        std::function<void(const std::string&)> hung;
    };

    AnswerWriter(Stream& ws, std::chrono::steady_clock::duration idle_limit, Events events);

    void add(Reply reply) { queue_.push_back(std::move(reply)); }
    void add(std::vector<Reply>& replies) {
        for (auto& r : replies) queue_.push_back(std::move(r));
    }
    bool writing() const { return writing_; }
    bool has_queued() const { return !queue_.empty(); }

    // Writes the front answer, unless a write is under way (or none waits).
    void write_next(const std::shared_ptr<void>& owner);
    // The connection has ended: no new write starts. A write under way is
    // still watched until it completes, so that a client that takes nothing
    // of it is still cut.
    void stop();
    // Drops the answers not written (and their room); only once no write
    // is under way.
    void clear();

private:
    void on_write(const std::shared_ptr<void>& owner);
    void watch(const std::shared_ptr<void>& owner);

    Stream& ws_;
    const std::chrono::steady_clock::duration idle_limit_;
    const Events events_;
    // The write under way owns the front answer until its completion pops it.
    std::deque<Reply> queue_;
    bool writing_ = false;
    bool stopped_ = false;
    // Looks for the client taking the answer being written: what the peer
    // had acknowledged when last looked at, and since when.
    boost::asio::steady_timer watch_;
    bool watching_ = false;
    std::optional<std::uint64_t> taken_;
    std::chrono::steady_clock::time_point moved_{};
};

}  // namespace vorn::server::detail
