// StoreHolds: what keeps each value of the worker's store from removal, by
// the value's file name. Two kinds of holder, each counted on its own: a plan
// or stream that names the value, from its acceptance until it ends (a
// Hold); and the value's wait for its reader, from its write until that
// reader comes or its deadline passes (an upload waits for the plan that
// names it, an output for its client's download).
//
// A value has an entry only while something holds it: an entry ends with its
// last holder, with its last wait (waits past their deadline are dropped at
// the table's next call, whatever it is, in deadline order) or with its file
// (removed()). A leaf lock: nothing else is locked while it is held, and a
// removal checks and removes under it, so a held value is never removed.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vorn/core/mutex.hpp"

namespace vorn::server {

class StoreHolds {
public:
    using Clock = std::chrono::steady_clock;

    // Who a value just written waits for.
    enum class Reader { Plan, Download };

    // A plan's or a stream's hold on a stored value: the value is neither
    // evicted nor expired while a hold on it lives. Empty (holding nothing)
    // when default-made or moved from.
    class Hold {
    public:
        Hold() = default;
        Hold(Hold&& other) noexcept;
        Hold& operator=(Hold&& other) noexcept;
        ~Hold();
        bool holds() const { return holds_ != nullptr; }

    private:
        friend class StoreHolds;
        Hold(StoreHolds* holds, std::string name) : holds_(holds), name_(std::move(name)) {}
        void release();
        StoreHolds* holds_ = nullptr;
        std::string name_;
    };

    // How a value is held now: by plans' and streams' holds, and by waits
    // for a reader whose deadline has not passed.
    struct Count {
        std::size_t holders = 0;
        std::size_t waiting = 0;
        friend bool operator==(const Count&, const Count&) = default;
    };

    // What stands between a value and its removal.
    struct State {
        bool held = false;
        // Held by waits alone: how long until the last of them ends on its own.
        std::optional<Clock::duration> ends_in;
    };

    // Holds `name` for a plan or stream; it takes over the value's wait for
    // its plan (the one that would end first), counted first, so that the
    // value is held throughout.
    Hold hold(std::string name);
    // `name` waits for `reader` for `limit` at most, from now.
    void wait(const std::string& name, Reader reader, Clock::duration limit);
    // A reader has come for `name`: its wait that would end first ends.
    void reader_came(const std::string& name, Reader reader);

    Count count_on(const std::string& name);
    Count count_in_all();
    // How many values the table keeps an entry for.
    std::size_t entries();
    // The state of each name, all at one moment.
    std::vector<State> states_of(const std::vector<std::string>& names);

    // Which holds keep a value from a removal: the making of room yields to
    // every hold; the hourly expiry to plans' and streams' only (a wait for a
    // reader ends minutes after the write that set the file's time).
    enum class KeptBy { AnyHold, Plans };
    // Runs `remove` (which removes the value's file and says whether it did)
    // unless `name` is kept; its entry goes with the file.
    bool remove_unless_kept(const std::string& name, KeptBy kept, const std::function<bool()>& remove);

    // Reads the time of waits from `clock` (empty: Clock).
    void set_clock(std::function<Clock::time_point()> clock);

private:
    struct Wait {
        Reader reader;
        Clock::time_point until;
    };
    struct Entry {
        std::size_t holders = 0;
        std::vector<Wait> waits;
    };

    void release(const std::string& name);
    Clock::time_point now_locked() const VORN_REQUIRES(mutex_);
    // Drops the waits whose deadline has passed, and the entries nothing
    // holds then.
    void drop_ended_locked() VORN_REQUIRES(mutex_);
    // Ends one wait of the entry at `it` (its deadline leaves the index) and
    // the entry too when nothing holds it any more.
    void end_wait_locked(std::map<std::string, Entry, std::less<>>::iterator it,
                         std::vector<Wait>::iterator wait) VORN_REQUIRES(mutex_);
    void erase_locked(std::map<std::string, Entry, std::less<>>::iterator it) VORN_REQUIRES(mutex_);

    Mutex mutex_;
    std::function<Clock::time_point()> clock_ VORN_GUARDED_BY(mutex_);
    std::map<std::string, Entry, std::less<>> entries_ VORN_GUARDED_BY(mutex_);
    // Every live wait's deadline with its value's name, earliest first.
    std::multiset<std::pair<Clock::time_point, std::string>> deadlines_ VORN_GUARDED_BY(mutex_);
};

}  // namespace vorn::server
