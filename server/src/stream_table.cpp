/*
 * Keeps the worker's open streams by id, with one mutex over the map, the open connections and
 * each stream's times. A stream enters through insert; start and remove hand it out with its
 * running count raised, and the caller owes one finish for each. Whichever way a stream leaves the
 * map, its ended flag is set, so a chunk still waiting for its turn is refused. Streams taken out
 * are handed back or released after the mutex, since letting go of one can end its children.
 */
#include "vorn/server/stream_table.hpp"

namespace vorn::server {

std::string too_many_streams_text() {
    return "too many open streams on this worker (at most " + std::to_string(kMaxOpenStreams) +
           "): end a stream before beginning another";
}

StreamTable::ConnectionId StreamTable::open_connection() {
    const ConnectionId id = ++next_connection_;
    MutexLock lock(mutex_);
    open_.insert(id);
    return id;
}

void StreamTable::close_connection(ConnectionId id) {
    MutexLock lock(mutex_);
    // A second close of the same id stops here, so it cannot restart an orphan clock.
    if (open_.erase(id) == 0) return;
    const auto t = now();
    for (auto& [name, stream] : streams_) {
        // The orphan clock starts only when the last connection feeding the stream goes; one
        // closing out of two leaves it unset.
        if (stream->connections.erase(id) != 0 && stream->connections.empty()) stream->orphaned_since = t;
    }
}

std::size_t StreamTable::size() const {
    MutexLock lock(mutex_);
    return streams_.size();
}

bool StreamTable::contains(std::string_view id) const {
    MutexLock lock(mutex_);
    return streams_.contains(id);
}

// Under the mutex: a frame from `from` for `stream`. A connection that has
// already closed (its frame's work ran after) does not keep the stream.
void StreamTable::touch(Stream& stream, ConnectionId from) {
    stream.last_frame = now();
    if (from != 0 && open_.contains(from)) {
        stream.connections.insert(from);
        stream.orphaned_since.reset();
    } else if (from != 0 && stream.connections.empty() && !stream.orphaned_since) {
        stream.orphaned_since = stream.last_frame;
    }
}

StreamTable::StreamPtr StreamTable::insert(const std::string& id, StreamPtr stream, ConnectionId from) {
    MutexLock lock(mutex_);
    touch(*stream, from);
    StreamPtr& slot = streams_[id];
    // After the swap, stream holds what the id named before, or null for a new id.
    std::swap(slot, stream);
    if (stream) stream->ended = true;
    return stream;
}

StreamTable::StreamPtr StreamTable::start(std::string_view id, ConnectionId from) {
    MutexLock lock(mutex_);
    auto it = streams_.find(id);
    if (it == streams_.end()) return nullptr;
    touch(*it->second, from);
    // Raised under the same lock as the lookup, so take_expired cannot take the stream before its
    // chunk runs.
    ++it->second->running;
    return it->second;
}

void StreamTable::finish(Stream& stream) {
    MutexLock lock(mutex_);
    --stream.running;
    // Idle from the end of its last chunk: a long chunk is no silence.
    stream.last_frame = now();
}

StreamTable::StreamPtr StreamTable::remove(std::string_view id, ConnectionId from) {
    MutexLock lock(mutex_);
    auto it = streams_.find(id);
    if (it == streams_.end()) return nullptr;
    StreamPtr stream = std::move(it->second);
    streams_.erase(it);
    touch(*stream, from);
    ++stream->running;
    stream->ended = true;
    return stream;
}

bool StreamTable::abandon(std::string_view id, const StreamPtr& stream) {
    StreamPtr taken;  // let go of after the lock
    MutexLock lock(mutex_);
    auto it = streams_.find(id);
    // Set even when the id is no longer in the table, or now names a newer stream, which the
    // pointer comparison below leaves in place.
    stream->ended = true;
    if (it == streams_.end() || it->second != stream) return false;
    taken = std::move(it->second);
    streams_.erase(it);
    return true;
}

StreamTable::StreamPtr StreamTable::fed_by(std::string_view id, ConnectionId from) const {
    MutexLock lock(mutex_);
    auto it = streams_.find(id);
    if (it == streams_.end()) return nullptr;
    const std::set<ConnectionId>& connections = it->second->connections;
    // A stream with no connection left matches whichever connection asks.
    return connections.empty() || connections.contains(from) ? it->second : nullptr;
}

std::vector<StreamTable::StreamPtr> StreamTable::take_expired(std::chrono::steady_clock::duration max_idle,
                                                              std::chrono::steady_clock::duration orphan_grace) {
    std::vector<StreamPtr> expired;
    MutexLock lock(mutex_);
    const auto t = now();
    for (auto it = streams_.begin(); it != streams_.end();) {
        const Stream& s = *it->second;
        const bool idle = t - s.last_frame >= max_idle;
        const bool orphaned = s.orphaned_since && t - *s.orphaned_since >= orphan_grace;
        // Running work outweighs both limits: with a max_idle of 10 minutes, a chunk that has run
        // for 12 keeps its stream, and finish then restarts the count.
        if (s.running == 0 && (idle || orphaned)) {
            it->second->ended = true;
            expired.push_back(std::move(it->second));
            it = streams_.erase(it);
        } else {
            ++it;
        }
    }
    return expired;
}

std::vector<StreamTable::StreamPtr> StreamTable::take_all() {
    std::vector<StreamPtr> all;
    MutexLock lock(mutex_);
    for (auto& [id, stream] : streams_) {
        stream->ended = true;
        all.push_back(std::move(stream));
    }
    streams_.clear();
    return all;
}

std::shared_ptr<const StreamTable::Announce> StreamTable::announcer(std::string_view id) const {
    MutexLock lock(mutex_);
    auto it = streams_.find(id);
    // The shared pointer keeps the function alive for a call made after the lock is released, even
    // if the stream has gone.
    return it == streams_.end() ? nullptr : it->second->announce;
}

}  // namespace vorn::server
