// FailureMemo: remembers, for a while, that some named work (preparing the
// environment for one set of requirements) failed, and why. A caller asks it
// before trying again, so a failure that costs seconds (a venv build and a pip
// run that cannot reach an index) is paid once per period, not once per call.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace vorn::host {

class FailureMemo {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    // A failure is remembered for `period`; `now` reads the clock (tests give
    // their own).
    explicit FailureMemo(Clock::duration period, Now now = &Clock::now);

    // The reason of a failure of `key` recorded less than a period ago.
    std::optional<std::string> recent(const std::string& key) const;
    // Records a failure of `key` now, replacing an older one.
    void failed(const std::string& key, std::string reason);

    // Replaces the clock (tests move time on with their own).
    void set_clock(Now now);

    Clock::duration period() const { return period_; }

private:
    struct Failure {
        Clock::time_point at;
        std::string reason;
    };

    Clock::duration period_;
    Now now_;
    mutable std::mutex mutex_;
    mutable std::map<std::string, Failure> failures_;
};

}  // namespace vorn::host
