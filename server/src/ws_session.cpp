// One WebSocket connection: frames are handled strictly one after another. A
// frame's replies are queued and written one at a time, each message in
// frames of at most 1 MiB. Blocking work runs on the blocking pool, a stream's
// chunk or end on the streams' pool, work that holds the worker in the
// worker's queue, and its replies are posted back to the session's strand.
//
// Every message the connection has read whole is one entry of `frames_`, in
// arrival order, from that moment until its turn has come and gone; the
// front is the one whose turn is now (or next). Each entry carries its own
// stage (being admitted, waiting for room, kept, being decoded, decoded,
// running), and what that stage owns is in the entry and nowhere else, so
// no two frames share a flag and a job that comes back finds its own entry
// by its number (or finds it gone, and drops what it built). `advance` is
// the one place that moves frames on; every completion calls it.
//
// While a frame's work runs, one read stays outstanding: a frame that arrives
// meanwhile is kept and handled after the work's replies have been sent (so
// frames are still handled in order), and a connection that ends meanwhile
// lets go at once of all that a plan or stream message holds while its work
// waits to start (its message, its input's hold, its room in the budget:
// one AcceptedWork), whatever queue it waits in, and cancels the work's
// token, so that work not started is dropped and a running child is told. Reading goes on past a kept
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
// socket itself for a hang-up or an error, consuming nothing. A client that
// was killed while its frames filled the buffers cannot even say it has
// gone: its system holds its end behind the bytes this side does not read.
// So while bytes wait unread, each look also sends it an unsolicited pong,
// which the system of a client that has gone answers with a reset, and a
// live one just takes (see PausedReading). A peer that vanished without a
// word is found by TCP keepalive (see Listener).
//
// What a message holds counts against the worker's memory budget, from the
// moment its bytes are read (see FrameGate) until the work it asks for is
// done: its bytes until they are decoded (a stream chunk's room for them
// then covers its work's copies), and what decoding them builds (estimated
// from the bytes before decoding) until that work's replies are written: a
// plan's or stream message's answer keeps its message's room, resized to the
// answer, until the answer has been written. Once a message has been read whole it is admitted (see
// message_admission): what decoding it builds is set aside first. A message
// that the whole budget could never hold fails the connection with 1009;
// one that fits the budget alone but not now waits for room, in line with
// every other connection's (see MemoryBudget), its bytes set aside on disk,
// its connection's reading paused and the client kept waiting with pongs;
// past the limits' room_wait it is refused with 1013, saying it waited.
// A message no byte of which comes for its idle limit while it is read
// fails the connection with 1008 (see MessageIdleWatch): its frames' heads
// took the room of all they announced, which goes back at once.
// While one of its messages waits, a connection holds nothing of the budget
// that waits with it: what it holds belongs to work that gets on without
// more.
//
// Who owns what while an asynchronous operation is in flight: the read
// (beast's, through the gate) uses `buffer_` and the gate's own members; it
// is never replaced or freed while `reading_` is set, and a failing session
// lets the gate drop what it holds of messages (which the read does not
// touch) and cancels the read. An answer's write is the AnswerWriter's (one
// at a time; it owns the front answer until its completion); the close
// frame's write, only once no answer's or pong's is under way, and the
// drain reads after it are FailedClose's; an unsolicited pong uses nothing
// of ours.
// An admission, a decode or a frame's work posted to a pool owns what it was
// given (moved out of its entry, which meanwhile says only that a job has
// it) and hands back what it built in its completion, which looks its entry
// up by number: once the connection has ended, or the entry is gone, it
// drops what it built there. A plan's or stream message's work shares with
// its entry one AcceptedWork, which nothing reads until the work takes it
// all as it starts; the entry lets go of it (on the strand) only if the work
// has not. The timers belong to the session, whose handlers hold it alive.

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
#include <variant>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "answer_writer.hpp"
#include "failed_close.hpp"
#include "frame_gate.hpp"
#include "message_admission.hpp"
#include "message_idle_watch.hpp"
#include "paused_reading.hpp"
#include "session_frame.hpp"
#include "sessions.hpp"
#include "vorn/core/decode_estimate.hpp"
#include "vorn/protocol/message_limits.hpp"
#include "vorn/server/frame_actions.hpp"
#include "vorn/server/server_log_target.hpp"
#include "vorn/wire/log.hpp"
#include "vorn/wire/debug_text.hpp"

namespace vorn::server::detail {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;

namespace {

// Text frames up to this size are decoded on the I/O thread that read them.
constexpr std::size_t kDecodeInPlaceLimit = 64 * 1024;

// The work of a frame with the memory its decoded form holds, given back
// only once the work (and the message it holds) is gone. A plan's or stream
// message's room is its AcceptedWork's instead.
struct HeldWork {
    MemoryBudget::Reservation held;
    std::move_only_function<std::vector<Reply>(const std::shared_ptr<CancelToken>&)> work;
};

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

// Frames kept behind the one whose turn it is: at most this many, and no
// further one once they hold this many bytes (one is always kept, however
// large).
constexpr std::size_t kMaxWaitingFrames = 4;
constexpr std::uint64_t kMaxWaitingBytes = std::uint64_t{16} << 20;

class WsSession : public std::enable_shared_from_this<WsSession> {
public:
    WsSession(beast::tcp_stream&& stream, http::request<http::string_body>&& request, SessionCount counted)
        : ws_(std::move(stream), max_message_bytes(counted->limits), counted->budget),
          ctx_(std::move(counted)),
          request_(std::move(request)),
          stream_connection_(ctx_->state->streams.open_connection()),
          paused_(ws_, ctx_->limits.busy_heartbeat,
                  PausedReading::Events{.paused = [this] { return !closed_ && !reading_; },
                                        .ponged = [this] { send_close(); },
                                        .gone = [this] { peer_gone_while_paused(); }}),
          closing_(ws_, ctx_->limits.handshake_timeout),
          room_timer_(ws_.get_executor()),
          answers_(ws_, answer_idle_limit(ctx_->limits),
                   AnswerWriter::Events{.written = [this] { on_written(); },
                                        .hung = [this](const std::string& why) { drop(why); }}),
          idle_message_(ws_.next_layer(), message_idle_limit(ctx_->limits), [this] { return reading_ && !closed_; },
                        [this](const std::string& why) { fail(websocket::close_code::policy_error, why); }) {}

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
    bool reading_ = false;
    // The connection yields no further frame; nothing new starts.
    bool closed_ = false;
    // A Shutdown was answered: the worker stops once its answer is written.
    bool shutdown_after_ = false;
    // This connection as the streams it sends frames for see it.
    const StreamTable::ConnectionId stream_connection_;
    // The last work's entry among the work under way, until its replies are written.
    RunningWork::Id running_ = 0;
    // The messages read whole and not yet done with, in arrival order.
    std::deque<Frame> frames_;
    std::uint64_t frames_read_ = 0;
    // Unsolicited pongs, and looks for the peer having gone, while reading
    // has paused; their handlers hold the session alive, and end_session
    // stops them.
    PausedReading paused_;
    // The close frame of a failed connection, sent once no write is under
    // way, and what the peer still sends read off.
    FailedClose closing_;
    // The deadline of the message waiting for room (the last frame).
    net::steady_timer room_timer_;
    // The answers, written one at a time, each with its room; its events
    // come back here (on the strand, from handlers that hold the session).
    AnswerWriter answers_;
    // Cuts a message whose bytes stop coming while it is read.
    MessageIdleWatch idle_message_;

    void on_accept(beast::error_code ec) {
        request_ = {};
        if (ec) return;
        read();
    }

    // The entry `number` names, if it is still there.
    Frame* find(std::uint64_t number) {
        auto it = std::find_if(frames_.begin(), frames_.end(), [&](const Frame& f) { return f.number == number; });
        return it == frames_.end() ? nullptr : &*it;
    }

    // The last frame, while its admission is under way or waits for room:
    // reading waits until it is kept.
    bool admitting() const {
        return !frames_.empty() && (frames_.back().is<Frame::Admitting>() || frames_.back().is<Frame::WaitingForRoom>());
    }

    // The frames kept behind the one whose turn it is are as many, or hold
    // as much, as reading ahead may.
    bool enough_kept() const {
        if (frames_.size() < 2) return false;
        std::uint64_t bytes = 0;
        for (std::size_t i = 1; i < frames_.size(); ++i) bytes += frames_[i].bytes;
        return frames_.size() - 1 >= kMaxWaitingFrames || bytes >= kMaxWaitingBytes;
    }

    void read() {
        if (reading_ || closed_ || admitting()) return;
        if (enough_kept()) return pause_reading();
        reading_ = true;
        read_more();
    }

    // The gate below the stream reads each message whole; the stream reads
    // an empty stand-in for it, after which the message is the gate's to take.
    void read_more() {
        ws_.async_read(buffer_, beast::bind_front_handler(&WsSession::on_read, shared_from_this()));
        idle_message_.start(shared_from_this());
    }

    // The connection fails: a close frame with `code` and `reason` goes out
    // once no write is under way, then the connection closes (after the
    // peer's end, or the handshake's deadline). Nothing of what the session
    // read or decoded is kept meanwhile. The answer's write under way is
    // still watched: a client that takes nothing of it is cut, and the write
    // then ends, giving its room back.
    void fail(websocket::close_code code, const std::string& reason) {
        if (closing_.failed()) return;
        wire::log_event(wire::LogLevel::Warn, kServerLogTarget, "WebSocket connection closed: " + wire::log_text(reason));
        end_session();
        // What the gate holds of a message goes now, not once the write
        // under way (which the close frame waits for) has ended.
        ws_.next_layer().let_go();
        closing_.fail(code, reason);
        send_close();
    }

    // The close frame is written below the stream, which has failed (or is
    // given up): only once no write of the stream is under way.
    void send_close() {
        if (answers_.writing() || paused_.ponging()) return;
        closing_.send(shared_from_this());
    }

    // Reading has paused: the client is kept waiting with pongs, and the
    // socket watched for its going.
    void pause_reading() {
        paused_.keep_client_waiting(shared_from_this());
        paused_.watch_peer(shared_from_this());
    }

    // A client that has gone while reading had paused ends the session as a
    // failed read does.
    void peer_gone_while_paused() {
        wire::log_event(wire::LogLevel::Info, kServerLogTarget,
                        "Connection closed while its frames waited; they are dropped");
        end_session();
        close_socket();
    }

    void on_read(beast::error_code ec, std::size_t = 0) {
        reading_ = false;
        if (ec) {
            // A head the gate refused fails the connection, saying why.
            if (const auto& refused = ws_.next_layer().refusal()) return fail(refused->code, refused->reason);
            // The read was cancelled to fail the connection.
            if (closing_.failed()) return;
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
        Frame& frame = frames_.emplace_back();
        frame.number = ++frames_read_;
        frame.binary = message->binary;
        frame.bytes = message->size;
        frame.stage = Frame::Admitting{};
        admit(frame.number, std::move(*message));
    }

    // Sets aside what the message's decoding builds, or waits for room to;
    // reading waits meanwhile. A small message in memory is admitted here,
    // a larger one (whose estimate reads all its bytes) on the blocking pool.
    void admit(std::uint64_t number, IncomingMessage message) {
        if (!message.spilled && message.size <= kDecodeInPlaceLimit) {
            return on_admission(number, guarded([&] { return admit_message(std::move(message), *ctx_->budget); }));
        }
        admit_elsewhere(number, [budget = ctx_->budget, message = std::move(message)]() mutable {
            return admit_message(std::move(message), *budget);
        });
    }

    // Runs `admit` on the blocking pool and hands its admission back to the
    // frame `number` on the session's strand.
    template <class F>
    void admit_elsewhere(std::uint64_t number, F admit) {
        auto home = ws_.get_executor();
        net::post(ctx_->blocking, [self = shared_from_this(), home, number, admit = std::move(admit)]() mutable {
            Admission a = guarded(std::move(admit));
            net::post(home, [self, number, a = std::move(a)]() mutable { self->on_admission(number, std::move(a)); });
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

    void on_admission(std::uint64_t number, Admission a) {
        // Dropped with the connection, and what it holds with it.
        if (closed_) return;
        Frame* frame = find(number);
        if (!frame || !frame->is<Frame::Admitting>()) return drop("an admission without its message");
        switch (a.outcome) {
            case Admission::Outcome::Refused:
                return fail(a.code, a.reason);
            case Admission::Outcome::Wait:
                return wait_for_room(*frame, std::move(a.waiting), a.need, a.estimated);
            case Admission::Outcome::Admitted:
                break;
        }
        frame->stage = Frame::Kept{std::move(a.admitted)};
        advance();
    }

    // The message waits in the budget's line, holding nothing (its bytes are
    // on disk); its connection reads nothing meanwhile, but answers its
    // client's patience with pongs and notices when it goes.
    void wait_for_room(Frame& frame, IncomingMessage message, std::uint64_t need, bool estimated) {
        auto wake = [weak = weak_from_this(), home = ws_.get_executor(), number = frame.number] {
            net::post(home, [weak, number] {
                if (auto self = weak.lock()) self->try_room(number);
            });
        };
        if (!frame.waiting_since) frame.waiting_since = std::chrono::steady_clock::now();
        auto& waiting =
            frame.stage.emplace<Frame::WaitingForRoom>(Frame::WaitingForRoom{std::move(message), need, estimated, {}});
        waiting.place = ctx_->budget->line_up(need, std::move(wake));
        room_timer_.expires_at(*frame.waiting_since + ctx_->limits.room_wait);
        room_timer_.async_wait([self = shared_from_this(), number = frame.number](beast::error_code ec) {
            if (!ec) self->try_room(number);
        });
        pause_reading();
    }

    // The message's turn may have come (or its time run out).
    void try_room(std::uint64_t number) {
        if (closed_) return;
        Frame* frame = find(number);
        auto* waiting = frame ? frame->as<Frame::WaitingForRoom>() : nullptr;
        if (!waiting || !waiting->place.waiting()) return;
        MemoryBudget::Reservation held = ctx_->budget->open();
        if (!held.take_turn(waiting->place)) {
            const auto waited = std::chrono::steady_clock::now() - *frame->waiting_since;
            if (waited < ctx_->limits.room_wait) return;
            const std::string why = message_waited_reason(
                waiting->need, std::chrono::round<std::chrono::seconds>(ctx_->limits.room_wait), *ctx_->budget);
            return fail(websocket::close_code::try_again_later, why);
        }
        room_timer_.cancel();
        IncomingMessage message = std::move(waiting->message);
        const bool estimated = waiting->estimated;
        frame->stage = Frame::Admitting{};
        admit_elsewhere(number, [message = std::move(message), held = std::move(held), estimated]() mutable {
            if (!estimated) return admit_spilled(std::move(message), std::move(held), true);
            return admit_waited(std::move(message), std::move(held));
        });
    }

    // Decodes the message with what its admission set aside; its bytes are
    // let go. Runs on any thread: it touches only what the session shares
    // with its work.
    Decoded decode(AdmittedMessage message) const {
        Decoded out;
        out.held = std::move(message.held);
        try {
            out.action = message.binary
                             ? binary_frame_action(ctx_->state, std::move(message.bytes), stream_connection_)
                             : text_frame_action(ctx_->state, std::move(message.bytes));
        } catch (...) {
            out.failure = failure_text(std::current_exception());
            if (out.failure.empty()) out.failure = "no text";
        }
        // A stream's chunk (or end) keeps the room of its bytes, now let go
        // of, for the copies its work makes beside its value: its floats
        // for the child, the child's answer read back, and its own answer.
        if (!out.action || !out.action->runs_stream) out.held.shrink(message.bytes_room);
        // A plan's or stream message's room goes with the rest it holds, or
        // with a stream message's answer sent at once, until written.
        if (out.action) give_room(*out.action, out.held);
        return out;
    }

    // The frame's decoding, done where it is cheap: a small text message
    // (a ping above all) right here, anything else off the I/O threads.
    void start_decoding(Frame& frame) {
        auto* kept = frame.as<Frame::Kept>();
        if (!kept) return;
        if (!kept->message.binary && kept->message.bytes.size() <= kDecodeInPlaceLimit) {
            return decoded(frame, decode(std::move(kept->message)));
        }
        AdmittedMessage message = std::move(kept->message);
        frame.stage = Frame::Decoding{};
        auto home = ws_.get_executor();
        net::post(ctx_->blocking, [self = shared_from_this(), home, number = frame.number,
                                   message = std::move(message)]() mutable {
            Decoded d = self->decode(std::move(message));
            net::post(home, [self, number, d = std::move(d)]() mutable {
                // Dropped with the connection, and every frame kept with it.
                if (self->closed_) return self->advance();
                Frame* frame = self->find(number);
                if (!frame || !frame->is<Frame::Decoding>()) {
                    return self->drop("a decoded message without its frame");
                }
                self->decoded(*frame, std::move(d));
                self->advance();
            });
        });
    }

    static void decoded(Frame& frame, Decoded d) {
        frame.chunk = d.action && d.action->announce;
        frame.stage = std::move(d);
    }

    // Decodes the first kept binary frame not decoded yet, unless a frame is
    // being decoded: one at a time, ahead of their turns.
    void decode_ahead() {
        if (std::any_of(frames_.begin(), frames_.end(), [](const Frame& f) { return f.is<Frame::Decoding>(); })) return;
        auto next =
            std::find_if(frames_.begin(), frames_.end(), [](const Frame& f) { return f.binary && f.is<Frame::Kept>(); });
        if (next != frames_.end()) start_decoding(*next);
    }

    // Announces the decoded chunks, in order, up to the first frame that is
    // not decoded yet, is no chunk, or is a chunk its stream does not take
    // (yet: it is tried again, and those after it, when the work before it
    // ends); nothing past a running chunk that went unannounced, or the child
    // would take them first.
    void announce_ahead() {
        for (Frame& f : frames_) {
            if (f.is<Frame::Running>()) {
                if (f.chunk && !f.announced) return;
                continue;
            }
            auto* ready = f.as<Frame::Ready>();
            if (!ready || !f.chunk) return;
            if (f.announced) continue;
            if (!announce(*ready->action)) return;
            f.announced = true;
        }
    }

    static bool announce(FrameAction& action) {
        try {
            return action.announce();
        } catch (...) {
            return false;  // out of memory for its line: the chunk goes at its turn
        }
    }

    // Moves the frames on: decodes and announces ahead, writes the replies,
    // and gives the front frame its turn once the replies before it are
    // written. Called after everything that may let a frame go on.
    void advance() {
        for (;;) {
            if (closed_) return finish_closed();
            decode_ahead();
            announce_ahead();
            if (answers_.writing()) return read();
            if (answers_.has_queued()) {
                answers_.write_next(shared_from_this());
                return read();
            }
            if (!frames_.empty() && frames_.front().is<Frame::Running>()) return read();
            // The last turn is over: its replies are written.
            end_turn();
            if (closed_ || frames_.empty()) return read();
            Frame& front = frames_.front();
            if (front.is<Frame::Kept>()) start_decoding(front);
            if (!front.is<Frame::Ready>()) return read();
            take_turn(front);
        }
    }

    // The work before has ended and its replies are written.
    void end_turn() {
        ctx_->running.done(running_);
        running_ = 0;
        if (shutdown_after_) {
            shutdown_after_ = false;
            ctx_->on_shutdown();
        }
    }

    // A decoded frame's turn: its replies are queued, and its work, if any,
    // started. A chunk not announced yet is announced now (the child may
    // start on it before its work is given a thread).
    void take_turn(Frame& front) {
        auto* ready = front.as<Frame::Ready>();
        if (!ready->action) return drop("decoding a frame failed: " + ready->failure);
        FrameAction action = std::move(*ready->action);
        MemoryBudget::Reservation held = std::move(ready->held);
        if (front.chunk && !front.announced && action.blocking) front.announced = announce(action);
        answers_.add(action.replies);
        shutdown_after_ = shutdown_after_ || action.shutdown;
        if (!action.blocking) {
            frames_.pop_front();  // `held` goes with it: the answer is queued
            return;
        }
        auto cancel = std::make_shared<CancelToken>();
        front.stage = Frame::Running{cancel, action.accepted};
        // A stopping worker cancels the token too, and waits (a while) for
        // the work's replies to be written.
        ctx_->running.done(running_);
        running_ = ctx_->running.add(cancel);
        auto home = ws_.get_executor();
        auto run = [self = shared_from_this(), home, cancel, number = front.number,
                    job = HeldWork{std::move(held), std::move(action.blocking)}]() mutable {
            std::vector<Reply> replies;
            std::string failure;
            try {
                replies = job.work(cancel);
            } catch (...) {
                failure = failure_text(std::current_exception());
                if (failure.empty()) failure = "no text";
            }
            net::post(home, [self, number, replies = std::move(replies), failure = std::move(failure)]() mutable {
                self->worked(number, std::move(replies), failure);
            });
        };
        if (action.holds_worker) return ctx_->queue_for_worker(std::move(action.prepare), cancel, std::move(run));
        if (action.runs_stream) return ctx_->streams->post(std::move(run));
        net::post(ctx_->blocking, std::move(run));
    }

    // A frame's work has come back: the frame is done with once its
    // replies are written.
    void worked(std::uint64_t number, std::vector<Reply> replies, const std::string& failure) {
        if (!frames_.empty() && frames_.front().number == number && frames_.front().is<Frame::Running>()) {
            frames_.pop_front();
        }
        if (!failure.empty()) drop("a message's work failed: " + failure);
        answers_.add(replies);
        advance();
    }

    // Once the connection has ended, replies have nowhere to go; the last
    // work's entry goes once it has come back and no write is under way.
    // A write under way owns the front answer until its completion, which
    // comes back here.
    void finish_closed() {
        if (answers_.writing()) return;
        answers_.clear();
        if (!frames_.empty() && frames_.front().is<Frame::Running>()) return;
        end_turn();
    }

    // An answer's write has ended (its room given back): the next one, or
    // the close frame, may go out.
    void on_written() {
        advance();
        send_close();
    }

    // Streams this connection sent frames for no longer count on it.
    void leave_streams() { ctx_->state->streams.close_connection(stream_connection_); }

    // The connection yields no further frame: its streams are left, the
    // frames kept behind the running work are dropped (a StreamBegin among
    // them starts nothing; one waiting for room leaves the line, its bytes
    // on disk go), work that waits to start lets go of all it holds now,
    // not when its turn comes, and the work is cancelled (a chunk's stream
    // then ends with its children); its entry stays until the work comes back.
    void end_session() {
        if (closed_) return;
        closed_ = true;
        paused_.stop();
        room_timer_.cancel();
        answers_.stop();
        idle_message_.stop();
        Frame::Running running;
        if (!frames_.empty()) {
            if (auto* r = frames_.front().as<Frame::Running>()) running = *r;
        }
        frames_.erase(running.cancel ? std::next(frames_.begin()) : frames_.begin(), frames_.end());
        if (running.cancel) {
            if (!running.accepted || !running.accepted->let_go()) {
                wire::log_event(wire::LogLevel::Info, kServerLogTarget,
                                "Connection closed before its answer; its work is cancelled");
            }
            running.cancel->cancel();
        }
        // Only now: a chunk let go of above finds its stream by this
        // connection having sent frames for it.
        leave_streams();
    }

    void close_socket() { detail::close_socket(beast::get_lowest_layer(ws_)); }

    // An unexpected failure ends this session only.
    void drop(const std::string& why) {
        wire::log_event(wire::LogLevel::Warn, kServerLogTarget, "WebSocket connection dropped: " + wire::log_text(why));
        end_session();
        close_socket();
    }
};

}  // namespace

void start_ws_session(beast::tcp_stream stream, http::request<http::string_body> request, SessionCount counted) {
    std::make_shared<WsSession>(std::move(stream), std::move(request), std::move(counted))->run();
}

}  // namespace vorn::server::detail
