/*
 * Holds a few recently written values in memory until they are taken, grow too old or make way for
 * newer ones. New entries go to the back of entries_, so the front is the oldest, which eviction,
 * ageing and next_expiry() rely on. One mutex guards the entries, their byte count, the limits and
 * the watch. Entries being dropped are moved into a local vector declared before the lock, so that
 * they are freed after it is released, and the watch is called outside the lock as well.
 */
#include "vorn/store/recent_values.hpp"

#include <algorithm>

namespace vorn::store {

RecentValues::RecentValues(Limits limits, std::function<Clock::time_point()> clock)
    : limits_(limits), clock_(std::move(clock)) {
    if (!clock_) clock_ = [] { return Clock::now(); };
}

// The caller holds mutex_. Erasing invalidates iterators from this position on, so callers look
// the next entry up afresh.
void RecentValues::drop(std::vector<Entry>::iterator at, std::vector<Entry>& dropped) {
    bytes_ -= at->text_bytes;
    dropped.push_back(std::move(*at));
    entries_.erase(at);
}

// Stops at the first entry young enough. With a max_age of 10, entries kept at 1, 2 and 5 and the
// time now 12, the first two go (ages 11 and 10) and the third stays.
void RecentValues::drop_stale(Clock::time_point now, std::vector<Entry>& dropped) {
    while (!entries_.empty() && now - entries_.front().kept_at >= limits_.max_age) drop(entries_.begin(), dropped);
}

void RecentValues::keep(std::string path, FileStamp stamp, std::size_t text_bytes, Value value,
                        std::unique_ptr<KeptRoom> room) {
    // Values leaving the cache are freed after the lock is released: freeing
    // a large one takes a while. Declared first, so freed last.
    std::vector<Entry> dropped;
    // Shared between the entry and this call, since another thread may take the entry before the
    // room is asked about below.
    std::shared_ptr<KeptRoom> held = std::move(room);
    Watch watch;
    Clock::time_point expires;
    {
        std::lock_guard lock(mutex_);
        const auto now = clock_();
        drop_stale(now, dropped);
        auto same = std::ranges::find(entries_, path, &Entry::path);
        if (same != entries_.end()) drop(same, dropped);
        // By now an older value for this path is gone, even when the new one is refused. The check
        // also lets the loop below end: an empty cache has room for any text that passes it.
        if (limits_.entries == 0 || text_bytes > limits_.text_bytes) return;
        // With limits of 3 entries and 100 bytes, holding 40 and 50, a new text of 30 would make
        // 120; the oldest goes and 80 fits.
        while (entries_.size() >= limits_.entries || bytes_ + text_bytes > limits_.text_bytes) {
            drop(entries_.begin(), dropped);
        }
        bytes_ += text_bytes;
        entries_.push_back(Entry{held, std::move(path), stamp, text_bytes, std::move(value), now});
        watch = watch_;
        expires = now + limits_.max_age;
    }
    // Asked once it is kept: whoever lines up for room after this look
    // finds it kept, and has it let go of.
    if (held && held->wanted_elsewhere()) {
        std::lock_guard lock(mutex_);
        // Searched by room, not by path: in between, the entry may have been taken and another
        // value kept under the same path.
        auto mine = std::ranges::find(entries_, held, &Entry::room);
        if (mine != entries_.end()) drop(mine, dropped);
        return;
    }
    if (watch) watch(expires);
}

// The entry leaves the cache whether or not its stamp still matches, so an outdated value is not
// looked at twice.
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
    std::vector<Entry> dropped;
    std::lock_guard lock(mutex_);
    auto found = std::ranges::find(entries_, path, &Entry::path);
    if (found != entries_.end()) drop(found, dropped);
}

std::size_t RecentValues::expire() {
    std::vector<Entry> dropped;
    std::lock_guard lock(mutex_);
    drop_stale(clock_(), dropped);
    return dropped.size();
}

std::size_t RecentValues::let_go() {
    std::vector<Entry> dropped;
    std::lock_guard lock(mutex_);
    while (!entries_.empty()) drop(entries_.begin(), dropped);
    return dropped.size();
}

std::optional<RecentValues::Clock::time_point> RecentValues::next_expiry() const {
    std::lock_guard lock(mutex_);
    if (entries_.empty()) return std::nullopt;
    return entries_.front().kept_at + limits_.max_age;
}

void RecentValues::set_watch(Watch watch) {
    std::lock_guard lock(mutex_);
    watch_ = std::move(watch);
}

// Entries over the new limits are not dropped here but by the next call that checks them. The
// watch is told the new expiry of the oldest entry, since a changed max_age moves it.
void RecentValues::set_limits(Limits limits) {
    Watch watch;
    Clock::time_point expires;
    {
        std::lock_guard lock(mutex_);
        limits_ = limits;
        if (entries_.empty()) return;
        watch = watch_;
        expires = entries_.front().kept_at + limits_.max_age;
    }
    if (watch) watch(expires);
}

std::size_t RecentValues::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

// Counts the stored texts, not the memory that the decoded values take up.
std::size_t RecentValues::text_bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

}  // namespace vorn::store
