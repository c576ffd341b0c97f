#include "buffered_cost.hpp"

#include "heap_blocks.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <variant>
#include <vector>

#include "vorn/wire/buffer_sizing.hpp"
#include "vorn/wire/content.hpp"
#include "vorn/wire/json.hpp"
#include "vorn/wire/json_reader.hpp"
#include "vorn/wire/msgpack_reader.hpp"
#include "vorn/wire/utf8.hpp"

namespace vorn::detail {

namespace {

using wire::MsgPackItem;

constexpr std::uint64_t kNode = sizeof(wire::Content);
constexpr std::uint64_t kMember = sizeof(wire::ContentMember);
constexpr std::uint64_t kWord = sizeof(std::uint64_t);
constexpr std::uint64_t kJsonNode = sizeof(wire::Json);
constexpr std::uint64_t kJsonMember = sizeof(wire::JsonObject::Member);
// The cells and their shared count, made together.
constexpr std::uint64_t kCellsObject = sizeof(wire::NumberCells) + kSharedCounts;
// What the records and values themselves take beside their buffers.
constexpr std::uint64_t kEnvelope = 1024;

// The most that Base64 text of `length` bytes decodes to, with the room its
// decoder makes for the last group.
std::uint64_t base64_bytes(std::uint64_t length) { return length < 4 ? 0 : length / 4 * 3 + 3; }

// A packed list turned into nodes for a reader that walks its elements.
std::uint64_t expanded(std::uint64_t n) { return block(sizeof(wire::ContentSeq)) + block(n * kNode); }

// An element as a list's builder sees it: a number or null, with the tag
// its cell gets (kind and integer form), or anything else.
struct Elem {
    bool number = false;
    std::uint8_t tag = 0;

    static Elem other() { return {}; }
    static Elem cell(std::uint8_t tag) { return {true, tag}; }
};

// Where an item is read: as a record's field, or inside a value (its depth
// below the value's own container, and the kind its tag names).
struct Context {
    bool in_value = false;
    std::optional<Value::Kind> kind;
    std::uint32_t depth = 0;

    Context inner() const {
        Context c = *this;
        if (in_value) ++c.depth;
        return c;
    }
};

struct Frame {
    bool map = false;
    std::uint64_t declared = 0;
    Context ctx;
    std::uint64_t items = 0;  // elements; keys and values of a map

    // A list as its builder holds it: nodes, or packed cells.
    bool packed = false;
    bool numbers_only = true;
    std::uint64_t nodes_cap = 0;
    std::uint64_t words = 0;
    std::uint64_t words_cap = 0;
    std::uint8_t first = 0;  // the first element's tag
    bool mixed = false;
    std::uint64_t run_left = 0;

    // A JSON list of plain floats read in one pass (tried when `tried`):
    // the reader sets aside room for the commas from its '[' up to the first
    // ']' of the text, wherever that is; `awaiting` until that ']' is met.
    bool awaiting = false;
    bool tried = false;
    bool plain = true;
    std::uint64_t commas_at_open = 0;
    std::uint64_t tried_commas = 0;
};

class Pricer {
public:
    Pricer(bool msgpack, std::uint64_t list_element, std::uint64_t total)
        : msgpack_(msgpack), list_element_(std::max(list_element, kJsonNode)), total_(total) {}

    // An item met at `pos`: its context, after it is counted in its container.
    Context item(Elem e, std::size_t pos, const std::optional<ValuePart>& starts_part) {
        Context ctx;
        if (!frames_.empty()) {
            Frame& f = frames_.back();
            ctx = f.ctx.inner();
            if (f.map) {
                ++f.items;
            } else {
                element(f, e, pos);
            }
        }
        if (starts_part) ctx = Context{true, starts_part->kind, 0};
        return ctx;
    }

    bool in_list() const { return !frames_.empty() && !frames_.back().map; }
    bool in_packed_list() const { return in_list() && frames_.back().packed; }
    std::size_t depth() const { return frames_.size(); }

    // `count` float 64s in a row in the innermost list, the first at `pos`.
    // A packed list's run is taken at once, as its reader takes it.
    void f64_run(std::uint64_t count, std::size_t pos) {
        Frame& f = frames_.back();
        while (count > 0) {
            if (f.packed && f.run_left > 0) {
                const std::uint64_t take = std::min(count, f.run_left);
                if (f.first != wire::NumberCells::f64_tag()) f.mixed = true;
                f.run_left -= take;
                f.words += take;
                f.items += take;
                count -= take;
                pos += 9 * take;
                continue;
            }
            element(f, Elem::cell(wire::NumberCells::f64_tag()), pos);
            pos += 9;
            --count;
        }
    }

    void open(bool map, std::uint64_t declared, Context ctx) {
        Frame f;
        f.map = map;
        f.declared = declared;
        f.ctx = ctx;
        if (!map) f.nodes_cap = std::min<std::uint64_t>(wire::cautious_count(declared, kNode), wire::kPackFrom);
        frames_.push_back(f);
    }

    // The innermost list, just opened, may be read in one pass if a ']'
    // comes anywhere after it: the commas up to that ']' are the room its
    // parts make. They are counted as the walk goes (comma(), the text of
    // strings), never by looking ahead from each list, which for lists
    // nested in lists would read the text again at every level.
    void await_first_bracket() {
        Frame& f = frames_.back();
        f.awaiting = true;
        f.commas_at_open = commas_;
        ++awaiting_;
    }
    void comma() {
        if (awaiting_ > 0) ++commas_;
    }
    // Text the walk passes over as one piece (a string's): its commas, and
    // whether it holds the first ']' awaited.
    void passed_text(std::string_view text) {
        if (awaiting_ == 0) return;
        const std::size_t close = text.find(']');
        const std::string_view before = text.substr(0, close);
        commas_ += static_cast<std::uint64_t>(std::count(before.begin(), before.end(), ','));
        if (close != std::string_view::npos) bracket_met();
    }
    // A ']' in the text: every list still awaiting one is tried.
    void bracket_met() {
        for (auto f = frames_.rbegin(); awaiting_ > 0 && f != frames_.rend(); ++f) {
            if (!f->awaiting) continue;
            f->awaiting = false;
            f->tried = true;
            f->tried_commas = commas_ - f->commas_at_open;
            --awaiting_;
        }
    }
    // The walk stops before `rest` (as the reader does), but a list that
    // awaits a ']' is still tried by what follows: one look ahead, once.
    void stop_before(std::string_view rest) { passed_text(rest); }

    // Whitespace or anything but a plain float or null in the innermost list.
    void not_plain() {
        if (!frames_.empty()) frames_.back().plain = false;
    }

    // Closes the innermost container: false when there is none of that
    // kind (`map`), where every reader stops.
    bool close(bool map) {
        if (frames_.empty() || frames_.back().map != map) return false;
        close();
        return true;
    }
    void close() {
        if (frames_.empty()) return;
        Frame f = frames_.back();
        frames_.pop_back();
        if (f.awaiting) --awaiting_;  // no ']' after it: never tried
        if (f.map) {
            close_map(f);
        } else {
            close_list(f);
        }
    }

    // A string's `text`, `decoded` bytes long once its escapes are read (a
    // MessagePack str is read as a byte list when it is no UTF-8: then its
    // bytes take a block however short). A record's field may be read again
    // as a copy of the text and, for bytes carried as Base64, the bytes it
    // decodes to, both held while that field is read.
    void string(std::string_view text, std::uint64_t decoded, bool escaped, Context ctx) {
        const std::uint64_t length = text.size();
        if (msgpack_) {
            held_ += length > kInlineString || wire::is_valid_utf8(text) ? string_block(length) : block(length);
        } else if (!escaped) {
            held_ += length > kInlineString ? block(std::max(length, 2 * kInlineString) + 1) : 0;
        } else {
            // Unescaped piece by piece: room doubled as it fills, the old
            // block held while it moves.
            held_ += block(2 * decoded + 1);
            transient(block(decoded + 1));
        }
        if (reads_document(ctx)) made_ += string_block(decoded);
        if (!ctx.in_value) made_ += block(base64_bytes(decoded));
    }
    void bytes(std::uint64_t length, Context ctx) {
        held_ += block(length);
        if (!ctx.in_value) made_ += block(length);
    }

    // A reader that stops inside a container has built what came before.
    BufferedCost total() {
        while (!frames_.empty()) close();
        return {held_ + std::max(extra_, made_) + kEnvelope, made_ + kEnvelope};
    }

private:
    void transient(std::uint64_t bytes) { extra_ = std::max(extra_, bytes); }

    // Whether an item may be made into a document's part: anywhere in a
    // record's fields, and in a value's content unless its kind is another.
    static bool reads_document(const Context& ctx) {
        return !ctx.in_value || (ctx.depth >= 1 && (!ctx.kind || *ctx.kind == Value::Kind::Json));
    }

    void element(Frame& f, Elem e, std::size_t pos) {
        const bool number = e.number;
        const std::uint64_t k = f.items++;
        if (!number) f.plain = false;
        if (f.packed) {
            if (number) {
                push_cell(f, e, pos, k);
                return;
            }
            // Back to nodes: room for them all made while the cells are held.
            transient(cells_held(f) + block(wire::kPackFrom * kNode));
            f.packed = false;
            f.numbers_only = false;
            f.nodes_cap = std::max<std::uint64_t>(wire::cautious_count(f.declared, kNode), k + 1);
            f.words = f.words_cap = 0;
        }
        if (f.numbers_only && !number) {
            const std::uint64_t want = wire::cautious_count(f.declared, kNode);
            if (want > f.nodes_cap) {
                transient(block(f.nodes_cap * kNode));
                f.nodes_cap = want;
            }
            f.numbers_only = false;
        }
        if (k == f.nodes_cap) {
            transient(block(f.nodes_cap * kNode));
            f.nodes_cap = wire::grown_capacity(static_cast<std::size_t>(f.nodes_cap));
        }
        if (f.numbers_only) note_kind(f, e, k);
        if (f.numbers_only && k + 1 == wire::kPackFrom) {
            // Packed: the nodes are held until the cells have them all.
            transient(block(f.nodes_cap * kNode));
            f.packed = true;
            f.nodes_cap = 0;
            f.words = wire::kPackFrom;
            f.words_cap = std::max<std::uint64_t>(wire::cautious_count(f.declared, kWord), wire::kPackFrom);
        }
    }

    // A list keeps a tag per cell once two of its cells' tags differ.
    static void note_kind(Frame& f, Elem e, std::uint64_t k) {
        if (k == 0) {
            f.first = e.tag;
        } else if (e.tag != f.first) {
            f.mixed = true;
        }
    }

    void push_cell(Frame& f, Elem e, std::size_t pos, std::uint64_t k) {
        note_kind(f, e, k);
        if (msgpack_ && e.tag == wire::NumberCells::f64_tag()) {
            if (f.run_left > 0) {
                --f.run_left;
                ++f.words;
                return;
            }
            // A run of float 64s starts: room for as many as the list has
            // left and the bytes can hold, at once.
            const std::uint64_t left = f.declared > k ? f.declared - k : 0;
            const std::uint64_t room = std::min<std::uint64_t>(left, (total_ - std::min<std::uint64_t>(pos, total_)) / 9);
            if (room > 0) {
                const std::uint64_t need = f.words + room;
                if (need > f.words_cap) {
                    transient(block(f.words_cap * kWord));
                    f.words_cap = room == left ? need : std::max<std::uint64_t>(need, wire::kGrowthFactor * f.words_cap);
                }
                ++f.words;
                f.run_left = room - 1;
                return;
            }
        }
        f.run_left = 0;
        if (f.words == f.words_cap) {
            transient(block(f.words_cap * kWord));
            f.words_cap = wire::grown_capacity(static_cast<std::size_t>(f.words_cap));
        }
        ++f.words;
    }

    // The cells and, for a list that mixes kinds, their tags: each grown to
    // at most twice the elements when it moved, the old block then the
    // elements themselves.
    static std::uint64_t cells_held(const Frame& f) {
        return block(kCellsObject) + block(f.words_cap * kWord) + (f.mixed ? block(2 * f.words) : 0);
    }

    void close_list(const Frame& f) {
        const std::uint64_t n = f.items;
        bool packed = f.packed;
        if (f.tried) {
            // The parts' room (exactly their values) is held while it is tried.
            const std::uint64_t parts = block((f.tried_commas + 5) * kWord) + 3 * block(kWord);
            if (f.plain && n > 0) {
                // Read in one pass: the parts, then the joined list beside
                // them, then the joined list beside the cells it fills.
                const std::uint64_t cells = block(kCellsObject) + block(n * kWord) + (f.mixed ? block(2 * n) : 0);
                const std::uint64_t joining = parts + block(n * kWord);
                const std::uint64_t filling = block(n * kWord) + cells + (f.mixed ? block(n) : 0);
                held_ += cells;
                transient(std::max(joining, filling) - std::min(cells, std::max(joining, filling)));
                packed = true;
                made(f, n, packed);
                return;
            }
            transient(parts);
        }
        if (packed) {
            held_ += cells_held(f);
            if (f.mixed) transient(block(f.words));
        } else {
            held_ += block(f.nodes_cap * kNode);
        }
        made(f, n, packed);
    }

    void made(const Frame& f, std::uint64_t n, bool packed) {
        const Context& ctx = f.ctx;
        if (!ctx.in_value) {
            // A record's reader may walk a packed list as nodes, and sets
            // aside room for all of its elements before reading one.
            made_ += (packed ? expanded(n) : 0) + block(n * list_element_);
            return;
        }
        const std::uint32_t d = ctx.depth;
        const auto of_kind = [&](Value::Kind kind) -> std::uint64_t {
            switch (kind) {
                case Value::Kind::Tensor:
                    // The value's list and its content's list are walked as
                    // nodes; the lists in the content are read as numbers.
                    return (packed && d <= 1 ? expanded(n) : 0) + (d == 2 ? block(n * kWord) : 0);
                case Value::Kind::Bytes:
                    // Integers first, then the bytes.
                    return (packed && d == 0 ? expanded(n) : 0) + (d == 1 ? block(n * kWord) + block(n) : 0);
                case Value::Kind::Json: return (packed && d == 0 ? expanded(n) : 0) + (d >= 1 ? block(n * kJsonNode) : 0);
                case Value::Kind::Empty: return packed && d == 0 ? expanded(n) : 0;
            }
            return 0;
        };
        if (ctx.kind) {
            made_ += of_kind(*ctx.kind);
        } else {
            made_ += std::max({of_kind(Value::Kind::Tensor), of_kind(Value::Kind::Bytes), of_kind(Value::Kind::Json)});
        }
    }

    void close_map(const Frame& f) {
        const std::uint64_t n = f.items / 2;
        const wire::Growth g = wire::growth_to(n, msgpack_ ? wire::cautious_count(f.declared, kMember) : 0);
        held_ += block(g.capacity * kMember);
        transient(block((g.peak - g.capacity) * kMember));
        // As a document: its members, a sort's scratch copy and the sorted
        // members; as record fields, what a field's reader sets aside.
        if (reads_document(f.ctx)) made_ += 3 * block(n * kJsonMember);
        if (!f.ctx.in_value) made_ += block(n * list_element_);
    }

    bool msgpack_;
    std::uint64_t list_element_;
    std::uint64_t total_;
    // One per open container: no deeper than the reader goes.
    std::vector<Frame> frames_;
    std::uint64_t commas_ = 0;    // commas passed while a list awaits a ']'
    std::uint64_t awaiting_ = 0;  // lists awaiting one
    std::uint64_t held_ = 0;   // what the content holds once read
    std::uint64_t extra_ = 0;  // the most held at once beyond that while it is read
    std::uint64_t made_ = 0;   // what is made from the content while it is held
};

// The value part that starts at `pos`, if any; `next` moves past it.
std::optional<ValuePart> part_at(std::span<const ValuePart> parts, std::size_t& next, std::size_t pos) {
    while (next < parts.size() && parts[next].offset < pos) ++next;
    if (next < parts.size() && parts[next].offset == pos) return parts[next++];
    return std::nullopt;
}

// The cell the MessagePack reader packs an item into, as it pushes it.
Elem msgpack_elem(const MsgPackItem& it) {
    using Cells = wire::NumberCells;
    switch (it.kind) {
        case MsgPackItem::Kind::Nil: return Elem::cell(Cells::null_tag());
        case MsgPackItem::Kind::Unsigned: return Elem::cell(Cells::tag(wire::Content::Kind::Unsigned, it.form));
        case MsgPackItem::Kind::Signed: return Elem::cell(Cells::signed_tag(it.i, it.form));
        case MsgPackItem::Kind::F32: return Elem::cell(Cells::f32_tag());
        case MsgPackItem::Kind::F64: return Elem::cell(Cells::f64_tag());
        default: return Elem::other();
    }
}

void walk_msgpack(std::string_view bytes, std::span<const ValuePart> parts, Pricer& p) {
    wire::MsgPackReader r(bytes);
    std::size_t next_part = 0;
    // Items still to come in each open container, innermost last: no more
    // than the reader's depth, past which next() refuses to go.
    std::vector<std::uint64_t> pending{1};
    while (!pending.empty()) {
        if (pending.back() == 0) {
            pending.pop_back();
            if (!pending.empty()) {
                r.leave();
                p.close();
            }
            continue;
        }
        const std::size_t pos = r.offset();
        if (pending.size() > 1 && p.in_list()) {
            // A run of float 64s (a tensor's values), priced at once.
            std::uint64_t run = 0;
            for (double d = 0; run < pending.back() && r.next_f64(d);) ++run;
            if (run > 0) {
                pending.back() -= run;
                p.f64_run(run, pos);
                continue;
            }
        }
        --pending.back();
        auto it = r.next();
        if (!it) {
            // Too deep: the reader stops here, but a list it was packing
            // first turns back to nodes for what comes.
            if (r.peek() && p.in_packed_list()) (void)p.item(Elem::other(), pos, std::nullopt);
            break;
        }
        const Context ctx = p.item(msgpack_elem(*it), pos, part_at(parts, next_part, pos));
        switch (it->kind) {
            case MsgPackItem::Kind::Array:
                p.open(false, it->count, ctx);
                pending.push_back(it->count);
                break;
            case MsgPackItem::Kind::Map:
                p.open(true, it->count, ctx);
                pending.push_back(it->count * 2);
                break;
            case MsgPackItem::Kind::Str: p.string(it->bytes, it->bytes.size(), false, ctx); break;
            case MsgPackItem::Kind::Bin:
            case MsgPackItem::Kind::Ext: p.bytes(it->bytes.size(), ctx); break;
            default: break;
        }
    }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether a number's text is a float that a list read in one pass takes:
// -?(0|[1-9]D*)(.D+)?([eE][+-]?D+)? with a point or an exponent, finite.
bool plain_float_text(std::string_view s) {
    std::size_t i = 0;
    if (i < s.size() && s[i] == '-') ++i;
    if (i >= s.size() || !is_digit(s[i])) return false;
    if (s[i] == '0') {
        ++i;
    } else {
        while (i < s.size() && is_digit(s[i])) ++i;
    }
    bool point_or_exponent = false;
    if (i < s.size() && s[i] == '.') {
        ++i;
        if (i >= s.size() || !is_digit(s[i])) return false;
        while (i < s.size() && is_digit(s[i])) ++i;
        point_or_exponent = true;
    }
    bool exponent = false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (i >= s.size() || !is_digit(s[i])) return false;
        while (i < s.size() && is_digit(s[i])) ++i;
        point_or_exponent = exponent = true;
    }
    if (i != s.size() || !point_or_exponent) return false;
    // Only an exponent or some three hundred digits reach past the largest float.
    if (!exponent && s.size() < 300) return true;
    double d = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), d);
    return r.ec == std::errc() && std::isfinite(d);
}

// The most bytes a JSON string's text reads as: an escape of a character
// (two bytes of text) reads as one byte, \uXXXX (six) as at most three, a
// pair of them (twelve) as four. Never less than a reader that stops at a
// malformed escape has read before it.
std::uint64_t unescaped_length(std::string_view text) {
    std::uint64_t length = text.size();
    for (std::size_t i = 0;;) {
        const void* q = std::memchr(text.data() + i, '\\', text.size() - i);
        if (q == nullptr) return length;
        i = static_cast<std::size_t>(static_cast<const char*>(q) - text.data()) + 1;
        if (i < text.size() && text[i] == 'u' && text.size() - i > 4) {
            length -= 3;
            i += 5;
        } else {
            length -= 1;
            ++i;
        }
        if (i >= text.size()) return length;
    }
}

bool in_number(char c) { return is_digit(c) || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'; }

// The cell the JSON reader packs a number's text into: the reader's own
// reading of it decides (-0 and integers beyond 64 bits are floats).
Elem json_number_elem(std::string_view token, bool integer) {
    using Cells = wire::NumberCells;
    // Beyond 20 digits and a sign no integer fits 64 bits.
    constexpr std::size_t kLongestInteger = 21;
    if (!integer || token.size() > kLongestInteger) return Elem::cell(Cells::f64_tag());
    wire::JsonReader r(token);
    const auto n = r.read_number({});
    if (!n) return Elem::cell(Cells::f64_tag());  // where the reader stops: priced as a float
    if (std::holds_alternative<std::uint64_t>(*n)) {
        return Elem::cell(Cells::tag(wire::Content::Kind::Unsigned, wire::IntForm::U64));
    }
    if (const auto* i = std::get_if<std::int64_t>(&*n)) return Elem::cell(Cells::signed_tag(*i, wire::IntForm::I64));
    return Elem::cell(Cells::f64_tag());
}

void walk_json(std::string_view t, std::span<const ValuePart> parts, Pricer& p) {
    std::size_t next_part = 0;
    const std::size_t n = t.size();
    std::size_t i = 0;
    while (i < n) {
        const char c = t[i];
        switch (c) {
            case ' ':
            case '\t':
            case '\n':
            case '\r':
                p.not_plain();
                ++i;
                continue;
            case ',':
                p.comma();
                ++i;
                continue;
            case ':': ++i; continue;
            case ']':
            case '}':
                if (c == ']') p.bracket_met();
                if (!p.close(c == '}')) return p.stop_before(t.substr(i + 1));
                ++i;
                continue;
            case '[':
            case '{': {
                const Context ctx = p.item(Elem::other(), i, part_at(parts, next_part, i));
                // One level more than the reader goes: it stops here.
                if (p.depth() >= static_cast<std::size_t>(wire::kJsonMaxDepth)) return p.stop_before(t.substr(i));
                p.open(c == '{', 0, ctx);
                ++i;
                const bool may_be_plain = i < n && (is_digit(t[i]) || t[i] == '-' || t[i] == 'n');
                if (c == '[' && may_be_plain && n - i >= wire::kOnePassListMinRest) p.await_first_bracket();
                continue;
            }
            case '"': {
                const std::size_t start = i;
                // Up to the closing quote: the next one not escaped.
                std::size_t j = i + 1;
                bool escaped = false;
                for (;;) {
                    const void* q = std::memchr(t.data() + j, '"', n - j);
                    const std::size_t end = q ? static_cast<std::size_t>(static_cast<const char*>(q) - t.data()) : n;
                    if (std::memchr(t.data() + j, '\\', end - j) != nullptr) escaped = true;
                    std::size_t slashes = 0;
                    while (end > j + slashes && t[end - 1 - slashes] == '\\') ++slashes;
                    j = end;
                    if (end == n || slashes % 2 == 0) break;
                    ++j;
                }
                const Context ctx = p.item(Elem::other(), start, part_at(parts, next_part, start));
                const std::string_view text = t.substr(start + 1, j - start - 1);
                p.not_plain();
                p.passed_text(text);
                p.string(text, escaped ? unescaped_length(text) : text.size(), escaped, ctx);
                i = std::min(n, j + 1);
                continue;
            }
            default: break;
        }
        if (c >= 'a' && c <= 'z') {
            const std::size_t start = i;
            while (i < n && t[i] >= 'a' && t[i] <= 'z') ++i;
            const bool null = t.substr(start, i - start) == "null";
            (void)p.item(null ? Elem::cell(wire::NumberCells::null_tag()) : Elem::other(), start,
                         part_at(parts, next_part, start));
            if (!null) p.not_plain();
            continue;
        }
        if (is_digit(c) || c == '-') {
            const std::size_t start = i;
            bool integer = true;
            while (i < n && in_number(t[i])) {
                integer = integer && t[i] != '.' && t[i] != 'e' && t[i] != 'E';
                ++i;
            }
            const std::string_view token = t.substr(start, i - start);
            (void)p.item(json_number_elem(token, integer), start, part_at(parts, next_part, start));
            if (!plain_float_text(token)) p.not_plain();
            continue;
        }
        return p.stop_before(t.substr(i));  // no JSON item starts so: no reader reads past it
    }
}

}  // namespace

BufferedCost buffered_decode_bytes(std::string_view bytes, bool msgpack, std::span<const ValuePart> parts,
                                   std::uint64_t list_element) {
    Pricer p(msgpack, list_element, bytes.size());
    if (msgpack) {
        walk_msgpack(bytes, parts, p);
    } else {
        walk_json(bytes, parts, p);
    }
    return p.total();
}

}  // namespace vorn::detail
