// WorkerServer: the worker's HTTP routes and WebSocket upgrade on one
// listening socket. A pool of I/O threads accepts and reads; each connection
// is one session object on a strand of its own; blocking work (plans, the
// worker's mutex, the store, jobs) runs on a separate pool, stream chunks on
// one of their own, and its answer is posted back, so "/health" answers at
// once while a plan runs.
// Connections are bounded: a request head must arrive in time, an idle
// keep-alive connection and an unfinished WebSocket handshake are closed after
// a deadline, bodies are capped from the head (an authorized upload by the
// worker's limit, and cut when its bytes stop; WebSocket messages by the
// same limit, at each frame head), bodies, messages and what they decode to
// are held to one memory budget, and at a connection cap the oldest
// connection not yet authorized makes room (when every one is, a new
// connection is closed at once), before descriptors run out. An open
// WebSocket session is never closed for silence: its client may wait minutes
// for a plan (TCP keepalive finds a peer that has vanished).
// One timer removes the stored values (uploads and large outputs) last written
// more than an hour ago, checking every five minutes (its first check at start),
// and the filter library's nodes idle past their time.
// Another timer ends streams left without a frame for ten minutes, or
// without a connection for thirty seconds.
//
// Stopping (stop(), or a Shutdown message) ends what runs for clients first:
// new work is refused, the children of running plans and of every stream are
// killed, environment builds are given up (and what they built removed), and
// their clients are answered "worker shutting down"; the server then stops
// within about a second, whatever its filters do (a given-up build's removal
// may take a few more).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "vorn/core/error.hpp"
#include "vorn/server/memory_budget.hpp"
#include "vorn/server/server_state.hpp"

namespace vorn::server {

// Bodies of every request but an authorized "/upload" are read up to this
// size; a larger one is answered 413.
inline constexpr std::size_t kSmallBodyLimit = 64 * 1024;

// A stopping server waits this long at most for the clients of the work it
// ended to be answered, and this long at most for that work's threads:
// Ctrl-C on a worker must end it within a second whatever its filters do.
inline constexpr std::chrono::milliseconds kStopAnswerWait{500};
inline constexpr std::chrono::milliseconds kStopJoinWait{500};
// Before that, it waits this long at most for the environment builds it gave
// up (their commands killed) to remove what they had built: a large
// environment takes seconds to delete, and one left halfway when the process
// ends would stay on disk. Short of a supervisor's usual grace period (ten
// seconds), so that the worker still ends by its own hand.
inline constexpr std::chrono::seconds kStopBuildWait{5};

struct ConnectionLimits {
    // From the connection's start (or the previous answer's end, below) until
    // a whole request head (and a small body) has arrived.
    std::chrono::steady_clock::duration head_timeout = std::chrono::seconds(30);
    // An idle keep-alive connection: from an answer until the next request's head.
    std::chrono::steady_clock::duration keep_alive_timeout = std::chrono::seconds(60);
    std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(30);
    // An authorized "/upload" whose body sends no byte for this long is cut:
    // its client has gone or hangs, and the body held so far would stay.
    std::chrono::steady_clock::duration upload_idle_timeout = std::chrono::seconds(60);
    // A WebSocket answer whose client takes no byte of it for this long ends
    // its connection: an answer holds its message's room in the memory
    // budget until it is written, and a client that hangs would hold that
    // room, and every message waiting for it, for ever. A slow client on this
    // machine is never cut (see peer_progress.hpp). Never more than half of
    // room_wait (the session takes the smaller): the room comes back before
    // a message that began to wait for it when the client stopped is refused.
    std::chrono::steady_clock::duration answer_idle_timeout = std::chrono::seconds(30);
    // A WebSocket message of which no byte comes for this long, part of it
    // read, ends its connection (1008, the close saying why), as an upload
    // body is cut: its frames' heads took the room of all they announced,
    // and a client that stalls would hold that room, and every message
    // waiting for it, for ever. Never more than half of room_wait (the
    // session takes the smaller), for the reason above.
    std::chrono::steady_clock::duration message_idle_timeout = std::chrono::seconds(30);
    // The longest "/upload" body taken; a longer one is answered 413 with a
    // text. 0: a quarter of the worker's memory (what its capabilities
    // announce, lowered by a `memory` given at start-up, but never more than
    // the machine's). A WebSocket message is held to the same bound: a
    // longer one closes its connection (1009, the close saying why) as soon
    // as the frame head that takes it past the bound arrives.
    std::uint64_t max_upload_bytes = 0;
    // What upload bodies, WebSocket messages and what decoding them builds
    // (estimated before decoding) may hold at once, all connections
    // together. 0: half the worker's memory (as above). An upload that the
    // whole budget could never hold is answered 413 with a text, a WebSocket
    // message fails its connection with 1009 and a reason; one that fits it
    // alone but not now waits for room, in line with the other connections'
    // (arrival order).
    std::uint64_t memory_budget_bytes = 0;
    // A message that waits for room is refused (1013, saying it waited)
    // after this long: as long as an upload may go without a byte.
    std::chrono::steady_clock::duration room_wait = std::chrono::seconds(60);
    // An upload that waits for room is answered 503 (saying it waited)
    // after this long: half the minute a client waits for an answer without
    // a byte, so that it reads why.
    std::chrono::steady_clock::duration upload_room_wait = std::chrono::seconds(30);
    // A WebSocket session that keeps as many frames ahead as it may reads no
    // further, and so answers no ping, until the work before them is done;
    // meanwhile it sends an unsolicited pong this often, so that a client
    // waiting on a long chunk does not take it for a silent worker (clients
    // give up after a minute without a byte); and, while the client's bytes
    // wait unread, one at each look for its end (a tenth of a second), since
    // a client that has gone says so only once something reaches it. Zero:
    // never (such a client is then found gone late, if at all).
    std::chrono::steady_clock::duration busy_heartbeat = std::chrono::seconds(15);
    // Open connections (HTTP and WebSocket) at most; 0: three quarters of the
    // process's descriptor limit, so that children, pipes and store files
    // still find descriptors.
    std::size_t max_connections = 0;
};

struct ServerOptions {
    std::string host = "0.0.0.0";
    std::uint16_t port = 8080;  // 0: the system picks one; see WorkerServer::port
    unsigned io_threads = 0;        // 0: one per processor, at least 2
    unsigned blocking_threads = 0;  // 0: 16
    std::chrono::steady_clock::duration expiry_interval = kUploadCheckInterval;
    // Stored values last written longer ago than this are removed (by file time).
    std::chrono::steady_clock::duration upload_max_age = kUploadMaxAge;
    ConnectionLimits limits;
    // Streams without a frame for `stream_max_idle`, or without a connection
    // for `stream_orphan_grace`, are ended, checked this often.
    std::chrono::steady_clock::duration stream_check_interval = kStreamCheckInterval;
    std::chrono::steady_clock::duration stream_max_idle = kStreamMaxIdle;
    std::chrono::steady_clock::duration stream_orphan_grace = kStreamOrphanGrace;
    // Runs after a Shutdown message's acknowledgement has been sent and the
    // running work has been ended and answered (on a thread of its own).
    // Empty: flush standard error and end the process with status 0 at once.
    std::function<void()> on_shutdown;
    // Runs in start() once the port is bound (with the port bound), before
    // any connection is served: what it writes comes before every answer.
    std::function<void(std::uint16_t port)> on_bound;
};

class WorkerServer {
public:
    // Binds and starts serving; the error names the address that could not be
    // bound, or the worker's directory that was refused.
    static Result<std::unique_ptr<WorkerServer>> start(std::shared_ptr<ServerState> state,
                                                       ServerOptions options = {});
    ~WorkerServer();
    WorkerServer(const WorkerServer&) = delete;
    WorkerServer& operator=(const WorkerServer&) = delete;

    // The bound port (the system's choice when asked for 0).
    std::uint16_t port() const;
    const std::shared_ptr<ServerState>& state() const;

    // Ends the running work (its children killed, its clients answered
    // "worker shutting down", waited for at most kStopAnswerWait), then stops
    // accepting, drops every connection and joins every thread. Work that a
    // killed child does not end (a package install, say) is not waited for
    // past kStopJoinWait: the server's threads and state are then left to the
    // process's end. Idempotent.
    void stop();
    // Blocks until stop(), called from elsewhere, has ended.
    void wait();

    // Connections whose session object still exists (HTTP and WebSocket).
    std::size_t open_connections() const;
    // What the memory budget holds now, and the most it has held at once.
    std::uint64_t memory_held() const;
    std::uint64_t memory_held_peak() const;
    // The budget's count against what its live reservations hold, and how
    // many wait in line for room, read at one moment.
    MemoryBudget::Audit memory_audit() const;
    // Expiry checks of the store completed so far.
    std::uint64_t expiry_checks() const;
    // Idle-stream checks completed so far.
    std::uint64_t stream_checks() const;

    struct Impl;

private:
    explicit WorkerServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The default end of a Shutdown: standard error flushed, then _exit(0), so no
// destructor runs under live threads.
[[noreturn]] void exit_after_shutdown();

}  // namespace vorn::server
