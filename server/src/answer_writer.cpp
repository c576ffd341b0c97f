#include "answer_writer.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/buffer.hpp>

#include "peer_progress.hpp"
#include "room_idle_limit.hpp"

namespace vorn::server::detail {

namespace {

// How often an answer being written is looked at for its client taking any
// of it (a tenth of the idle limit, but no less often than this).
constexpr auto kAnswerWatchInterval = std::chrono::seconds(1);

}  // namespace

std::chrono::steady_clock::duration answer_idle_limit(const ConnectionLimits& limits) {
    // The room comes back once the dropped write has completed.
    return within_room_wait(limits, limits.answer_idle_timeout);
}

AnswerWriter::AnswerWriter(Stream& ws, std::chrono::steady_clock::duration idle_limit, Events events)
    : ws_(ws), idle_limit_(idle_limit), events_(std::move(events)), watch_(ws.get_executor()) {}

void AnswerWriter::write_next(const std::shared_ptr<void>& owner) {
    if (writing_ || stopped_ || queue_.empty()) return;
    writing_ = true;
    taken_ = bytes_taken_by_peer(boost::beast::get_lowest_layer(ws_).socket().native_handle());
    moved_ = std::chrono::steady_clock::now();
    watch(owner);
    ws_.binary(queue_.front().binary);
    ws_.async_write(boost::asio::buffer(queue_.front().payload),
                    [this, owner](boost::beast::error_code, std::size_t) { on_write(owner); });
}

void AnswerWriter::on_write(const std::shared_ptr<void>&) {
    // A failed send is ignored: the session's read finds the connection gone.
    writing_ = false;
    // No write follows once stopped: the watch lets go of the session now.
    if (stopped_) watch_.cancel();
    queue_.pop_front();  // and the answer's room with it
    events_.written();
}

void AnswerWriter::stop() {
    stopped_ = true;
    if (!writing_) watch_.cancel();
}

void AnswerWriter::clear() {
    if (!writing_) queue_.clear();
}

void AnswerWriter::watch(const std::shared_ptr<void>& owner) {
    if (watching_ || !taken_ || idle_limit_ <= std::chrono::steady_clock::duration::zero()) return;
    watching_ = true;
    watch_.expires_after(std::min<std::chrono::steady_clock::duration>(idle_limit_ / 10, kAnswerWatchInterval));
    watch_.async_wait([this, owner](boost::beast::error_code ec) {
        watching_ = false;
        if (ec || !writing_) return;
        const auto now = std::chrono::steady_clock::now();
        auto taken = bytes_taken_by_peer(boost::beast::get_lowest_layer(ws_).socket().native_handle());
        if (!taken) return;
        if (taken != taken_) {
            taken_ = taken;
            moved_ = now;
        } else if (now - moved_ >= idle_limit_) {
            return events_.hung("its client took no byte of its answer for " + time_text(idle_limit_));
        }
        watch(owner);
    });
}

}  // namespace vorn::server::detail
