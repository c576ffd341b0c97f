// MsgPackWriter: appends MessagePack items to a growable byte buffer. Every
// integer and every length takes its shortest form (unsigned forms for
// values that are not negative); 64-bit floats are always float 64.
//
// The layout setting tells record writers how to write a record: Compact (an
// array of the fields in declaration order; what every writer uses) or Keyed
// (a map from field name to value).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "vorn/wire/json.hpp"

namespace vorn::wire {

enum class MsgPackLayout : std::uint8_t { Compact, Keyed };

class MsgPackWriter {
public:
    explicit MsgPackWriter(MsgPackLayout layout = MsgPackLayout::Compact) : layout_(layout) {}

    MsgPackLayout layout() const { return layout_; }
    bool keyed() const { return layout_ == MsgPackLayout::Keyed; }

    void nil();
    void boolean(bool b);
    void uint(std::uint64_t v);
    // Non-negative values as unsigned, negative ones in the shortest signed form.
    void sint(std::int64_t v);
    void f64(double v);
    // Each value as float 64, into a buffer grown once (a tensor's values).
    void f64_list(std::span<const double> values);
    void f32(float v);
    void str(std::string_view s);
    void bin(std::span<const std::uint8_t> b);
    void array_header(std::uint64_t count);
    void map_header(std::uint64_t count);
    // A document as native items: objects as maps in their (sorted) key order.
    void json(const Json& doc);
    // Bytes already encoded (one or more whole items).
    void raw(std::span<const std::uint8_t> bytes);

    const std::vector<std::uint8_t>& bytes() const { return out_; }
    std::vector<std::uint8_t> take() { return std::move(out_); }

private:
    // Room f64_list leaves after a list it grows the buffer for.
    static constexpr std::size_t kTailBytes = 256;
    void be(std::uint64_t v, int nbytes);

    std::vector<std::uint8_t> out_;
    MsgPackLayout layout_;
};

}  // namespace vorn::wire
