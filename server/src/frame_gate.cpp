#include "frame_gate.hpp"

#include <algorithm>
#include <cstring>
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

bool is_data(unsigned opcode) { return opcode <= 2; }

// The frame the WebSocket stream reads in place of a whole data message:
// final, masked with a key of zeros, empty.
std::string stand_in(bool binary) {
    return {static_cast<char>(0x80 | (binary ? 0x2 : 0x1)), static_cast<char>(0x80), '\0', '\0', '\0', '\0'};
}

// Moves `m`'s bytes into a buffer of exactly `capacity` bytes, the room
// counted for them: a string's own reserve may take up to twice what it is
// asked for, and never gives any back.
void move_bytes(IncomingMessage& m, std::uint64_t capacity) {
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(capacity));
    bytes.append(m.bytes);
    m.bytes.swap(bytes);
}

void unmask(char* bytes, std::size_t n, const std::array<std::uint8_t, 4>& key, std::size_t& at) {
    for (std::size_t i = 0; i < n; ++i, ++at) bytes[i] = static_cast<char>(bytes[i] ^ key[at & 3]);
}

}  // namespace

std::string message_bound_reason(std::uint64_t max_message) {
    return "message too large: this worker takes messages of at most " + std::to_string(max_message) + " bytes";
}

std::string message_never_fits_reason(std::uint64_t needed, std::uint64_t capacity) {
    return "message too large for the worker's memory: it needs " + std::to_string(needed) + " bytes, at most " +
           std::to_string(capacity) + " are ever free";
}

std::optional<IncomingMessage> FrameGate::take_message() {
    if (!ready_) return std::nullopt;
    ready_ = false;
    std::optional<IncomingMessage> m = std::move(message_);
    message_.reset();
    return m;
}

void FrameGate::cancel_read() {
    cancelled_ = true;
    if (!reading_) return forget();
    boost::beast::error_code ignored;
    next_.socket().cancel(ignored);
}

void FrameGate::let_go() {
    cancelled_ = true;
    forget();
}

std::optional<std::chrono::steady_clock::time_point> FrameGate::last_progress() const {
    if (!message_ || ready_) return std::nullopt;
    return progress_;
}

void FrameGate::resume_clock() {
    if (message_ && !ready_) progress_ += std::chrono::steady_clock::now() - paused_at_;
}

void FrameGate::parse() {
    while (begin_ < end_ && !refusal_ && !ready_) {
        char* at = scratch_->data() + begin_;
        const std::size_t have = end_ - begin_;
        switch (part_) {
            case Part::Head:
                head_[head_bytes_++] = static_cast<std::uint8_t>(*at);
                ++begin_;
                if (head_bytes_ >= 2 && head_bytes_ == head_size(head_[1])) {
                    judge_head();
                    head_bytes_ = 0;
                }
                break;
            case Part::Pass: {
                const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(left_, have));
                outbox_.append(at, k);
                begin_ += k;
                left_ -= k;
                if (left_ == 0) part_ = Part::Head;
                break;
            }
            case Part::Data: {
                const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(left_, have));
                unmask(at, k, key_, key_at_);
                take_payload(at, k);
                begin_ += k;
                left_ -= k;
                if (left_ == 0 && !refusal_) end_data_frame();
                break;
            }
        }
    }
    if (begin_ == end_) {
        begin_ = end_ = 0;
        // Between messages, with nothing unread, the room goes.
        if (!message_ && part_ == Part::Head && head_bytes_ == 0) scratch_.reset();
    }
}

void FrameGate::judge_head() {
    const unsigned opcode = head_[0] & 0x0f;
    const bool fin = (head_[0] & 0x80) != 0;
    const unsigned len7 = head_[1] & 0x7f;
    const std::size_t size = head_size(head_[1]);
    std::uint64_t length = len7;
    if (len7 == 126) {
        length = (std::uint64_t{head_[2]} << 8) | head_[3];
    } else if (len7 == 127) {
        if ((head_[2] & 0x80) != 0) return refuse(websocket::close_code::protocol_error, std::string(kTopBitReason));
        length = 0;
        for (int k = 2; k < 10; ++k) length = (length << 8) | head_[k];
    }
    if (!is_data(opcode)) {
        // The WebSocket stream judges these (a control frame is at most 125
        // bytes; reserved opcodes fail the connection).
        outbox_.append(reinterpret_cast<const char*>(head_.data()), size);
        left_ = length;
        part_ = length > 0 ? Part::Pass : Part::Head;
        return;
    }
    if ((head_[0] & 0x70) != 0) {
        return refuse(websocket::close_code::protocol_error, "protocol error: a data frame with reserved bits set");
    }
    if ((head_[1] & 0x80) == 0) return refuse(websocket::close_code::protocol_error, "protocol error: a frame without a mask");
    if (opcode == 0 && !message_) {
        return refuse(websocket::close_code::protocol_error, "protocol error: a continuation frame without a message");
    }
    if (opcode != 0 && message_) {
        return refuse(websocket::close_code::protocol_error, "protocol error: a new message before the last one ended");
    }
    const std::uint64_t so_far = message_ ? message_->size : 0;
    if (length > max_message_ - std::min(max_message_, so_far)) {
        return refuse(websocket::close_code::too_big, message_bound_reason(max_message_));
    }
    // Its bytes alone past what the budget holds in all: no wait would help.
    if (so_far + length > budget_->capacity()) {
        return refuse(websocket::close_code::too_big, message_never_fits_reason(so_far + length, budget_->capacity()));
    }
    if (!message_) message_.emplace(IncomingMessage{opcode == 2, 0, {}, std::nullopt, budget_->open()});
    progress_ = std::chrono::steady_clock::now();
    std::copy_n(head_.begin() + static_cast<std::ptrdiff_t>(size - 4), 4, key_.begin());
    key_at_ = 0;
    fin_ = fin;
    left_ = length;
    make_room(length, fin);
    if (refusal_) return;
    part_ = Part::Data;
    if (length == 0) end_data_frame();
}

void FrameGate::make_room(std::uint64_t length, bool last) {
    IncomingMessage& m = *message_;
    if (m.spilled) return;
    const std::uint64_t want = m.size + length;
    const std::uint64_t room = m.held.bytes();
    // At its last frame's head a message's size is known: a room doubled
    // while it came in pieces, well past that size, is made its size, since
    // the room of its bytes is held until its work is done, and twice the
    // room for two large chunks once sent the second to disk (or refused
    // it) with the budget's room enough for both.
    const bool oversized = last && want < room - room / 8;
    if (want <= room && !oversized) return;
    // Kept in memory while the budget has its room now, however large. A
    // message whose size is known gets just its room; one that comes in
    // pieces twice its room so far (within the message bound), so that
    // copies stay few.
    const std::uint64_t next = last ? want : std::min(max_message_, std::max(want, 2 * room));
    // The old room and the new are both held while the bytes move.
    if (m.held.grow_in_turn(next)) {
        move_bytes(m, next);
        m.held.shrink(room);
        return;
    }
    // It has its room, only more: it keeps that.
    if (want <= room) return;
    // It would wait: set aside on disk from here on, holding nothing of the
    // budget (what it has read so far moves there now).
    auto file = SpillFile::holding(m.bytes);
    if (file) {
        m.spilled = std::move(*file);
        std::string().swap(m.bytes);
        m.held.release();
        return;
    }
    // No room on disk either: memory, if the budget has it, whoever waits.
    if (want <= kInMemoryBytes && m.held.grow(want)) {
        move_bytes(m, want);
        m.held.shrink(room);
        return;
    }
    refuse(websocket::close_code::try_again_later,
           "message refused: no room for it in memory or on disk (" + file.error().message() + ")");
}

void FrameGate::take_payload(char* bytes, std::size_t n) {
    IncomingMessage& m = *message_;
    if (m.spilled) {
        if (auto written = m.spilled->append({bytes, n}); !written) {
            return refuse(websocket::close_code::try_again_later,
                          "message refused: no room for it on disk (" + written.error().message() + ")");
        }
    } else {
        m.bytes.append(bytes, n);
    }
    m.size += n;
    progress_ = std::chrono::steady_clock::now();
}

void FrameGate::end_data_frame() {
    part_ = Part::Head;
    if (!fin_) return;
    ready_ = true;
    outbox_ += stand_in(message_->binary);
}

void FrameGate::refuse(websocket::close_code code, std::string reason) {
    refusal_ = FrameRefusal{code, std::move(reason)};
    forget();
}

void FrameGate::forget() {
    message_.reset();
    ready_ = false;
    outbox_.clear();
    left_ = 0;
}

void teardown(boost::beast::role_type role, FrameGate& gate, boost::beast::error_code& ec) {
    using boost::beast::teardown;
    teardown(role, gate.next_layer(), ec);
}

}  // namespace vorn::server::detail
