// StreamTable: the open streams of every connection of a worker, keyed by
// stream id and not tied to the connection that began them: a stream may be
// continued and ended on another connection. The table's mutex guards the map
// and each stream's bookkeeping only, and is never held while a chunk runs:
// each stream has a lock of its own for that, so streams of different clients
// run side by side, and a filter that never returns holds up its own stream
// alone. Lock order: worker, then table; a stream's own lock is never taken
// with the table's, and a child's own lock is taken under a stream's.
//
// Streams are shared: the work of a chunk or an end holds its StreamPtr
// while it runs, so a stream taken out of the table (ended, expired, or the
// worker stopping) is never freed under it; the table itself starts no
// asynchronous operation.
//
// A stream ends by StreamEnd; otherwise when the last connection that sent
// frames for it has closed and none continues it within kStreamOrphanGrace,
// or after kStreamMaxIdle without a frame (a client that stays connected and
// silent). Ending a stream lets go of its children.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/core/mutex.hpp"
#include "vorn/host/process.hpp"
#include "vorn/runtime/stream_executor.hpp"
#include "vorn/server/upload_table.hpp"

namespace vorn::server {

// A client streams its chunks one after another without pause; ten minutes
// without a frame from a connection that stays open means it has failed
// without StreamEnd, and its stream's children would otherwise live as long
// as the worker.
inline constexpr std::chrono::minutes kStreamMaxIdle{10};
// A stream whose connections have all closed (its client interrupted,
// killed or cut off) waits this long for another connection to continue it,
// then ends with its children: a client that has gone never comes back, and
// the worker would otherwise hold its child for the idle time above.
inline constexpr std::chrono::seconds kStreamOrphanGrace{30};
// How often the worker looks for streams to end: often enough that an orphan
// ends within a second of its grace.
inline constexpr std::chrono::seconds kStreamCheckInterval{1};
// Open streams per worker at most. Each holds a Python child (tens of MiB and
// a handful of descriptors) for as long as it is open; past this a stream
// start is refused with kTooManyStreams instead of spawning children until
// the process runs out of descriptors ("Too many open files") and every plan
// fails with it.
inline constexpr std::size_t kMaxOpenStreams = 64;

// The failure a StreamBegin beyond kMaxOpenStreams is answered with.
std::string too_many_streams_text();

class StreamTable {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // A connection as the streams see it; 0 is none (a caller in this process).
    using ConnectionId = std::uint64_t;
    // Starts a chunk's forward in the stream's child ahead of its turn.
    using Announce = std::function<void(const Value& chunk)>;

    struct Stream {
        Stream(runtime::StreamExecutor e, std::vector<host::ChildSignal> c, std::shared_ptr<const Announce> a)
            : executor(std::move(e)), children(std::move(c)), announce(std::move(a)) {}

        // Held while one of its chunks or its flush runs: a stream's chunks
        // run one at a time, in the order they take it.
        Mutex run_mutex;
        runtime::StreamExecutor executor VORN_GUARDED_BY(run_mutex);
        // To end its children at once (its client gone, the worker stopping).
        const std::vector<host::ChildSignal> children;
        // How its next chunk is announced to its child; null when it is not.
        const std::shared_ptr<const Announce> announce;
        // The hold its start took on the input its plan names: the store
        // keeps that value for as long as the stream is open.
        UploadTable::Hold input_held;
        // What each failure of its chunks or its end says after its own
        // error, as a plan's failure does: why its filters run on the
        // default interpreter (empty when they run in their environment).
        std::string fallback_note;

        // Under the table's mutex.
        std::chrono::steady_clock::time_point last_frame{};
        std::size_t running = 0;  // chunks and ends under way
        std::set<ConnectionId> connections;  // open ones that sent frames for it
        std::optional<std::chrono::steady_clock::time_point> orphaned_since;
        // Set (under the table's mutex) once it is out of the table; read
        // under its own lock by a chunk that waited for it.
        std::atomic<bool> ended{false};
    };
    using StreamPtr = std::shared_ptr<Stream>;

    // Set before the table is shared (tests move it by hand); empty reads
    // std::chrono::steady_clock.
    Clock clock;
    std::chrono::steady_clock::time_point now() const { return clock ? clock() : std::chrono::steady_clock::now(); }

    // A connection that may send stream frames, until close_connection.
    ConnectionId open_connection();
    // Streams left without an open connection start their grace now.
    void close_connection(ConnectionId id);

    std::size_t size() const;
    bool contains(std::string_view id) const;

    // Puts `stream` under `id`, begun from `from`; returns the stream it
    // replaces (ended), to be let go of by the caller outside any lock.
    StreamPtr insert(const std::string& id, StreamPtr stream, ConnectionId from);
    // The stream under `id`, counted as running until finish(); null when none.
    StreamPtr start(std::string_view id, ConnectionId from);
    void finish(Stream& stream);
    // Takes the stream under `id` out of the table (StreamEnd), counted as
    // running until finish(); null when none.
    StreamPtr remove(std::string_view id, ConnectionId from);
    // Takes `stream` out of the table if it is still there under `id`;
    // false when it was not.
    bool abandon(std::string_view id, const StreamPtr& stream);
    // The stream under `id` if `from` has sent frames for it, or no open
    // connection has (a stream nobody else continues); null otherwise, as
    // for a stream another connection began under the same id.
    StreamPtr fed_by(std::string_view id, ConnectionId from) const;
    // Takes out every stream that runs nothing and has been without a frame
    // for `max_idle`, or without a connection for `orphan_grace`.
    std::vector<StreamPtr> take_expired(std::chrono::steady_clock::duration max_idle,
                                        std::chrono::steady_clock::duration orphan_grace);
    // Takes out every stream (the worker stops).
    std::vector<StreamPtr> take_all();
    // The announcement of the stream under `id`; null when none.
    std::shared_ptr<const Announce> announcer(std::string_view id) const;

private:
    void touch(Stream& stream, ConnectionId from) VORN_REQUIRES(mutex_);

    mutable Mutex mutex_;
    std::map<std::string, StreamPtr, std::less<>> streams_ VORN_GUARDED_BY(mutex_);
    std::set<ConnectionId> open_ VORN_GUARDED_BY(mutex_);
    std::atomic<ConnectionId> next_connection_{0};
};

}  // namespace vorn::server
