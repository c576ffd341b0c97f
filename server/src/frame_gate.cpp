#include "frame_gate.hpp"

#include <poll.h>

#include <algorithm>
#include <limits>

namespace vorn::server::detail {

namespace websocket = boost::beast::websocket;

namespace {

// The bytes of a head whose second byte is `b1`: 2, the extended length (2
// or 8) and the mask key (4, always sent by a client).
std::size_t head_size(std::uint8_t b1) {
    const unsigned len7 = b1 & 0x7f;
    return 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((b1 & 0x80) != 0 ? 4 : 0);
}

std::uint64_t twice(std::uint64_t n) {
    return n > std::numeric_limits<std::uint64_t>::max() / 2 ? std::numeric_limits<std::uint64_t>::max() : 2 * n;
}

}  // namespace

std::string message_bound_reason(std::uint64_t max_message) {
    return "message too large: this worker takes messages of at most " + std::to_string(max_message) + " bytes";
}

std::string message_memory_reason(std::uint64_t needed, std::uint64_t free) {
    return "message too large for the worker's free memory: it needs " + std::to_string(needed) + " bytes, " +
           std::to_string(free) + " are free";
}

bool peer_gone(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

MemoryBudget::Reservation FrameGate::take_message() {
    if (messages_.empty()) return {};
    MemoryBudget::Reservation held = std::move(messages_.front().held);
    messages_.pop_front();
    return held;
}

void FrameGate::look_at(const std::uint8_t* bytes, std::size_t n) {
    std::size_t i = 0;
    while (i < n && !refusal_) {
        if (payload_left_ > 0) {
            const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, n - i));
            payload_left_ -= k;
            i += k;
            continue;
        }
        head_[head_bytes_++] = bytes[i++];
        if (head_bytes_ < 2 || head_bytes_ < head_size(head_[1])) continue;
        judge_head();
        head_bytes_ = 0;
    }
}

void FrameGate::judge_head() {
    const unsigned opcode = head_[0] & 0x0f;
    const bool fin = (head_[0] & 0x80) != 0;
    const unsigned len7 = head_[1] & 0x7f;
    std::uint64_t length = len7;
    if (len7 == 126) {
        length = (std::uint64_t{head_[2]} << 8) | head_[3];
    } else if (len7 == 127) {
        if ((head_[2] & 0x80) != 0) return refuse(websocket::close_code::protocol_error, std::string(kTopBitReason));
        length = 0;
        for (int k = 2; k < 10; ++k) length = (length << 8) | head_[k];
    }
    payload_left_ = length;
    // Control frames carry at most 125 bytes (the stream refuses longer
    // ones, and reserved opcodes); only data frames make messages.
    if (opcode > 2) return;
    if (opcode != 0 || messages_.empty() || messages_.back().complete) messages_.push_back(Message{budget_->open()});
    Message& m = messages_.back();
    if (length > max_message_ - std::min(max_message_, m.announced)) {
        return refuse(websocket::close_code::too_big, message_bound_reason(max_message_));
    }
    m.announced += length;
    // Past what the budget holds in all: no wait would help.
    if (twice(m.announced) > budget_->capacity()) {
        return refuse(websocket::close_code::too_big, message_memory_reason(twice(m.announced), budget_->free()));
    }
    if (m.held.bytes() == 0) {
        m.owed += twice(length);
    } else if (!m.held.grow(twice(length))) {
        return refuse(websocket::close_code::too_big,
                      message_memory_reason(m.held.bytes() + twice(length), budget_->free()));
    }
    m.complete = fin;
}

bool FrameGate::settle() {
    for (Message& m : messages_) {
        if (m.owed == 0) continue;
        if (!m.held.grow(m.owed)) return false;
        m.owed = 0;
    }
    return true;
}

void FrameGate::refuse(websocket::close_code code, std::string reason) {
    refusal_ = FrameRefusal{code, std::move(reason)};
    payload_left_ = 0;
    messages_.clear();
}

void teardown(boost::beast::role_type role, FrameGate& gate, boost::beast::error_code& ec) {
    using boost::beast::teardown;
    teardown(role, gate.next_layer(), ec);
}

}  // namespace vorn::server::detail
