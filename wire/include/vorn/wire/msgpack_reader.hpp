// MsgPackReader: reads MessagePack items one at a time from a byte span, or a
// whole item into buffered Content. Arrays, maps and extension items nest at
// most kMsgPackMaxDepth (1023) levels (buffer_sizing.hpp); the 1024th is
// "depth limit exceeded". Malformed or
// truncated input is an error, never a crash, and no length header makes the
// reader reserve more than 1 MiB of elements up front.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/wire/buffer_sizing.hpp"
#include "vorn/wire/content.hpp"
#include "vorn/wire/errors.hpp"

namespace vorn::wire {

// One item header: a scalar with its value, or the count of an array or map
// (whose elements follow), or a str/bin/ext with its bytes.
struct MsgPackItem {
    enum class Kind : std::uint8_t { Nil, Bool, Unsigned, Signed, F32, F64, Str, Bin, Array, Map, Ext };
    Kind kind = Kind::Nil;
    IntForm form = IntForm::U64;   // Unsigned / Signed: how it was written
    bool b = false;
    std::uint64_t u = 0;           // Unsigned
    std::int64_t i = 0;            // Signed (always negative)
    double f = 0;                  // F32 (widened) / F64
    std::string_view bytes;        // Str / Bin / Ext data
    std::int8_t ext_type = 0;
    std::uint64_t count = 0;       // Array / Map entries

    bool is_integer() const { return kind == Kind::Unsigned || kind == Kind::Signed; }
    bool is_number() const { return is_integer() || kind == Kind::F32 || kind == Kind::F64; }
    // What an error text says was found ("unit value", "integer `5`",
    // "floating point `1.0`", "string \"a\"", "byte array", "sequence", "map",
    // "newtype struct"). A str that is not UTF-8 is a "byte array".
    std::string describe() const;
};

class MsgPackReader {
public:
    static constexpr int kMaxDepth = kMsgPackMaxDepth;

    explicit MsgPackReader(std::span<const std::uint8_t> bytes) : in_(bytes) {}
    explicit MsgPackReader(std::string_view bytes)
        : in_(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()) {}
    // The reader borrows its bytes: a temporary buffer would be gone before the read.
    explicit MsgPackReader(std::vector<std::uint8_t>&&) = delete;
    explicit MsgPackReader(std::string&&) = delete;

    // Reads the next item header. Entering an array, map or extension item
    // counts one level: call leave() after its elements are read.
    WireResult<MsgPackItem> next();
    void leave() { ++remaining_depth_; }
    // Reads a float 64 when one comes next (true); otherwise consumes nothing
    // (false). The short path for a tensor's values.
    bool next_f64(double& out);
    // The next item's header without consuming it (no depth counted).
    WireResult<MsgPackItem> peek();
    // Skips one whole item with everything inside it.
    WireStatus skip();
    // Reads one whole item into buffered content.
    WireResult<Content> read_content();
    // Reads the rest of an item whose header next() just returned.
    WireResult<Content> read_content_after(const MsgPackItem& head);

    std::size_t offset() const { return pos_; }
    bool at_end() const { return pos_ >= in_.size(); }
    // Bytes not read yet: every item takes at least one, so no array can
    // hold more elements than this.
    std::size_t remaining() const { return in_.size() - pos_; }

private:
    WireResult<MsgPackItem> decode(std::size_t& pos) const;

    std::span<const std::uint8_t> in_;
    std::size_t pos_ = 0;
    int remaining_depth_ = kMaxDepth + 1;
};

// One whole item from the start of the bytes into content; bytes after it are
// not examined.
WireResult<Content> parse_msgpack(std::span<const std::uint8_t> bytes);

}  // namespace vorn::wire
