#include "message_idle_watch.hpp"

#include <algorithm>
#include <utility>

#include "room_idle_limit.hpp"

namespace vorn::server::detail {

std::chrono::steady_clock::duration message_idle_limit(const ConnectionLimits& limits) {
    // The room comes back once the connection's read has let go of the message.
    return within_room_wait(limits, limits.message_idle_timeout);
}

std::string message_idle_reason(std::chrono::steady_clock::duration limit) {
    return "message cut: no byte of it came for " + time_text(limit);
}

MessageIdleWatch::MessageIdleWatch(FrameGate& gate, std::chrono::steady_clock::duration limit,
                                   std::function<bool()> reading, std::function<void(const std::string&)> stalled)
    : gate_(gate),
      limit_(limit),
      reading_(std::move(reading)),
      stalled_(std::move(stalled)),
      timer_(gate.get_executor()) {}

void MessageIdleWatch::start(const std::shared_ptr<void>& owner) {
    if (watching_ || stopped_ || limit_ <= std::chrono::steady_clock::duration::zero()) return;
    watching_ = true;
    // Wakes when the message being read would have gone the limit without a
    // byte; with none being read (or the gate paused), a limit from now: one
    // that opens meanwhile has then had less than its limit, and is watched
    // on to its own.
    const auto progress = gate_.reading() ? gate_.last_progress() : std::nullopt;
    timer_.expires_at(progress ? *progress + limit_ : std::chrono::steady_clock::now() + limit_);
    timer_.async_wait([this, owner](boost::beast::error_code ec) {
        watching_ = false;
        if (ec || stopped_ || !reading_()) return;
        const auto progress = gate_.last_progress();
        if (gate_.reading() && progress && std::chrono::steady_clock::now() - *progress >= limit_) {
            return stalled_(message_idle_reason(limit_));
        }
        start(owner);
    });
}

void MessageIdleWatch::stop() {
    stopped_ = true;
    timer_.cancel();
}

}  // namespace vorn::server::detail
