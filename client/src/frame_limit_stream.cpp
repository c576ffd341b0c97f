#include "frame_limit_stream.hpp"

namespace vorn::client::detail {

namespace {

// Bytes of a frame header once its first two are known: the 7-bit length may
// be followed by a 16- or 64-bit one, and a masked frame carries a 4-byte key.
std::size_t header_size(std::uint8_t second) {
    std::size_t size = 2;
    const std::uint8_t len7 = second & 0x7f;
    if (len7 == 126) size += 2;
    if (len7 == 127) size += 8;
    if (second & 0x80) size += 4;
    return size;
}

std::uint64_t payload_size(const std::array<std::uint8_t, 14>& h) {
    const std::uint8_t len7 = h[1] & 0x7f;
    if (len7 < 126) return len7;
    const std::size_t bytes = len7 == 126 ? 2 : 8;
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < bytes; ++i) n = (n << 8) | h[2 + i];
    return n;
}

}  // namespace

bool FrameScanner::feed(const std::uint8_t* p, std::size_t n) {
    static constexpr std::uint8_t kEnd[4] = {'\r', '\n', '\r', '\n'};
    std::size_t i = 0;
    while (i < n) {
        switch (stage_) {
            case Stage::HttpHead: {
                const std::uint8_t c = p[i++];
                if (c == kEnd[head_match_]) {
                    if (++head_match_ == 4) stage_ = Stage::Header;
                } else {
                    head_match_ = c == kEnd[0] ? 1 : 0;
                }
                break;
            }
            case Stage::Header: {
                header_[header_len_++] = p[i++];
                if (header_len_ >= 2 && header_len_ == header_size(header_[1])) {
                    payload_left_ = payload_size(header_);
                    if (payload_left_ > limit_) return false;
                    // Control frames (opcode 8 and above) stand outside the message they interrupt.
                    if ((header_[0] & 0x0f) < 8) {
                        if (payload_left_ > message_limit_ - message_bytes_) return false;
                        message_bytes_ += payload_left_;
                        if (header_[0] & 0x80) message_bytes_ = 0;  // FIN: the message is complete
                    }
                    header_len_ = 0;
                    if (payload_left_ > 0) stage_ = Stage::Payload;
                }
                break;
            }
            case Stage::Payload: {
                const std::uint64_t avail = n - i;
                const std::uint64_t skip = avail < payload_left_ ? avail : payload_left_;
                i += static_cast<std::size_t>(skip);
                payload_left_ -= skip;
                if (payload_left_ == 0) stage_ = Stage::Header;
                break;
            }
        }
    }
    return true;
}

}  // namespace vorn::client::detail
