// RecentValues: the last few values a local store wrote, kept decoded beside
// their files, so that reading one back moments later (a plan naming the
// upload it was just sent) costs neither reading the file nor decoding it.
//
// An entry is handed out once, and only while its file is still the very file
// that was written: the file's stamp is compared first, so a file removed,
// expired or replaced since then is read from the disk as usual. The cache
// is bounded in entries, in the bytes of the values' stored texts and in
// age; its mutex is a leaf (nothing else is locked or called while it is held).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vorn/core/value.hpp"
#include "vorn/store/file_io.hpp"

namespace vorn::store {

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

    // An empty clock reads Clock.
    explicit RecentValues(Limits limits, std::function<Clock::time_point()> clock = {});

    // Keeps `value`, whose stored text of `text_bytes` is the file at `path`
    // as `stamp` describes it, in place of any earlier entry for `path`; the
    // oldest entries make room.
    void keep(std::string path, FileStamp stamp, std::size_t text_bytes, Value value);

    // The value kept for `path`, taken out, when the file there still has the
    // stamp it was kept with and the entry is not too old; otherwise none.
    std::optional<Value> take(const std::string& path);

    // Drops the entry for `path`, if any.
    void forget(const std::string& path);

    std::size_t size() const;
    std::size_t text_bytes() const;

private:
    struct Entry {
        std::string path;
        FileStamp stamp;
        std::size_t text_bytes = 0;
        Value value;
        Clock::time_point kept_at;
    };

    // Moves out every entry older than the age limit (their values are freed
    // by the caller, after the lock is released).
    void drop_stale(Clock::time_point now, std::vector<Entry>& dropped);

    Limits limits_;
    std::function<Clock::time_point()> clock_;
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;  // oldest first
    std::size_t bytes_ = 0;
};

}  // namespace vorn::store
