#include "vorn/host/envs/failure_memo.hpp"

#include <utility>

namespace vorn::host {

FailureMemo::FailureMemo(Clock::duration period, Now now) : period_(period), now_(std::move(now)) {}

std::optional<std::string> FailureMemo::recent(const std::string& key) const {
    std::lock_guard lock(mutex_);
    const auto it = failures_.find(key);
    if (it == failures_.end()) return std::nullopt;
    if (now_() - it->second.at >= period_) {
        // Expired: the next attempt decides afresh, and the table stays as
        // small as the set of requirements that failed lately.
        failures_.erase(it);
        return std::nullopt;
    }
    return it->second.reason;
}

void FailureMemo::failed(const std::string& key, std::string reason) {
    std::lock_guard lock(mutex_);
    failures_.insert_or_assign(key, Failure{now_(), std::move(reason)});
}

void FailureMemo::set_clock(Now now) {
    std::lock_guard lock(mutex_);
    now_ = std::move(now);
}

}  // namespace vorn::host
