/*
 * Reads MessagePack from a byte span, either item by item or as whole Content trees. decode()
 * turns the marker at a given position into one item and changes nothing in the reader; next()
 * builds on it to advance the position and count nesting. An item for a container holds just its
 * element count, so its elements are the items that follow. Each container entered through next()
 * takes one level of remaining_depth_, which leave() gives back after its last element. skip() and
 * read_content_after() both follow this pairing, the first with its own stack and the second by
 * recursion.
 */
#include "vorn/wire/msgpack_reader.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "vorn/wire/utf8.hpp"

namespace vorn::wire {

namespace {

constexpr std::string_view kEndOfInput = "unexpected end of MessagePack input";
constexpr std::string_view kReserved = "invalid MessagePack marker 0xc1";

}  // namespace

// Names the item as type errors show it. A Str that is not UTF-8 is named a byte array, in line
// with read_content_after(), which turns such a str into bytes.
std::string MsgPackItem::describe() const {
    switch (kind) {
        case Kind::Nil: return std::string(found::unit);
        case Kind::Bool: return found::boolean(b);
        case Kind::Unsigned: return found::integer(u);
        case Kind::Signed: return found::integer(i);
        case Kind::F32:
        case Kind::F64: return found::msgpack_float(f);
        case Kind::Str: return is_valid_utf8(bytes) ? found::string(bytes) : std::string(found::byte_array);
        case Kind::Bin: return std::string(found::byte_array);
        case Kind::Array: return std::string(found::sequence);
        case Kind::Map: return std::string(found::map);
        case Kind::Ext: return std::string(found::newtype_struct);
    }
    return {};
}

// Decodes the item at `pos` and moves `pos` past it: past the header alone for an array or map,
// past the payload as well for str, bin and ext. The reader's own position and depth stay
// untouched, which is what lets peek() and next() share it. After an error `pos` may stand in the
// middle of an item, so callers pass a copy.
WireResult<MsgPackItem> MsgPackReader::decode(std::size_t& pos) const {
    const std::size_t n = in_.size();
    auto need = [&](std::size_t k) { return pos + k <= n; };
    // Reads k bytes, highest first, and steps over them: 01 2c gives 300. It checks no bounds, so
    // each use comes after a need(k).
    auto be = [&](int k) {
        std::uint64_t v = 0;
        for (int j = 0; j < k; ++j) v = (v << 8) | in_[pos + static_cast<std::size_t>(j)];
        pos += static_cast<std::size_t>(k);
        return v;
    };
    auto end = [] { return std::unexpected(custom_error(kEndOfInput)); };
    if (!need(1)) return end();
    std::uint8_t m = in_[pos++];
    MsgPackItem it;
    auto payload = [&](std::uint64_t len, MsgPackItem::Kind k) -> WireResult<MsgPackItem> {
        // The length is compared with the bytes left rather than added to `pos`, so a huge
        // declared length cannot wrap the sum.
        if (len > n - pos) return end();
        it.kind = k;
        // The item views the input and copies nothing, so it is valid only while the input buffer
        // is.
        it.bytes = std::string_view(reinterpret_cast<const char*>(in_.data() + pos), static_cast<std::size_t>(len));
        pos += static_cast<std::size_t>(len);
        return it;
    };
    auto unsigned_item = [&](std::uint64_t v, IntForm form) {
        it.kind = MsgPackItem::Kind::Unsigned;
        it.u = v;
        it.form = form;
        return it;
    };
    // A value that is not negative becomes Unsigned even under a signed marker, but keeps the
    // signed form: d0 05 gives Unsigned 5 with form I8. Kind::Signed therefore means a negative
    // number.
    auto signed_item = [&](std::int64_t v, IntForm form) {
        if (v >= 0) return unsigned_item(static_cast<std::uint64_t>(v), form);
        it.kind = MsgPackItem::Kind::Signed;
        it.i = v;
        it.form = form;
        return it;
    };
    auto container = [&](MsgPackItem::Kind k, std::uint64_t count) {
        it.kind = k;
        it.count = count;
        return it;
    };
    if (m <= 0x7f) return unsigned_item(m, IntForm::U8);
    // The marker byte is itself the value in two's complement: 0xe0 is -32 and 0xff is -1.
    if (m >= 0xe0) return signed_item(static_cast<std::int8_t>(m), IntForm::I8);
    // The short forms keep the count or length in the marker's low bits: 0x83 is a map of 3 pairs,
    // 0x92 an array of 2 elements, 0xa5 a str of 5 bytes.
    if (m >= 0x80 && m <= 0x8f) return container(MsgPackItem::Kind::Map, m & 0x0f);
    if (m >= 0x90 && m <= 0x9f) return container(MsgPackItem::Kind::Array, m & 0x0f);
    if (m >= 0xa0 && m <= 0xbf) return payload(m & 0x1f, MsgPackItem::Kind::Str);
    switch (m) {
        case 0xc0: it.kind = MsgPackItem::Kind::Nil; return it;
        case 0xc1: return std::unexpected(custom_error(kReserved));
        case 0xc2:
        case 0xc3:
            it.kind = MsgPackItem::Kind::Bool;
            it.b = m == 0xc3;
            return it;
        case 0xc4: if (!need(1)) return end(); return payload(be(1), MsgPackItem::Kind::Bin);
        case 0xc5: if (!need(2)) return end(); return payload(be(2), MsgPackItem::Kind::Bin);
        case 0xc6: if (!need(4)) return end(); return payload(be(4), MsgPackItem::Kind::Bin);
        case 0xc7:
        case 0xc8:
        case 0xc9: {
            int k = m == 0xc7 ? 1 : m == 0xc8 ? 2 : 4;
            // The extra byte is the ext type, which stands between the length and the payload and
            // is not counted in that length.
            if (!need(static_cast<std::size_t>(k) + 1)) return end();
            std::uint64_t len = be(k);
            it.ext_type = static_cast<std::int8_t>(in_[pos++]);
            return payload(len, MsgPackItem::Kind::Ext);
        }
        case 0xca: {
            if (!need(4)) return end();
            it.kind = MsgPackItem::Kind::F32;
            // Widening to double is exact, so read_content_after() can narrow the value back to
            // the same float.
            it.f = static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(be(4))));
            return it;
        }
        case 0xcb: {
            if (!need(8)) return end();
            it.kind = MsgPackItem::Kind::F64;
            it.f = std::bit_cast<double>(be(8));
            return it;
        }
        case 0xcc: if (!need(1)) return end(); return unsigned_item(be(1), IntForm::U8);
        case 0xcd: if (!need(2)) return end(); return unsigned_item(be(2), IntForm::U16);
        case 0xce: if (!need(4)) return end(); return unsigned_item(be(4), IntForm::U32);
        case 0xcf: if (!need(8)) return end(); return unsigned_item(be(8), IntForm::U64);
        case 0xd0: if (!need(1)) return end(); return signed_item(static_cast<std::int8_t>(be(1)), IntForm::I8);
        case 0xd1: if (!need(2)) return end(); return signed_item(static_cast<std::int16_t>(be(2)), IntForm::I16);
        case 0xd2: if (!need(4)) return end(); return signed_item(static_cast<std::int32_t>(be(4)), IntForm::I32);
        case 0xd3: if (!need(8)) return end(); return signed_item(static_cast<std::int64_t>(be(8)), IntForm::I64);
        case 0xd4:
        case 0xd5:
        case 0xd6:
        case 0xd7:
        case 0xd8: {
            if (!need(1)) return end();
            it.ext_type = static_cast<std::int8_t>(in_[pos++]);
            // The marker gives the payload size as a power of two: 0xd4 is 1 byte, 0xd6 is 4 and
            // 0xd8 is 16.
            return payload(std::uint64_t{1} << (m - 0xd4), MsgPackItem::Kind::Ext);
        }
        case 0xd9: if (!need(1)) return end(); return payload(be(1), MsgPackItem::Kind::Str);
        case 0xda: if (!need(2)) return end(); return payload(be(2), MsgPackItem::Kind::Str);
        case 0xdb: if (!need(4)) return end(); return payload(be(4), MsgPackItem::Kind::Str);
        case 0xdc: if (!need(2)) return end(); return container(MsgPackItem::Kind::Array, be(2));
        case 0xdd: if (!need(4)) return end(); return container(MsgPackItem::Kind::Array, be(4));
        case 0xde: if (!need(2)) return end(); return container(MsgPackItem::Kind::Map, be(2));
        case 0xdf: if (!need(4)) return end(); return container(MsgPackItem::Kind::Map, be(4));
        default: break;
    }
    // Every marker from 0xc0 to 0xdf has a case above and the rest were handled before the switch,
    // so no input gets here.
    return std::unexpected(custom_error(kReserved));
}

// Works on a copy of the position and commits it last, so a failed call leaves both position and
// depth as they were. For an array or map the caller owes one leave() once the elements are read.
// With remaining_depth_ at 1 a container is refused, even an empty one.
WireResult<MsgPackItem> MsgPackReader::next() {
    std::size_t pos = pos_;
    WIRE_TRY(MsgPackItem it, decode(pos));
    if (it.kind == MsgPackItem::Kind::Array || it.kind == MsgPackItem::Kind::Map) {
        if (--remaining_depth_ == 0) {
            ++remaining_depth_;
            return std::unexpected(custom_error(kDepthLimitExceeded));
        }
    }
    pos_ = pos;
    return it;
}

// Shortcut for a float 64: one marker byte and eight value bytes. On false nothing is consumed and
// `out` is unchanged, so the caller can go on to next(), which also reports a truncated value.
bool MsgPackReader::next_f64(double& out) {
    if (pos_ + 9 > in_.size() || in_[pos_] != 0xcb) return false;
    std::uint64_t bits;
    std::memcpy(&bits, in_.data() + pos_ + 1, 8);
    // The wire order is big-endian; memcpy is used because the value may start at any alignment.
    if constexpr (std::endian::native == std::endian::little) bits = std::byteswap(bits);
    out = std::bit_cast<double>(bits);
    pos_ += 9;
    return true;
}

// Neither the position nor the depth changes, so the same item comes again from next().
WireResult<MsgPackItem> MsgPackReader::peek() {
    std::size_t pos = pos_;
    return decode(pos);
}

// Skips one whole value with an explicit stack, so deep nesting costs no call stack. For an array
// of two floats `pending` goes from {1} to {0, 2}, then to {0, 0}, and the two pops end the loop.
WireStatus MsgPackReader::skip() {
    // Items still to skip in each open container, innermost last.
    std::vector<std::uint64_t> pending{1};
    while (!pending.empty()) {
        if (pending.back() == 0) {
            pending.pop_back();
            // The bottom entry stands for the value being skipped, not for a container, so popping
            // it gives back no level.
            if (!pending.empty()) leave();
            continue;
        }
        // A run of float 64s (a tensor's values) skipped without decoding them.
        if (double d = 0; next_f64(d)) {
            --pending.back();
            continue;
        }
        // Counted before the pushes below, after which back() would be the new container's entry.
        --pending.back();
        WIRE_TRY(MsgPackItem it, next());
        if (it.kind == MsgPackItem::Kind::Array) pending.push_back(it.count);
        // A pair is two items, key and value. Counts come from at most 32 bits, so doubling cannot
        // overflow.
        if (it.kind == MsgPackItem::Kind::Map) pending.push_back(it.count * 2);
        // An ext takes no level but is refused where a container would be, as in
        // read_content_after(), so skipping and reading agree on the limit.
        if (it.kind == MsgPackItem::Kind::Ext && remaining_depth_ == 1) {
            return std::unexpected(custom_error(kDepthLimitExceeded));
        }
    }
    return {};
}

WireResult<Content> MsgPackReader::read_content() {
    WIRE_TRY(MsgPackItem it, next());
    return read_content_after(it);
}

// Builds the value whose item next() has just returned. An item from peek() will not do for a
// container: its header would still be unread and no level taken for leave() to give back. Strings
// and bytes are copied out of the input. Recursion through read_content() is bounded by the depth
// that next() counts.
WireResult<Content> MsgPackReader::read_content_after(const MsgPackItem& it) {
    constexpr Origin o = Origin::MsgPack;
    switch (it.kind) {
        case MsgPackItem::Kind::Nil: return Content::null(o);
        case MsgPackItem::Kind::Bool: return Content::boolean(it.b, o);
        case MsgPackItem::Kind::Unsigned: return Content::unsigned_int(it.u, o, it.form);
        case MsgPackItem::Kind::Signed: return Content::signed_int(it.i, o, it.form);
        case MsgPackItem::Kind::F32: return Content::f32(static_cast<float>(it.f), o);
        case MsgPackItem::Kind::F64: return Content::f64(it.f, o);
        case MsgPackItem::Kind::Str:
            // A str that is not UTF-8 is read as bytes.
            if (is_valid_utf8(it.bytes)) return Content::str(std::string(it.bytes), o);
            [[fallthrough]];
        case MsgPackItem::Kind::Bin: {
            const auto* p = reinterpret_cast<const std::uint8_t*>(it.bytes.data());
            return Content::bin(std::vector<std::uint8_t>(p, p + it.bytes.size()), o);
        }
        case MsgPackItem::Kind::Ext: {
            if (remaining_depth_ == 1) return std::unexpected(custom_error(kDepthLimitExceeded));
            const auto* p = reinterpret_cast<const std::uint8_t*>(it.bytes.data());
            return Content::ext(it.ext_type, std::vector<std::uint8_t>(p, p + it.bytes.size()));
        }
        case MsgPackItem::Kind::Array: {
            SeqBuilder elems(o, it.count);
            for (std::uint64_t k = 0; k < it.count; ++k) {
                // Once the builder has packed its numbers they bypass Content altogether; before
                // that, and after unpack(), elements take the general path below.
                if (NumberCells* cells = elems.cells()) {
                    // Numbers and nils go straight into the packed cells; a run
                    // of float 64s (nine bytes each, so the bytes left bound
                    // how many there can be) in one tight loop.
                    const std::size_t room = static_cast<std::size_t>(
                        std::min<std::uint64_t>(it.count - k, (in_.size() - pos_) / 9));
                    // The reader callback needs no bounds check, since `room` counts full
                    // nine-byte values: with 100 elements declared but 90 bytes left it is 10. The
                    // last argument says whether `room` covers the rest of the list, in which case
                    // the cells are sized exactly.
                    const std::size_t run = cells->append_f64_while(
                        room,
                        [&](std::uint64_t& bits) {
                            if (in_[pos_] != 0xcb) return false;
                            std::memcpy(&bits, in_.data() + pos_ + 1, 8);
                            if constexpr (std::endian::native == std::endian::little) bits = std::byteswap(bits);
                            pos_ += 9;
                            return true;
                        },
                        room == it.count - k);
                    if (run != 0) {
                        // The loop's own ++k counts the last element of the run: a run of 4 from k
                        // = 0 sets k to 3, then 4.
                        k += run - 1;
                        continue;
                    }
                    // Decoded on a copy of the position, so an element that is no number stays
                    // unread and read_content() takes it from its marker, entering its level if it
                    // is a container.
                    std::size_t after = pos_;
                    WIRE_TRY(MsgPackItem e, decode(after));
                    if (e.kind == MsgPackItem::Kind::Nil || e.is_number()) {
                        pos_ = after;  // a scalar: no level entered
                        switch (e.kind) {
                            case MsgPackItem::Kind::Unsigned: cells->push_unsigned(e.u, e.form); break;
                            case MsgPackItem::Kind::Signed: cells->push_signed(e.i, e.form); break;
                            case MsgPackItem::Kind::F32: cells->push_f32(static_cast<float>(e.f)); break;
                            case MsgPackItem::Kind::F64: cells->push_f64(e.f); break;
                            default: cells->push_null(); break;
                        }
                        continue;
                    }
                    // The packed numbers go back to being nodes, and the list stays unpacked from
                    // here on.
                    elems.unpack();
                }
                WIRE_TRY(Content e, read_content());
                elems.add(std::move(e));
            }
            leave();
            return elems.finish();
        }
        case MsgPackItem::Kind::Map: {
            ContentMap members;
            // The count is only the header's claim and may be in the billions for a few bytes of
            // input, so it is not reserved as it stands.
            members.reserve(cautious_count(it.count, sizeof(ContentMember)));
            for (std::uint64_t k = 0; k < it.count; ++k) {
                // Keys may be of any kind, and equal keys are not merged here.
                WIRE_TRY(Content key, read_content());
                WIRE_TRY(Content val, read_content());
                room_for_one_more(members);
                members.emplace_back(std::move(key), std::move(val));
            }
            leave();
            return Content::map(std::move(members), o);
        }
    }
    return std::unexpected(custom_error(kReserved));
}

// Reads the first value only; bytes after it are neither read nor reported.
WireResult<Content> parse_msgpack(std::span<const std::uint8_t> bytes) {
    MsgPackReader r(bytes);
    return r.read_content();
}

}  // namespace vorn::wire
