/*
 * Tracks, by name, how many holders a stored file has and which readers are still expected, each
 * until a deadline. Waits live in their name's entry and are indexed a second time by deadline, so
 * ended ones can be dropped from the front without a scan. One mutex guards both, and the
 * operations that read or change holds drop ended waits before doing anything else. An entry
 * exists only while it has a holder or a wait; a Hold gives its count back when released or
 * destroyed.
 */
#include "vorn/server/store_holds.hpp"

#include <algorithm>

namespace vorn::server {

StoreHolds::Hold::Hold(Hold&& other) noexcept
    : holds_(std::exchange(other.holds_, nullptr)), name_(std::move(other.name_)) {}

StoreHolds::Hold& StoreHolds::Hold::operator=(Hold&& other) noexcept {
    if (this != &other) {
        // Gives back the hold this object had before it takes over the other; otherwise that count
        // would never come down.
        release();
        holds_ = std::exchange(other.holds_, nullptr);
        name_ = std::move(other.name_);
    }
    return *this;
}

StoreHolds::Hold::~Hold() { release(); }

void StoreHolds::Hold::release() {
    // Clearing the pointer first makes a second call do nothing, so an early release followed by
    // the destructor lowers the count once.
    if (auto* holds = std::exchange(holds_, nullptr)) holds->release(name_);
}

void StoreHolds::set_clock(std::function<Clock::time_point()> clock) {
    // Waits already registered keep the deadlines worked out from the earlier clock.
    MutexLock lock(mutex_);
    clock_ = std::move(clock);
}

StoreHolds::Clock::time_point StoreHolds::now_locked() const { return clock_ ? clock_() : Clock::now(); }

void StoreHolds::erase_locked(std::map<std::string, Entry, std::less<>>::iterator it) {
    // The index entries go first, while the waits and the name that locate them still exist.
    for (const Wait& w : it->second.waits) {
        if (auto d = deadlines_.find({w.until, it->first}); d != deadlines_.end()) deadlines_.erase(d);
    }
    entries_.erase(it);
}

// May erase the whole entry when this was its last wait and nobody holds it, so callers must not
// use `it` or its waits afterwards unless a holder is counted.
void StoreHolds::end_wait_locked(std::map<std::string, Entry, std::less<>>::iterator it,
                                 std::vector<Wait>::iterator wait) {
    if (auto d = deadlines_.find({wait->until, it->first}); d != deadlines_.end()) deadlines_.erase(d);
    it->second.waits.erase(wait);
    if (it->second.holders == 0 && it->second.waits.empty()) entries_.erase(it);
}

void StoreHolds::drop_ended_locked() {
    const auto at = now_locked();
    // A wait ends at its deadline, not just after it: one due at 10 is gone when the clock reads
    // 10.
    while (!deadlines_.empty() && deadlines_.begin()->first <= at) {
        const Clock::time_point until = deadlines_.begin()->first;
        const std::string name = deadlines_.begin()->second;
        auto it = entries_.find(name);
        if (it == entries_.end()) {
            // An index entry without a matching wait is discarded, so that the loop always moves
            // on.
            deadlines_.erase(deadlines_.begin());
            continue;
        }
        auto& waits = it->second.waits;
        auto w = std::find_if(waits.begin(), waits.end(), [until](const Wait& x) { return x.until == until; });
        if (w == waits.end()) {
            deadlines_.erase(deadlines_.begin());
            continue;
        }
        end_wait_locked(it, w);
    }
}

StoreHolds::Hold StoreHolds::hold(std::string name) {
    MutexLock lock(mutex_);
    drop_ended_locked();
    auto it = entries_.try_emplace(name).first;
    // Counted before a wait is ended below, so the entry cannot be erased when that was its last
    // wait.
    ++it->second.holders;
    auto& waits = it->second.waits;
    // With waits for a plan until 30 and 20 and one for another reader until 10, the plan's wait
    // until 20 is chosen, because false sorts before true.
    auto first = std::min_element(waits.begin(), waits.end(), [](const Wait& a, const Wait& b) {
        // Waits for a plan first, the earliest of them first.
        return std::pair(a.reader != Reader::Plan, a.until) < std::pair(b.reader != Reader::Plan, b.until);
    });
    // The new hold takes the place of one expected plan; waits for other readers stay.
    if (first != waits.end() && first->reader == Reader::Plan) end_wait_locked(it, first);
    // The hold keeps a plain pointer to this object, which must therefore outlive it.
    return Hold(this, std::move(name));
}

void StoreHolds::release(const std::string& name) {
    MutexLock lock(mutex_);
    drop_ended_locked();
    auto it = entries_.find(name);
    if (it == entries_.end() || it->second.holders == 0) return;
    // With waits left, the entry stays at zero holders until the last of them ends.
    if (--it->second.holders == 0 && it->second.waits.empty()) entries_.erase(it);
}

void StoreHolds::wait(const std::string& name, Reader reader, Clock::duration limit) {
    MutexLock lock(mutex_);
    drop_ended_locked();
    const auto until = now_locked() + limit;
    // Creates the entry if the name has none, so a file can be kept by waits alone. Repeated calls
    // add separate waits, each ended on its own.
    entries_[name].waits.push_back(Wait{reader, until});
    deadlines_.emplace(until, name);
}

void StoreHolds::reader_came(const std::string& name, Reader reader) {
    MutexLock lock(mutex_);
    drop_ended_locked();
    auto it = entries_.find(name);
    if (it == entries_.end()) return;
    auto& waits = it->second.waits;
    auto first = waits.end();
    for (auto w = waits.begin(); w != waits.end(); ++w) {
        // Of several waits for this kind of reader only the earliest ends: with 10 and 20, the one
        // until 20 goes on.
        if (w->reader == reader && (first == waits.end() || w->until < first->until)) first = w;
    }
    if (first != waits.end()) end_wait_locked(it, first);
}

StoreHolds::Count StoreHolds::count_on(const std::string& name) {
    MutexLock lock(mutex_);
    drop_ended_locked();
    auto it = entries_.find(name);
    if (it == entries_.end()) return {};
    return {it->second.holders, it->second.waits.size()};
}

StoreHolds::Count StoreHolds::count_in_all() {
    MutexLock lock(mutex_);
    drop_ended_locked();
    Count sum;
    for (const auto& [name, e] : entries_) {
        sum.holders += e.holders;
        sum.waiting += e.waits.size();
    }
    return sum;
}

// Names that are only waited on count here as well.
std::size_t StoreHolds::entries() {
    MutexLock lock(mutex_);
    drop_ended_locked();
    return entries_.size();
}

std::vector<StoreHolds::State> StoreHolds::states_of(const std::vector<std::string>& names) {
    MutexLock lock(mutex_);
    drop_ended_locked();
    const auto at = now_locked();
    std::vector<State> out;
    out.reserve(names.size());
    for (const std::string& name : names) {
        State s;
        if (auto it = entries_.find(name); it != entries_.end()) {
            s.held = true;
            // Only a name without holders has a known end. Its entry then has at least one wait,
            // so the search below finds one.
            if (it->second.holders == 0) {
                const auto last = std::max_element(it->second.waits.begin(), it->second.waits.end(),
                                                   [](const Wait& a, const Wait& b) { return a.until < b.until; });
                // The latest wait decides: with 5 and 20 seconds left, the answer is 20 seconds.
                s.ends_in = last->until - at;
            }
        }
        out.push_back(s);
    }
    return out;
}

// `remove` runs with the mutex held, so no hold or wait can begin between the check and the
// removal; it must not call back into this object.
bool StoreHolds::remove_unless_kept(const std::string& name, KeptBy kept, const std::function<bool()>& remove) {
    MutexLock lock(mutex_);
    drop_ended_locked();
    auto it = entries_.find(name);
    // Holders always keep the file; waits alone keep it only under AnyHold.
    if (it != entries_.end() && (it->second.holders > 0 || kept == KeptBy::AnyHold)) return false;
    // When removal fails, the waits stay as they were.
    if (!remove()) return false;
    // Nothing is left to wait for: the waits on the file end with it.
    if (it != entries_.end()) erase_locked(it);
    return true;
}

}  // namespace vorn::server
