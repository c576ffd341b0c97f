#include "vorn/core/decode_estimate.hpp"

#include "buffered_cost.hpp"
#include "heap_blocks.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "vorn/core/value_json.hpp"
#include "vorn/wire/content.hpp"
#include "vorn/wire/json.hpp"
#include "vorn/wire/json_writer.hpp"
#include "vorn/wire/msgpack_reader.hpp"

namespace vorn {

namespace {

using wire::MsgPackItem;

// ---- rates: what the readers build for one item ----

// A tensor's float read from JSON text: the list, and the parts of a long
// list of plain floats that are filled side by side and then joined into it,
// each with room to grow.
constexpr std::uint64_t kTensorNumberFromJson = 3 * sizeof(double);
// From MessagePack the float list is sized from its length header.
constexpr std::uint64_t kTensorNumberFromMsgPack = sizeof(double);
// A bin standing for a tensor's values or a byte list: a float or integer
// per byte, in a list that grows as it is filled, and the byte.
constexpr std::uint64_t kBinByte = 2 * sizeof(std::uint64_t) + 1;
// A byte list's element: its integer (sized from the length header in
// MessagePack, grown in JSON text) and the byte.
constexpr std::uint64_t kByteElement = sizeof(std::uint64_t) + 1;

// A number anywhere: a packed cell of buffered content (word and kind tag)
// and a document node, each with room to grow.
constexpr std::uint64_t kAnyNumber = 2 * (sizeof(wire::Json) + sizeof(std::uint64_t) + 1);
// Any other item (a container, a string, a key, a literal): a member of
// buffered content and of a document, each with room to grow.
constexpr std::uint64_t kAnyItem = 2 * (sizeof(wire::ContentMember) + sizeof(wire::JsonObject::Member));
// A string's byte: as read, as buffered content and as the field or node it
// ends in.
constexpr std::uint64_t kStringByte = 3;

// ---- rates: what the decoded form's JSON text takes ----

// A float's longest text and its separator; the tensor writer sets this
// much aside for each float and fills what its text needs.
constexpr std::uint64_t kFloatText = wire::kMaxF64Chars + 1;
// A byte of a byte string (a MessagePack bin or ext) written as any text
// may write it, \u00XX; an item's brackets, quotes, separators or literal.
constexpr std::uint64_t kEscapedByte = 6;
constexpr std::uint64_t kItemText = 6;
// A string's text, as its writer escapes it, in a text that grows by
// doubling: a long string is appended whole to room made just for it, and
// the next byte doubles that room while the old block is still held.
constexpr std::uint64_t kStringTextGrowth = 3;

// What the JSON writer (wire::write_string) makes of each byte of a string:
// a quote, a backslash and the control bytes with a short escape take two
// bytes, any other control byte \u00XX, every other byte (UTF-8 beyond
// ASCII included) itself.
constexpr std::array<std::uint8_t, 256> kWrittenLength = [] {
    std::array<std::uint8_t, 256> t{};
    for (auto& n : t) n = 1;
    for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 6;
    for (char c : {'"', '\\', '\b', '\f', '\n', '\r', '\t'}) t[static_cast<unsigned char>(c)] = 2;
    return t;
}();

// The length of a string's bytes written as JSON text. Text read from JSON
// is never written longer than it was read: every escape the reader takes
// is written again as at most as many bytes (\uXXXX at most as \u00XX or
// as up to three bytes of UTF-8, \/ as '/', the others as themselves), and
// the reader takes no raw control byte, quote or backslash.
std::uint64_t written_length(std::string_view bytes) {
    std::uint64_t n = 0;
    for (const char c : bytes) n += kWrittenLength[static_cast<unsigned char>(c)];
    return n;
}
// What a value's text holds beside its list: its tag, its shape, its
// brackets and the writer's scratch room.
constexpr std::uint64_t kValueTextSlack = 1024;

// What one pass over the bytes finds.
struct Counts {
    std::uint64_t numbers = 0;      // numbers, and nulls (a NaN in a tensor)
    std::uint64_t number_text = 0;  // the most their texts take written again, separators included
    std::uint64_t items = 0;        // every other item
    std::uint64_t string_bytes = 0;
    std::uint64_t string_text = 0;  // the strings as their text is written, escapes included
    std::uint64_t bin_bytes = 0;
    // JSON text: a container one level deeper than the reader goes. The
    // reader stops there, and nothing after it is counted.
    bool too_deep = false;

    // What is left of the bytes' counts once a part of them is taken out.
    Counts& operator-=(const Counts& part) {
        const auto less = [](std::uint64_t& a, std::uint64_t b) { a = a > b ? a - b : 0; };
        less(numbers, part.numbers);
        less(number_text, part.number_text);
        less(items, part.items);
        less(string_bytes, part.string_bytes);
        less(string_text, part.string_text);
        less(bin_bytes, part.bin_bytes);
        return *this;
    }
};

std::uint64_t decimal_digits(std::uint64_t v) {
    std::uint64_t n = 1;
    while (v >= 10) {
        v /= 10;
        ++n;
    }
    return n;
}

// An integer of up to 16 digits is written as its digits and ".0" in a
// tensor (as its digits in a document); a longer one, like any float, as
// its shortest round-trip text.
std::uint64_t integer_text(std::uint64_t digits) { return digits <= 16 ? digits + 3 : kFloatText; }

// A number read from JSON text is written again at most two characters
// longer (1 becomes 1.0; the shortest text of what a plain decimal reads
// as has no more digits than it), unless an exponent or 17 or more digits
// may make it the longest float text.
std::uint64_t json_number_text(std::string_view token, bool exponent) {
    if (exponent || token.size() >= 17) return kFloatText;
    return token.size() + 3;
}

// ---- MessagePack ----

bool opens_msgpack_value(std::string_view bytes) {
    if (bytes.empty()) return false;
    const auto m = static_cast<unsigned char>(bytes.front());
    return (m >= 0x80 && m <= 0x9f) || (m >= 0xc4 && m <= 0xc6) || (m >= 0xdc && m <= 0xdf);
}

// The first item of the bytes, everything in it counted; a malformed item
// ends the count where a reader would stop.
Counts scan_msgpack(std::string_view bytes) {
    Counts c;
    wire::MsgPackReader r(bytes);
    // Items still to come in each open container, innermost last: no more
    // than the reader's depth, past which next() refuses to go.
    std::vector<std::uint64_t> pending{1};
    while (!pending.empty()) {
        if (pending.back() == 0) {
            pending.pop_back();
            if (!pending.empty()) r.leave();
            continue;
        }
        if (double d = 0; r.next_f64(d)) {
            --pending.back();
            ++c.numbers;
            c.number_text += kFloatText;
            continue;
        }
        --pending.back();
        auto item = r.next();
        if (!item) break;
        switch (item->kind) {
            case MsgPackItem::Kind::Unsigned:
                ++c.numbers;
                c.number_text += integer_text(decimal_digits(item->u));
                break;
            case MsgPackItem::Kind::Signed:
                ++c.numbers;
                c.number_text += integer_text(decimal_digits(0 - static_cast<std::uint64_t>(item->i)) + 1);
                break;
            case MsgPackItem::Kind::F32:
            case MsgPackItem::Kind::F64:
                ++c.numbers;
                c.number_text += kFloatText;
                break;
            case MsgPackItem::Kind::Nil:
                ++c.numbers;
                c.number_text += kItemText;
                break;
            case MsgPackItem::Kind::Str:
                ++c.items;
                c.string_bytes += item->bytes.size();
                c.string_text += written_length(item->bytes);
                break;
            case MsgPackItem::Kind::Bin:
                ++c.items;
                c.bin_bytes += item->bytes.size();
                break;
            case MsgPackItem::Kind::Array:
                ++c.items;
                pending.push_back(item->count);
                break;
            case MsgPackItem::Kind::Map:
                ++c.items;
                pending.push_back(item->count * 2);
                break;
            case MsgPackItem::Kind::Bool: ++c.items; break;
            case MsgPackItem::Kind::Ext:
                ++c.items;
                c.bin_bytes += item->bytes.size();
                break;
        }
    }
    return c;
}

// The kind a value's tag names when the tag comes first: ["Tensor", ...],
// [0, ...], {"type": "Tensor", ...} or {"type": {"Tensor": nil}, ...}.
std::optional<Value::Kind> msgpack_tag(std::string_view bytes) {
    wire::MsgPackReader r(bytes);
    auto head = r.next();
    if (!head) return std::nullopt;
    auto named = [](const MsgPackItem& item) -> std::optional<Value::Kind> {
        if (item.kind == MsgPackItem::Kind::Str || item.kind == MsgPackItem::Kind::Bin) {
            if (auto kind = value_form::kind_from_name(item.bytes)) return *kind;
        }
        return std::nullopt;
    };
    if (head->kind == MsgPackItem::Kind::Array && head->count >= 1) {
        auto tag = r.next();
        if (!tag) return std::nullopt;
        const bool index = tag->form == wire::IntForm::U8 || tag->form == wire::IntForm::U64;
        if (tag->kind == MsgPackItem::Kind::Unsigned && index) {
            if (auto kind = value_form::kind_from_index(tag->u)) return *kind;
            return std::nullopt;
        }
        return named(*tag);
    }
    if (head->kind == MsgPackItem::Kind::Map && head->count >= 1) {
        auto key = r.next();
        if (!key || (key->kind != MsgPackItem::Kind::Str && key->kind != MsgPackItem::Kind::Bin) ||
            key->bytes != value_form::kTag) {
            return std::nullopt;
        }
        auto tag = r.next();
        if (!tag) return std::nullopt;
        if (tag->kind == MsgPackItem::Kind::Map && tag->count == 1) {
            auto name = r.next();
            if (!name) return std::nullopt;
            return named(*name);
        }
        return named(*tag);
    }
    return std::nullopt;
}

// ---- JSON text ----

enum class CharClass : std::uint8_t { Other, Space, Open, Close, Quote, Literal, Number };

constexpr std::array<CharClass, 256> kClasses = [] {
    std::array<CharClass, 256> t{};
    for (char c : {' ', '\t', '\n', '\r', ',', ':'}) t[static_cast<unsigned char>(c)] = CharClass::Space;
    t[']'] = CharClass::Close;
    t['}'] = CharClass::Close;
    t['['] = CharClass::Open;
    t['{'] = CharClass::Open;
    t['"'] = CharClass::Quote;
    for (char c : {'t', 'f', 'n'}) t[static_cast<unsigned char>(c)] = CharClass::Literal;
    t['-'] = CharClass::Number;
    for (char c = '0'; c <= '9'; ++c) t[static_cast<unsigned char>(c)] = CharClass::Number;
    return t;
}();

bool in_number(unsigned char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E';
}

// Every item of the text counted, without checking its structure: a text
// that is no JSON is counted up to the first byte no JSON item starts with,
// or the first container deeper than the reader goes, past which no reader
// goes.
Counts scan_json(std::string_view t) {
    Counts c;
    const std::size_t n = t.size();
    std::size_t i = 0;
    int depth = 0;
    while (i < n) {
        switch (kClasses[static_cast<unsigned char>(t[i])]) {
            case CharClass::Space: ++i; break;
            case CharClass::Close:
                depth = std::max(0, depth - 1);
                ++i;
                break;
            case CharClass::Open:
                if (depth == wire::kJsonMaxDepth) {
                    c.too_deep = true;
                    return c;
                }
                ++depth;
                ++c.items;
                ++i;
                break;
            case CharClass::Quote: {
                // Up to the closing quote: the next one not escaped.
                std::size_t j = i + 1;
                for (;;) {
                    const void* q = std::memchr(t.data() + j, '"', n - j);
                    const std::size_t end = q ? static_cast<std::size_t>(static_cast<const char*>(q) - t.data()) : n;
                    std::size_t slashes = 0;
                    while (end > j + slashes && t[end - 1 - slashes] == '\\') ++slashes;
                    j = end;
                    if (end == n || slashes % 2 == 0) break;
                    ++j;
                }
                ++c.items;
                // Written again no longer than it is (see written_length).
                c.string_bytes += j - i - 1;
                c.string_text += j - i - 1;
                i = std::min(n, j + 1);
                break;
            }
            case CharClass::Literal: {
                const bool null = t[i] == 'n';
                while (i < n && t[i] >= 'a' && t[i] <= 'z') ++i;
                if (null) {
                    ++c.numbers;
                    c.number_text += kItemText;
                } else {
                    ++c.items;
                }
                break;
            }
            case CharClass::Number: {
                const std::size_t start = i;
                bool exponent = false;
                while (i < n && in_number(static_cast<unsigned char>(t[i]))) {
                    exponent = exponent || t[i] == 'e' || t[i] == 'E';
                    ++i;
                }
                ++c.numbers;
                c.number_text += json_number_text(t.substr(start, i - start), exponent);
                break;
            }
            case CharClass::Other: return c;
        }
    }
    return c;
}

std::size_t skip_space(std::string_view t, std::size_t i) {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
    return i;
}

// A string without escapes at `i` (its opening quote); `i` moves past it.
std::optional<std::string_view> plain_string(std::string_view t, std::size_t& i) {
    if (i >= t.size() || t[i] != '"') return std::nullopt;
    const std::size_t end = t.find('"', i + 1);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view s = t.substr(i + 1, end - i - 1);
    if (s.find('\\') != std::string_view::npos) return std::nullopt;
    i = end + 1;
    return s;
}

std::optional<Value::Kind> kind_named(std::optional<std::string_view> name) {
    if (!name) return std::nullopt;
    if (auto kind = value_form::kind_from_name(*name)) return *kind;
    return std::nullopt;
}

// The kind a value's tag names when the tag comes first: ["Tensor", ...],
// {"type": "Tensor", ...} or {"type": {"Tensor": null}, ...}.
std::optional<Value::Kind> json_tag(std::string_view t) {
    std::size_t i = skip_space(t, 0);
    if (i >= t.size()) return std::nullopt;
    if (t[i] == '[') {
        i = skip_space(t, i + 1);
        return kind_named(plain_string(t, i));
    }
    if (t[i] != '{') return std::nullopt;
    i = skip_space(t, i + 1);
    if (plain_string(t, i) != value_form::kTag) return std::nullopt;
    i = skip_space(t, i);
    if (i >= t.size() || t[i] != ':') return std::nullopt;
    i = skip_space(t, i + 1);
    if (i < t.size() && t[i] == '{') i = skip_space(t, i + 1);
    return kind_named(plain_string(t, i));
}

// ---- estimates ----

DecodeEstimate any_items(const Counts& c) {
    DecodeEstimate e;
    e.decoding = c.numbers * kAnyNumber + c.items * kAnyItem + c.string_bytes * kStringByte + c.bin_bytes * kBinByte;
    // A document's text grows by doubling as it is written: twice its length.
    e.text = 2 * (c.number_text + c.items * kItemText + c.bin_bytes * kEscapedByte) +
             kStringTextGrowth * c.string_text;
    return e;
}

// How a value is read: straight from its bytes (a whole value), or from the
// buffered content of a record that holds it (what that builds is priced
// list by list, see buffered_cost.hpp: only its text is priced here).
enum class Reading : std::uint8_t { Whole, InRecord };

DecodeEstimate value_of_kind(Value::Kind kind, const Counts& c, bool msgpack, Reading reading) {
    // Whatever else a tensor or byte list holds (ignored members, a tag
    // written out) is read as an item would be, or skipped.
    const std::uint64_t rest = c.items * kAnyItem + c.string_bytes * kStringByte;
    DecodeEstimate e;
    switch (kind) {
        case Value::Kind::Tensor:
            e.decoding = c.numbers * (msgpack ? kTensorNumberFromMsgPack : kTensorNumberFromJson) +
                         c.bin_bytes * kBinByte + rest;
            // A tensor a record holds goes on as its floats' bytes (to a
            // stream's or a plan's child), never as text.
            if (reading == Reading::InRecord) return e;
            // The writer sets aside the longest text for each float and fills
            // what it needs, in up to a few parts side by side: what it holds
            // is at most the texts twice over, and never more than that room.
            e.text = std::min((c.numbers + c.bin_bytes) * kFloatText, 2 * c.number_text + c.bin_bytes * kFloatText) +
                     kValueTextSlack;
            return e;
        case Value::Kind::Bytes:
            e.decoding = c.numbers * kByteElement + c.bin_bytes * kBinByte + rest;
            // "255," a byte, grown by doubling.
            e.text = 2 * (c.numbers + c.bin_bytes) * 4 + kValueTextSlack;
            return e;
        case Value::Kind::Json:
        case Value::Kind::Empty: break;
    }
    return any_items(c);
}

}  // namespace

DecodeEstimate estimate_value_decode(std::string_view body) {
    const bool msgpack = opens_msgpack_value(body);
    const Counts c = msgpack ? scan_msgpack(body) : scan_json(body);
    DecodeEstimate e;
    if (auto kind = msgpack ? msgpack_tag(body) : json_tag(body)) {
        e = value_of_kind(*kind, c, msgpack, Reading::Whole);
    } else {
        // A tag after its content: the content is buffered first, as a record's is.
        e = any_items(c);
        const detail::ValuePart whole{0, std::nullopt};
        e.decoding = std::max(e.decoding, detail::buffered_decode_bytes(body, msgpack, {&whole, 1}, 0).peak);
    }
    if (c.too_deep) {
        // A member the value's reader does not know is skipped however deep
        // it nests, with a byte per open level (room grown by doubling, the
        // old block and the new one held as it moves): no deeper than there
        // are brackets.
        constexpr std::uint64_t kSkippedLevel = 3;
        e.decoding += kSkippedLevel * static_cast<std::uint64_t>(std::count(body.begin(), body.end(), '[') +
                                                                 std::count(body.begin(), body.end(), '{'));
    }
    return e;
}

bool nests_past_json_reader(std::string_view text) { return scan_json(text).too_deep; }

DecodeEstimate estimate_message_decode(std::string_view bytes, bool msgpack, std::span<const std::string_view> values,
                                       std::uint64_t list_element) {
    Counts rest = msgpack ? scan_msgpack(bytes) : scan_json(bytes);
    std::uint64_t text = 0;
    std::vector<detail::ValuePart> parts;
    for (std::string_view v : values) {
        const Counts c = msgpack ? scan_msgpack(v) : scan_json(v);
        rest -= c;
        const std::optional<Value::Kind> kind = msgpack ? msgpack_tag(v) : json_tag(v);
        text = std::max(text, kind ? value_of_kind(*kind, c, msgpack, Reading::InRecord).text : any_items(c).text);
        parts.push_back({static_cast<std::size_t>(v.data() - bytes.data()), kind});
    }
    text = std::max(text, any_items(rest).text);
    std::sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.offset < b.offset; });
    const detail::BufferedCost read = detail::buffered_decode_bytes(bytes, msgpack, parts, list_element);
    // The texts are written once the message is read, one at a time (a
    // chunk's value for its child; a plan's filters in one line, then each
    // state in a line of its own, let go of once the child has it), beside
    // what reading made but no longer its buffered content: they take only
    // what that leaves of the reading's peak.
    DecodeEstimate e;
    e.decoding = read.peak;
    e.text = read.made + text > read.peak ? read.made + text - read.peak : 0;
    return e;
}

namespace {

std::uint64_t string_heap(const std::string& s) {
    // Short strings live inside their object.
    return s.capacity() > detail::kInlineString ? s.capacity() + 1 : 0;
}

std::uint64_t document_heap(const wire::Json& doc) {
    switch (doc.kind()) {
        case wire::Json::Kind::String: return string_heap(doc.as_string());
        case wire::Json::Kind::Array: {
            const auto& a = doc.as_array();
            std::uint64_t n = a.capacity() * sizeof(wire::Json);
            for (const auto& item : a) n += document_heap(item);
            return n;
        }
        case wire::Json::Kind::Object: {
            const auto& o = doc.as_object();
            std::uint64_t n = o.size() * sizeof(wire::JsonObject::Member);
            for (const auto& [key, item] : o) n += string_heap(key) + document_heap(item);
            return n;
        }
        default: return 0;
    }
}

}  // namespace

std::uint64_t held_bytes(const Value& v) {
    std::uint64_t n = 0;
    switch (v.kind()) {
        case Value::Kind::Tensor:
            n = (v.as_tensor().values.capacity() + v.as_tensor().shape.capacity()) * sizeof(double);
            break;
        case Value::Kind::Json: n = document_heap(v.as_json()); break;
        case Value::Kind::Bytes: n = v.as_bytes().capacity(); break;
        case Value::Kind::Empty: break;
    }
    if (const std::string* text = v.json_text()) n += string_heap(*text);
    return n;
}

}  // namespace vorn
