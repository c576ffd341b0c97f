// One WebSocket connection: frames are handled strictly one after another. A
// frame's replies are queued and written one at a time, each message in
// frames of at most 1 MiB. Blocking work runs on the blocking pool, a stream's
// chunk or end on the streams' pool, work that holds the worker in the
// worker's queue, and its replies are posted back to the session's strand.
//
// While a frame's work runs, one read stays outstanding: a frame that arrives
// meanwhile is kept and handled after the work's replies have been sent (so
// frames are still handled in order), and a connection that ends meanwhile
// cancels the work's token, so a plan whose client has gone is dropped before
// it starts and its running child can be told. Reading goes on past a kept
// frame, a few frames ahead, and kept binary frames (a stream's next chunks)
// are decoded one after another, alongside the work before them: decoding
// needs nothing that work changes. Decoded chunks are announced to their
// stream's child in frame order (none past a frame that is no chunk, or a
// chunk its stream does not take yet), so the child goes from chunk to chunk
// without waiting for the worker.
//
// A closed connection no longer keeps the streams it sent frames for: one
// left without any connection ends after a grace (see StreamTable), and one
// whose chunk was running or waiting here ends at once (see StreamSender).
// The frames kept behind the work are dropped, not run: their answers have
// nowhere to go, and a StreamBegin among them would start children for
// nobody. While reading has paused the session would not see the connection
// end (the unread frames keep a readiness wait ready), so it looks at the
// socket itself for a hang-up or an error, consuming nothing; a peer that
// vanished without a word is found by TCP keepalive (see Listener).
//
// What a message holds counts against the worker's memory budget, from the
// moment its bytes are read (see FrameGate) until the work it asks for is
// done: its bytes until they are decoded, and what decoding them builds
// (estimated from the bytes before decoding) until that work's replies are
// written. Once a message has been read whole it is admitted (see
// message_admission): what decoding it builds is set aside first. A message
// that the whole budget could never hold fails the connection with 1009;
// one that fits the budget alone but not now waits for room, in line with
// every other connection's (see MemoryBudget), its bytes set aside on disk,
// its connection's reading paused and the client kept waiting with pongs;
// past the limits' room_wait it is refused with 1013, saying it waited.
// While one of its messages waits, a connection holds nothing of the budget
// that waits with it: what it holds belongs to work that gets on without
// more.
//
// Who owns what while an asynchronous operation is in flight: the read
// (beast's, through the gate) uses `buffer_` and the gate's own members; it
// is never replaced or freed while `reading_` is set, and a failing session
// cancels the read and lets the gate drop what it held in that read's
// completion. A write uses the front of `queue_` (popped only in its
// completion), `failing_` (set once) or `drained_` (made before the first
// drain read, never replaced). Work, decoding and admission posted to the
// pools own what they were given (moved into them) and hand it back in
// their completion, which finds the session closed if it has ended
// meanwhile and drops it there. Timers belong to the session, whose
// handlers hold it alive.

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "frame_gate.hpp"
#include "message_admission.hpp"
#include "sessions.hpp"
#include "vorn/core/decode_estimate.hpp"
#include "vorn/protocol/message_limits.hpp"
#include "vorn/server/frame_actions.hpp"
#include "vorn/server/server_log_target.hpp"
#include "vorn/wire/log.hpp"

namespace vorn::server::detail {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;

namespace {

// Text frames up to this size are decoded on the I/O thread that read them.
constexpr std::size_t kDecodeInPlaceLimit = 64 * 1024;

// A message admitted, with the memory set aside for its bytes and for what
// decoding them builds.
using Frame = AdmittedMessage;

// A frame decoded: what it asks for, or why not.
struct Decoded {
    std::optional<FrameAction> action;
    std::string failure;  // decoding threw
    // What its decoded form holds until its work is done.
    MemoryBudget::Reservation held;
};

// The work of a frame with the memory its decoded form holds, given back
// only once the work (and the message it holds) is gone.
struct HeldWork {
    MemoryBudget::Reservation held;
    std::move_only_function<std::vector<Reply>(const std::shared_ptr<CancelToken>&)> work;
};

// While reading has paused, the socket is looked at this often for its peer
// having gone: a client killed with its frames queued frees its stream's
// children within a second.
constexpr auto kPausedWatchInterval = std::chrono::milliseconds(100);

// The text of what an unexpected failure threw (never a token: it comes from
// decoding a frame or running its work, not from the request line).
std::string failure_text(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an unknown exception";
    }
}

// Frames kept ahead of their turn: at most this many, and no further one once
// they hold this many bytes (one is always kept, however large).
constexpr std::size_t kMaxWaitingFrames = 4;
constexpr std::size_t kMaxWaitingBytes = std::size_t{16} << 20;

// A frame kept until the ones before it have been handled: a binary one is
// decoded meanwhile, its action kept (none when decoding it threw: then
// `failure` says what).
struct WaitingFrame {
    Frame frame;
    std::size_t bytes = 0;
    bool decoding = false;
    bool decoded = false;
    bool announced = false;
    std::optional<FrameAction> action;
    std::string failure;
    MemoryBudget::Reservation held;
};

// A server's close frame (unmasked) with `code` and `reason`, cut to the
// 123 bytes a close frame has room for.
std::string close_frame(websocket::close_code code, std::string_view reason) {
    reason = reason.substr(0, 123);
    std::string frame;
    frame.push_back(static_cast<char>(0x88));
    frame.push_back(static_cast<char>(2 + reason.size()));
    frame.push_back(static_cast<char>(static_cast<std::uint16_t>(code) >> 8));
    frame.push_back(static_cast<char>(static_cast<std::uint16_t>(code) & 0xff));
    frame.append(reason);
    return frame;
}

class WsSession : public std::enable_shared_from_this<WsSession> {
public:
    WsSession(beast::tcp_stream&& stream, http::request<http::string_body>&& request, SessionCount counted)
        : ws_(std::move(stream), max_message_bytes(counted->limits), counted->budget),
          ctx_(std::move(counted)),
          request_(std::move(request)),
          stream_connection_(ctx_->state->streams.open_connection()),
          heartbeat_(ws_.get_executor()),
          watch_(ws_.get_executor()),
          room_timer_(ws_.get_executor()) {}

    ~WsSession() {
        leave_streams();
        ctx_->running.done(running_);
    }

    void run() {
        beast::get_lowest_layer(ws_).expires_never();
        // The handshake has a deadline; an open session has none and sends
        // no pings of its own (a client may wait minutes for its plan): its
        // outstanding read answers the client's pings, and while reading has
        // paused it sends pongs unasked (keep_client_waiting).
        ws_.set_option(websocket::stream_base::timeout{ctx_->limits.handshake_timeout, websocket::stream_base::none(),
                                                       false});
        // Messages are bounded at their heads by the gate below the stream,
        // so that the close that refuses one can say why.
        ws_.read_message_max(0);
        ws_.auto_fragment(true);
        ws_.write_buffer_bytes(kSendFrameBytes);  // unmasked and uncompressed: only the fragment size
        ws_.async_accept(request_, beast::bind_front_handler(&WsSession::on_accept, shared_from_this()));
    }

private:
    websocket::stream<FrameGate> ws_;
    SessionCount ctx_;
    http::request<http::string_body> request_;
    // The read under way (beast's, through the gate) owns it until its
    // completion: it only ever takes a stand-in's empty payload, and is
    // never replaced or freed while `reading_` is set.
    beast::flat_buffer buffer_;
    // The write under way owns the front reply until its completion pops it.
    std::deque<Reply> queue_;
    bool shutdown_after_ = false;
    bool reading_ = false;
    bool writing_ = false;
    bool closed_ = false;
    // The current frame's work, while it runs.
    std::shared_ptr<CancelToken> pending_;
    // This connection as the streams it sends frames for see it.
    const StreamTable::ConnectionId stream_connection_;
    // The last work's entry among the work under way, until its replies are written.
    RunningWork::Id running_ = 0;
    // Frames that arrived while an earlier one was still being handled. A
    // frame being decoded on the pool was moved into that job, which hands
    // back what it built in its completion (dropped there once closed).
    std::deque<WaitingFrame> waiting_;
    std::size_t waiting_bytes_ = 0;
    bool decoding_ = false;  // a kept binary frame is being decoded
    // The running work is a chunk that went unannounced: none after it is
    // announced before it has run, or the child would take them first.
    bool unannounced_running_ = false;
    // Unsolicited pongs while reading has paused (see keep_client_waiting).
    // The timers are the session's; their handlers hold it alive, and
    // end_session cancels them.
    net::steady_timer heartbeat_;
    bool heartbeat_armed_ = false;
    bool ponging_ = false;
    // Looks for the peer having gone while reading has paused (see watch_peer).
    net::steady_timer watch_;
    bool watching_ = false;
    // The close frame of a failed connection, sent once no write is under
    // way; then what the peer still sends is read off into `drained_`. The
    // close frame's write owns `failing_` (set once, never changed) and each
    // drain read owns `drained_` (made before the first, never replaced).
    std::optional<std::string> failing_;
    bool close_sent_ = false;
    std::unique_ptr<std::array<char, 4096>> drained_;
    // A message read whole is being admitted (its room set aside, or waited
    // for): reading waits until it is kept.
    bool admitting_ = false;
    // The message waiting for room, with its place in the budget's line. No
    // operation uses it while it waits: the admission job that reads its
    // bytes back takes it out first, and owns it until its completion.
    struct RoomWait {
        IncomingMessage message;
        std::uint64_t need = 0;
        MemoryBudget::Place place;
        std::chrono::steady_clock::time_point since;
    };
    std::optional<RoomWait> room_;
    net::steady_timer room_timer_;

    void on_accept(beast::error_code ec) {
        request_ = {};
        if (ec) return;
        read();
    }

    bool busy() const { return pending_ || writing_ || !queue_.empty(); }

    void read() {
        if (reading_ || closed_ || admitting_) return;
        if (!waiting_.empty() && (waiting_.size() >= kMaxWaitingFrames || waiting_bytes_ >= kMaxWaitingBytes)) {
            keep_client_waiting();
            return watch_peer();
        }
        reading_ = true;
        read_more();
    }

    // The gate below the stream reads each message whole; the stream reads
    // an empty stand-in for it, after which the message is the gate's to take.
    void read_more() {
        ws_.async_read(buffer_, beast::bind_front_handler(&WsSession::on_read, shared_from_this()));
    }

    // The connection fails: a close frame with `code` and `reason` goes out
    // once no write is under way, then the connection closes (after the
    // peer's end, or the handshake's deadline). Nothing of what the session
    // read or decoded is kept meanwhile.
    void fail(websocket::close_code code, const std::string& reason) {
        if (failing_) return;
        wire::log_event(wire::LogLevel::Warn, kServerLogTarget, "WebSocket connection closed: " + reason);
        end_session();
        failing_ = close_frame(code, reason);
        send_close();
    }

    // The stream has failed (or is given up), so the close frame is written
    // below it: only once no write of the stream is under way, and with no
    // read left (one waiting for the next frame is cancelled, which cancels
    // nothing else then; the gate lets go of what it held in that read's
    // completion, and nothing here touches what the read uses).
    void send_close() {
        if (!failing_ || close_sent_ || writing_ || ponging_) return;
        close_sent_ = true;
        auto& stream = beast::get_lowest_layer(ws_);
        ws_.next_layer().cancel_read();
        stream.expires_after(ctx_->limits.handshake_timeout);
        net::async_write(stream, net::buffer(*failing_),
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             if (ec) return self->close_socket();
                             beast::get_lowest_layer(self->ws_).socket().shutdown(net::ip::tcp::socket::shutdown_send,
                                                                                  ec);
                             self->drained_ = std::make_unique<std::array<char, 4096>>();
                             self->drain();
                         });
    }

    // What the peer sends after the close frame is read and dropped until it
    // closes, so that it reads the close frame before the connection goes.
    void drain() {
        beast::get_lowest_layer(ws_).async_read_some(
            net::buffer(*drained_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
                if (ec) return self->close_socket();
                self->drain();
            });
    }

    // Reading has paused, so the client's pings go unanswered until it
    // resumes: a pong of our own at each heartbeat tells the client that this
    // side is alive (the protocol allows a pong nobody asked for).
    void keep_client_waiting() {
        if (heartbeat_armed_ || ctx_->limits.busy_heartbeat <= std::chrono::steady_clock::duration::zero()) return;
        heartbeat_armed_ = true;
        heartbeat_.expires_after(ctx_->limits.busy_heartbeat);
        heartbeat_.async_wait([self = shared_from_this()](beast::error_code ec) {
            self->heartbeat_armed_ = false;
            if (ec || self->closed_ || self->reading_) return;
            if (!self->ponging_) {
                self->ponging_ = true;
                self->ws_.async_pong({}, [self](beast::error_code) {
                    self->ponging_ = false;
                    self->send_close();
                });
            }
            self->keep_client_waiting();
        });
    }

    // Reading has paused, so no read reports the connection's end: the
    // socket is looked at for a hang-up or an error (unread frames make a
    // readiness wait ready at once, and reading them is what the pause
    // avoids). A client that has gone ends the session as a failed read
    // does; a live one, however long its chunk runs, is never cut.
    void watch_peer() {
        if (watching_ || closed_) return;
        watching_ = true;
        watch_.expires_after(kPausedWatchInterval);
        watch_.async_wait([self = shared_from_this()](beast::error_code ec) {
            self->watching_ = false;
            if (ec || self->closed_ || self->reading_) return;
            if (!peer_gone(beast::get_lowest_layer(self->ws_).socket().native_handle())) return self->watch_peer();
            wire::log_event(wire::LogLevel::Info, kServerLogTarget,
                            "Connection closed while its frames waited; they are dropped");
            self->end_session();
            self->close_socket();
        });
    }

    void on_read(beast::error_code ec, std::size_t = 0) {
        reading_ = false;
        if (ec) {
            // A head the gate refused fails the connection, saying why.
            if (const auto& refused = ws_.next_layer().refusal()) return fail(refused->code, refused->reason);
            // The read was cancelled to fail the connection.
            if (failing_) return;
            // A Close frame, a dropped connection or a receive error: after
            // any of them the connection yields no further frames, so the
            // session ends once its running work has come back; that work's
            // answer has nowhere to go. The socket is closed at once: work
            // waiting for the worker may keep the session a long time.
            end_session();
            return close_socket();
        }
        // The stand-in is empty; the message is the gate's.
        buffer_.consume(buffer_.size());
        auto message = ws_.next_layer().take_message();
        if (!message) return drop("a message read without its bytes");
        admit(std::move(*message));
    }

    // Sets aside what the message's decoding builds, or waits for room to;
    // reading waits meanwhile. A small message in memory is admitted here,
    // a larger one (whose estimate reads all its bytes) on the blocking pool.
    void admit(IncomingMessage message) {
        admitting_ = true;
        if (!message.spilled && message.size <= kDecodeInPlaceLimit) {
            return on_admission(guarded([&] { return admit_message(std::move(message), *ctx_->budget); }));
        }
        auto home = ws_.get_executor();
        net::post(ctx_->blocking, [self = shared_from_this(), home, message = std::move(message)]() mutable {
            Admission a = guarded([&] { return admit_message(std::move(message), *self->ctx_->budget); });
            net::post(home, [self, a = std::move(a)]() mutable { self->on_admission(std::move(a)); });
        });
    }

    // An admission that throws (out of memory for its bytes read back, say)
    // fails its connection; nothing escapes the pool's thread.
    template <class F>
    static Admission guarded(F admit) {
        try {
            return admit();
        } catch (...) {
            Admission a;
            a.outcome = Admission::Outcome::Refused;
            a.code = websocket::close_code::internal_error;
            a.reason = "message dropped: " + failure_text(std::current_exception());
            return a;
        }
    }

    void on_admission(Admission a) {
        // Dropped with the connection, and what it holds with it.
        if (closed_) return;
        switch (a.outcome) {
            case Admission::Outcome::Refused:
                return fail(a.code, a.reason);
            case Admission::Outcome::Wait:
                return wait_for_room(std::move(a.waiting), a.need);
            case Admission::Outcome::Admitted:
                break;
        }
        admitting_ = false;
        Frame frame = std::move(a.admitted);
        if (busy() || !waiting_.empty()) {
            const std::size_t bytes = frame.bytes.size();
            waiting_.push_back(WaitingFrame{std::move(frame), bytes});
            waiting_bytes_ += bytes;
            decode_waiting();
            return read();
        }
        handle(std::move(frame));
        read();
    }

    // The message waits in the budget's line, holding nothing (its bytes are
    // on disk); its connection reads nothing meanwhile, but answers its
    // client's patience with pongs and notices when it goes.
    void wait_for_room(IncomingMessage message, std::uint64_t need) {
        auto wake = [weak = weak_from_this(), home = ws_.get_executor()] {
            net::post(home, [weak] {
                if (auto self = weak.lock()) self->try_room();
            });
        };
        room_.emplace(RoomWait{std::move(message), need, {}, std::chrono::steady_clock::now()});
        room_->place = ctx_->budget->line_up(need, std::move(wake));
        room_timer_.expires_at(room_->since + ctx_->limits.room_wait);
        room_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (!ec) self->try_room();
        });
        keep_client_waiting();
        watch_peer();
    }

    // The message's turn may have come (or its time run out).
    void try_room() {
        if (closed_ || !room_ || !room_->place.waiting()) return;
        MemoryBudget::Reservation held = ctx_->budget->open();
        if (!held.take_turn(room_->place)) {
            const auto waited = std::chrono::steady_clock::now() - room_->since;
            if (waited < ctx_->limits.room_wait) return;
            const std::string why = message_waited_reason(
                room_->need, std::chrono::round<std::chrono::seconds>(ctx_->limits.room_wait), *ctx_->budget);
            return fail(websocket::close_code::try_again_later, why);
        }
        room_timer_.cancel();
        IncomingMessage message = std::move(room_->message);
        room_.reset();
        auto home = ws_.get_executor();
        net::post(ctx_->blocking, [self = shared_from_this(), home, message = std::move(message),
                                   held = std::move(held)]() mutable {
            Admission a = guarded([&] { return admit_waited(std::move(message), std::move(held)); });
            net::post(home, [self, a = std::move(a)]() mutable { self->on_admission(std::move(a)); });
        });
    }

    // Decodes the frame with what its admission set aside; its bytes are let
    // go. Runs on any thread: it touches only what the session shares with
    // its work.
    Decoded decode(Frame frame) const {
        Decoded out;
        out.held = std::move(frame.held);
        try {
            out.action = frame.binary ? binary_frame_action(ctx_->state, std::move(frame.bytes), stream_connection_)
                                      : text_frame_action(ctx_->state, std::move(frame.bytes));
        } catch (...) {
            out.failure = failure_text(std::current_exception());
            if (out.failure.empty()) out.failure = "no text";
        }
        out.held.shrink(frame.bytes_room);
        return out;
    }

    void handle(Frame frame) {
        if (!frame.binary && frame.bytes.size() <= kDecodeInPlaceLimit) {
            // Small control messages (pings above all) are decoded and, when
            // they need no blocking work, answered right here.
            return take_decoded(decode(std::move(frame)), false);
        }
        // A large frame is decoded off the I/O threads; what it asks for then
        // runs where its kind of work runs. Frames kept behind it are decoded
        // after it, in order.
        pending_ = std::make_shared<CancelToken>();
        decoding_ = true;
        auto home = ws_.get_executor();
        net::post(ctx_->blocking, [self = shared_from_this(), home, frame = std::move(frame)]() mutable {
            Decoded decoded = self->decode(std::move(frame));
            net::post(home, [self, decoded = std::move(decoded)]() mutable {
                self->pending_.reset();
                self->decoding_ = false;
                // The connection ended meanwhile: the frame goes with those kept behind it.
                if (self->closed_) return self->write_next();
                self->decode_waiting();
                self->take_decoded(std::move(decoded), false);
            });
        });
    }

    // A decoded frame's turn.
    void take_decoded(Decoded decoded, bool announced) {
        if (!decoded.action) return drop("decoding a frame failed: " + decoded.failure);
        take_turn(std::move(*decoded.action), std::move(decoded.held), announced);
    }

    // Decodes the first kept binary frame not decoded yet, unless one is
    // being decoded: one at a time, so chunks are announced in their order.
    void decode_waiting() {
        if (decoding_ || closed_) return;
        auto next = std::find_if(waiting_.begin(), waiting_.end(),
                                 [](const WaitingFrame& w) { return w.frame.binary && !w.decoded; });
        if (next == waiting_.end()) return;
        next->decoding = true;
        decoding_ = true;
        auto home = ws_.get_executor();
        Frame frame = std::move(next->frame);
        net::post(ctx_->blocking, [self = shared_from_this(), home, frame = std::move(frame)]() mutable {
            Decoded decoded = self->decode(std::move(frame));
            net::post(home, [self, decoded = std::move(decoded)]() mutable {
                self->decoding_ = false;
                // Dropped with the connection, and every frame kept with it.
                if (self->closed_) return;
                // Frames leave the front only once decoded: this one is still kept.
                auto done = std::find_if(self->waiting_.begin(), self->waiting_.end(),
                                         [](const WaitingFrame& w) { return w.decoding; });
                done->decoding = false;
                done->decoded = true;
                done->action = std::move(decoded.action);
                done->failure = std::move(decoded.failure);
                done->held = std::move(decoded.held);
                self->decode_waiting();
                self->announce_waiting();
                // The work before it may have ended while it was decoded.
                if (!self->busy()) self->write_next();
            });
        });
    }

    // Announces the kept chunks, in order, up to the first frame that is not
    // decoded yet, is no chunk, or is a chunk its stream does not take (yet:
    // it is tried again, and those after it, when the work before it ends).
    void announce_waiting() {
        if (unannounced_running_ || closed_) return;
        for (WaitingFrame& w : waiting_) {
            if (!w.decoded || !w.action || !w.action->announce) return;
            if (w.announced) continue;
            if (!announce(*w.action)) return;
            w.announced = true;
        }
    }

    // Handles the first kept frame; false while it is still to be decoded
    // (its decoding then carries on here when it is done).
    bool handle_waiting() {
        WaitingFrame& front = waiting_.front();
        if (front.frame.binary && !front.decoded) return false;
        WaitingFrame w = std::move(front);
        waiting_.pop_front();
        waiting_bytes_ -= w.bytes;
        if (!w.decoded) {
            handle(std::move(w.frame));
        } else if (!w.action) {
            drop("decoding a frame failed: " + w.failure);
        } else {
            take_turn(std::move(*w.action), std::move(w.held), w.announced);
        }
        return true;
    }

    static bool announce(FrameAction& action) {
        try {
            return action.announce();
        } catch (...) {
            return false;  // out of memory for its line: the chunk goes at its turn
        }
    }

    // A frame's turn: a chunk not announced yet is announced now (the child
    // may start on it before its work is given a thread).
    void take_turn(FrameAction action, MemoryBudget::Reservation held, bool announced) {
        if (action.announce && !announced && action.blocking) unannounced_running_ = !announce(action);
        act(std::move(action), std::move(held));
    }

    // `held` is what the action's decoded message holds: given back with an
    // immediate answer, or once its work is gone.
    void act(FrameAction action, MemoryBudget::Reservation held) {
        for (auto& r : action.replies) queue_.push_back(std::move(r));
        shutdown_after_ = shutdown_after_ || action.shutdown;
        if (!action.blocking) return write_next();
        pending_ = std::make_shared<CancelToken>();
        // The cancel token stays with the work; if the connection has already
        // ended, the work finds it cancelled. A stopping worker cancels it
        // too, and waits (a while) for its replies to be written.
        if (closed_) pending_->cancel();
        ctx_->running.done(running_);
        running_ = ctx_->running.add(pending_);
        auto home = ws_.get_executor();
        auto run = [self = shared_from_this(), home, cancel = pending_,
                    job = HeldWork{std::move(held), std::move(action.blocking)}]() mutable {
            std::vector<Reply> replies;
            std::string failure;
            try {
                replies = job.work(cancel);
            } catch (...) {
                failure = failure_text(std::current_exception());
                if (failure.empty()) failure = "no text";
            }
            net::post(home, [self, replies = std::move(replies), failure = std::move(failure)]() mutable {
                self->pending_.reset();
                // A stream begun by this work takes its chunks' announcements
                // now, as do those after an unannounced chunk that has run.
                self->unannounced_running_ = false;
                self->announce_waiting();
                if (!failure.empty()) return self->drop("a message's work failed: " + failure);
                for (auto& r : replies) self->queue_.push_back(std::move(r));
                self->write_next();
            });
        };
        if (action.holds_worker) return ctx_->queue_for_worker(std::move(action.prepare), pending_, std::move(run));
        if (action.runs_stream) return ctx_->streams->post(std::move(run));
        net::post(ctx_->blocking, std::move(run));
    }

    void write_next() {
        if (writing_ || pending_) return;
        // Replies to a connection that has ended have nowhere to go.
        if (closed_) queue_.clear();
        if (queue_.empty()) {
            ctx_->running.done(running_);
            running_ = 0;
            if (shutdown_after_) {
                shutdown_after_ = false;
                ctx_->on_shutdown();
            }
            if (closed_) return;
            if (!waiting_.empty() && !handle_waiting()) return;
            return read();
        }
        writing_ = true;
        ws_.binary(queue_.front().binary);
        ws_.async_write(net::buffer(queue_.front().payload),
                        beast::bind_front_handler(&WsSession::on_write, shared_from_this()));
    }

    void on_write(beast::error_code, std::size_t) {
        // A failed send is ignored: the read finds the connection gone.
        writing_ = false;
        queue_.pop_front();
        write_next();
        send_close();
    }

    // Streams this connection sent frames for no longer count on it.
    void leave_streams() { ctx_->state->streams.close_connection(stream_connection_); }

    // The connection yields no further frame: its streams are left, the
    // frames kept behind the current work are dropped (a StreamBegin among
    // them starts nothing), and the work itself is cancelled (a chunk's
    // stream then ends with its children).
    void end_session() {
        if (closed_) return;
        closed_ = true;
        heartbeat_.cancel();
        watch_.cancel();
        // A message waiting for room leaves the line; its bytes on disk go.
        room_timer_.cancel();
        room_.reset();
        leave_streams();
        waiting_.clear();
        waiting_bytes_ = 0;
        if (pending_) {
            wire::log_event(wire::LogLevel::Info, kServerLogTarget,
                            "Connection closed before its answer; its work is cancelled");
            pending_->cancel();
        }
    }

    void close_socket() {
        beast::error_code ignored;
        auto& socket = beast::get_lowest_layer(ws_).socket();
        socket.shutdown(net::ip::tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

    // An unexpected failure ends this session only.
    void drop(const std::string& why) {
        wire::log_event(wire::LogLevel::Warn, kServerLogTarget, "WebSocket connection dropped: " + why);
        end_session();
        close_socket();
    }
};

}  // namespace

void start_ws_session(beast::tcp_stream stream, http::request<http::string_body> request, SessionCount counted) {
    std::make_shared<WsSession>(std::move(stream), std::move(request), std::move(counted))->run();
}

}  // namespace vorn::server::detail
