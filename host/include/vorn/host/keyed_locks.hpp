// KeyedLocks: one mutex per key, made on first use and dropped when its last
// holder or waiter leaves, so that work on one named thing (a job directory, a
// pipeline's environment) runs one at a time while other names run freely.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace vorn::host {

class KeyedLocks {
    struct Slot {
        std::mutex mutex;
        std::size_t users = 0;
    };

public:
    // Holds the key's mutex until destroyed.
    class Guard {
    public:
        Guard(Guard&& other) noexcept : owner_(other.owner_), slot_(other.slot_) {
            other.owner_ = nullptr;
            other.slot_ = {};
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard();

    private:
        friend class KeyedLocks;
        Guard(KeyedLocks* owner, std::map<std::string, Slot>::iterator slot) : owner_(owner), slot_(slot) {}
        KeyedLocks* owner_;
        std::map<std::string, Slot>::iterator slot_;
    };

    KeyedLocks() = default;
    KeyedLocks(const KeyedLocks&) = delete;
    KeyedLocks& operator=(const KeyedLocks&) = delete;

    // Blocks until no other guard of `key` is alive.
    Guard lock(const std::string& key);
    // Keys with a holder or a waiter (for tests and diagnostics).
    std::size_t active_keys() const;

private:
    mutable std::mutex table_mutex_;
    std::map<std::string, Slot> slots_;  // node-based: iterators stay valid while others come and go
};

}  // namespace vorn::host
