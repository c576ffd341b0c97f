// EnvBuilds: when a run may build its Python environment. Builds run outside
// the worker's lock, so they are bounded here instead: one at a time per
// environment (the second finds the first's environment ready), at most a
// few at once, and a run whose client has gone stops waiting for its turn.
// It also remembers the environments already built, so that a run that
// built its own before it took the worker's lock finds it there without
// waiting for a turn behind other builds, and lets a stopping worker wait
// for the builds it gave up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "vorn/server/cancel_token.hpp"

namespace vorn::server {

class EnvBuilds {
public:
    explicit EnvBuilds(std::size_t at_once) : at_once_(at_once) {}
    EnvBuilds(const EnvBuilds&) = delete;
    EnvBuilds& operator=(const EnvBuilds&) = delete;

    // A build's turn, held until destroyed.
    class Turn {
    public:
        Turn(Turn&& other) noexcept : owner_(other.owner_), key_(std::move(other.key_)) { other.owner_ = nullptr; }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        Turn& operator=(Turn&&) = delete;
        ~Turn() {
            if (owner_ != nullptr) owner_->leave(key_);
        }

    private:
        friend class EnvBuilds;
        Turn(EnvBuilds* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
        EnvBuilds* owner_;
        std::string key_;
    };

    // Waits until no build of `key` runs and fewer than the bound do; none
    // once `cancel` (when given) is cancelled.
    std::optional<Turn> wait_turn(const std::string& key, CancelToken* cancel) {
        const ScopedCancelCallback wake(cancel, [this] {
            std::lock_guard lock(mutex_);
            changed_.notify_all();
        });
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] {
            return (cancel != nullptr && cancel->cancelled()) ||
                   (!building_.contains(key) && building_.size() < at_once_);
        });
        if (cancel != nullptr && cancel->cancelled()) return std::nullopt;
        building_.insert(key);
        return Turn(this, key);
    }

    // The interpreter of an environment built for `key`, once built.
    std::optional<std::string> ready(const std::string& key) const {
        std::lock_guard lock(mutex_);
        auto found = ready_.find(key);
        if (found == ready_.end()) return std::nullopt;
        return found->second;
    }
    void built(const std::string& key, std::string python) {
        std::lock_guard lock(mutex_);
        ready_.insert_or_assign(key, std::move(python));
    }
    void lost(const std::string& key) {
        std::lock_guard lock(mutex_);
        ready_.erase(key);
    }

    // Waits until no build holds a turn (one given up has removed what it
    // built by then); false when one still did at `deadline`.
    bool wait_idle(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        return changed_.wait_until(lock, deadline, [&] { return building_.empty(); });
    }

private:
    void leave(const std::string& key) {
        std::lock_guard lock(mutex_);
        building_.erase(key);
        changed_.notify_all();
    }

    const std::size_t at_once_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::set<std::string> building_;
    std::map<std::string, std::string> ready_;
};

}  // namespace vorn::server
