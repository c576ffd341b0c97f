#include "vorn/store/recent_values.hpp"

#include <algorithm>

namespace vorn::store {

RecentValues::RecentValues(Limits limits, std::function<Clock::time_point()> clock)
    : limits_(limits), clock_(std::move(clock)) {
    if (!clock_) clock_ = [] { return Clock::now(); };
}

void RecentValues::drop_stale(Clock::time_point now, std::vector<Entry>& dropped) {
    while (!entries_.empty() && now - entries_.front().kept_at > limits_.max_age) {
        bytes_ -= entries_.front().text_bytes;
        dropped.push_back(std::move(entries_.front()));
        entries_.erase(entries_.begin());
    }
}

void RecentValues::keep(std::string path, FileStamp stamp, std::size_t text_bytes, Value value) {
    // Values leaving the cache are freed after the lock is released: freeing
    // a large one takes a while.
    std::vector<Entry> dropped;
    std::lock_guard lock(mutex_);
    const auto now = clock_();
    drop_stale(now, dropped);
    auto same = std::ranges::find(entries_, path, &Entry::path);
    if (same != entries_.end()) {
        bytes_ -= same->text_bytes;
        dropped.push_back(std::move(*same));
        entries_.erase(same);
    }
    if (limits_.entries == 0 || text_bytes > limits_.text_bytes) return;
    while (entries_.size() >= limits_.entries || bytes_ + text_bytes > limits_.text_bytes) {
        bytes_ -= entries_.front().text_bytes;
        dropped.push_back(std::move(entries_.front()));
        entries_.erase(entries_.begin());
    }
    bytes_ += text_bytes;
    entries_.push_back(Entry{std::move(path), stamp, text_bytes, std::move(value), now});
}

std::optional<Value> RecentValues::take(const std::string& path) {
    std::optional<Entry> entry;
    {
        std::vector<Entry> dropped;
        std::lock_guard lock(mutex_);
        drop_stale(clock_(), dropped);
        auto found = std::ranges::find(entries_, path, &Entry::path);
        if (found == entries_.end()) return std::nullopt;
        bytes_ -= found->text_bytes;
        entry = std::move(*found);
        entries_.erase(found);
    }
    // The file is looked at outside the lock; if it changes right after this
    // look, the value is the one a read just before the change would give.
    if (file_stamp(entry->path) != entry->stamp) return std::nullopt;
    return std::move(entry->value);
}

void RecentValues::forget(const std::string& path) {
    std::optional<Entry> gone;
    std::lock_guard lock(mutex_);
    auto found = std::ranges::find(entries_, path, &Entry::path);
    if (found == entries_.end()) return;
    bytes_ -= found->text_bytes;
    gone = std::move(*found);
    entries_.erase(found);
}

std::size_t RecentValues::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::size_t RecentValues::text_bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

}  // namespace vorn::store
