// RecentValues: the last few values a local store wrote, kept decoded beside
// their files, so that reading one back moments later (a plan naming the
// upload it was just sent) costs neither reading the file nor decoding it.
//
// An entry is handed out once, and only while its file is still the very file
// that was written: the file's stamp is compared first, so a file removed,
// expired or replaced since then is read from the disk as usual. The cache
// is bounded in entries, in the bytes of the values' stored texts and in
// age; its mutex is a leaf (nothing else is locked or called while it is held).
//
// What an entry holds is memory its keeper can do without: an entry may hold
// room in its keeper's memory account (a KeptRoom, the worker's budget), and
// goes when that memory is wanted (let_go), when it is too old (expire, which
// its keeper calls at the time a watch is told of, not only at the next
// write), and when it is taken, replaced or forgotten.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vorn/core/value.hpp"
#include "vorn/store/file_io.hpp"

namespace vorn::store {

// The room a kept value holds in its keeper's memory account, given back
// when the value goes, however it goes.
class KeptRoom {
public:
    virtual ~KeptRoom() = default;
    // Whether that memory is wanted elsewhere now (someone waits for room):
    // a value kept then goes at once.
    virtual bool wanted_elsewhere() const = 0;
};

class RecentValues {
public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        std::size_t entries = 0;
        // Of the stored texts: a value whose text alone is larger is never kept.
        std::size_t text_bytes = 0;
        // An entry older than this is dropped unused.
        Clock::duration max_age{};
    };

    // Told, outside the lock, of each entry kept: the time it becomes too
    // old, when expire() should be called.
    using Watch = std::function<void(Clock::time_point)>;

    // An empty clock reads Clock.
    explicit RecentValues(Limits limits, std::function<Clock::time_point()> clock = {});

    // Keeps `value`, whose stored text of `text_bytes` is the file at `path`
    // as `stamp` describes it, in place of any earlier entry for `path`; the
    // oldest entries make room. `room`, when given, is held by the entry; a
    // value whose room is wanted elsewhere is not kept.
    void keep(std::string path, FileStamp stamp, std::size_t text_bytes, Value value,
              std::unique_ptr<KeptRoom> room = nullptr);

    // The value kept for `path`, taken out, when the file there still has the
    // stamp it was kept with and the entry is not too old; otherwise none.
    std::optional<Value> take(const std::string& path);

    // Drops the entry for `path`, if any.
    void forget(const std::string& path);

    // Drops the entries that are too old; how many went.
    std::size_t expire();
    // Drops every entry, their memory being wanted; how many went.
    std::size_t let_go();
    // When the oldest entry becomes too old; none while nothing is kept.
    std::optional<Clock::time_point> next_expiry() const;

    // Replaces the watch (an empty one removes it).
    void set_watch(Watch watch);
    // The bounds from now on; the entries kept already are held to them
    // from their next expiry or keep, and the watch is told when the oldest
    // becomes too old now.
    void set_limits(Limits limits);

    std::size_t size() const;
    std::size_t text_bytes() const;

private:
    struct Entry {
        // First, so that it is given back last: it counts what the rest holds.
        std::shared_ptr<KeptRoom> room;
        std::string path;
        FileStamp stamp;
        std::size_t text_bytes = 0;
        Value value;
        Clock::time_point kept_at;
    };

    // Moves out every entry older than the age limit (their values are freed
    // by the caller, after the lock is released).
    void drop_stale(Clock::time_point now, std::vector<Entry>& dropped);
    // Moves out the entry at `at` (freed likewise).
    void drop(std::vector<Entry>::iterator at, std::vector<Entry>& dropped);

    Limits limits_;
    std::function<Clock::time_point()> clock_;
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;  // oldest first
    std::size_t bytes_ = 0;
    Watch watch_;
};

}  // namespace vorn::store
