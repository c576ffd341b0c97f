// StreamTable: the open streams of every connection of a worker, keyed by
// stream id and not tied to the connection that began them. Its mutex is
// taken after the worker's and before a child's own. Each entry notes the
// time of its last frame: a stream left without frames for kStreamMaxIdle
// (its client gone without StreamEnd) is ended, and with it its children.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "vorn/runtime/stream_executor.hpp"

namespace vorn::server {

// A client streams its chunks one after another without pause; ten minutes
// without a frame means it has gone (or failed without StreamEnd), and its
// stream's children would otherwise live as long as the worker.
inline constexpr std::chrono::minutes kStreamMaxIdle{10};
// How often the worker looks for idle streams.
inline constexpr std::chrono::seconds kStreamCheckInterval{30};

struct StreamTable {
    // Reads the time; an empty one reads std::chrono::steady_clock.
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    struct Entry {
        runtime::StreamExecutor executor;
        std::chrono::steady_clock::time_point last_frame;
    };

    std::chrono::steady_clock::time_point now() const { return clock ? clock() : std::chrono::steady_clock::now(); }

    // Starts a chunk's forward in the stream's child ahead of its turn.
    using Announce = std::function<void(const Value& chunk)>;

    // Set before the table is shared (tests move it by hand).
    Clock clock;
    std::mutex mutex;
    std::map<std::string, Entry, std::less<>> streams;
    // For each stream of one stage run by a child: how its next chunk is
    // announced to that child while the chunk before it still runs (under
    // `mutex`, held for the whole chunk, it could not be). A lock of its
    // own, under which nothing else is taken.
    std::mutex ahead_mutex;
    std::map<std::string, std::shared_ptr<const Announce>, std::less<>> ahead;
};

}  // namespace vorn::server
