#include "vorn/protocol/message_estimate.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>

#include "vorn/protocol/coordinator_to_worker.hpp"
#include "vorn/protocol/input_source.hpp"
#include "vorn/protocol/serialized_filter.hpp"
#include "vorn/protocol/serialized_plan.hpp"
#include "vorn/protocol/stream_message.hpp"
#include "vorn/wire/json_reader.hpp"
#include "vorn/wire/msgpack_reader.hpp"

namespace vorn {

namespace {

// Field names in declaration order, as the records declare them (a field's
// place in the array form is its place there).
using Names = std::vector<std::string>;

template <class U>
Names variant_fields(const wire::Union<U>& u, std::string_view variant) {
    for (const auto& a : u.alternatives()) {
        if (a.name == variant) return a.field_names;
    }
    return {};
}

template <class R>
Names record_fields(const wire::Record<R>& r) {
    Names out;
    for (const auto& f : r.fields()) out.push_back(f.name);
    return out;
}

struct MessageFields {
    Names chunk_data = variant_fields(stream_message_union(), "ChunkData");
    Names stream_begin = variant_fields(stream_message_union(), "StreamBegin");
    Names assign_plan = variant_fields(coordinator_to_worker_union(), "AssignPlan");
    Names plan = record_fields(serialized_plan_record());
    Names filter = record_fields(serialized_filter_record());
    Names inline_input = variant_fields(input_source_union(), "Inline");
    std::string message_tag = stream_message_union().tag_key();
    std::string input_tag = input_source_union().tag_key();
};

const MessageFields& fields() {
    static const MessageFields f;
    return f;
}

// The largest element that a record's reader sets aside room for, per
// element of a list it reads as a record field (the list's length is what
// the room is made for, before any element is read).
constexpr std::uint64_t kLargestListElement =
    std::max({sizeof(SerializedFilter), sizeof(ExecutionPlan), sizeof(std::pair<std::string, ExecutionPlan>),
              sizeof(std::string), sizeof(Value)});

// A pull cursor over MessagePack items: containers entered and left, items
// skipped or taken whole as views.
class MsgPackCursor {
public:
    enum class Open : std::uint8_t { Seq, Map, Other };

    explicit MsgPackCursor(std::string_view bytes) : bytes_(bytes), r_(bytes) {}

    // Enters the array or map that comes next; anything else is skipped.
    std::optional<Open> open() {
        auto item = r_.peek();
        if (!item) return std::nullopt;
        if (item->kind != wire::MsgPackItem::Kind::Array && item->kind != wire::MsgPackItem::Kind::Map) {
            if (!skip()) return std::nullopt;
            return Open::Other;
        }
        (void)r_.next();
        const bool map = item->kind == wire::MsgPackItem::Kind::Map;
        left_.push_back(item->count);
        return map ? Open::Map : Open::Seq;
    }
    // Whether the open container has another element or member.
    bool more() {
        if (left_.back() == 0) return false;
        --left_.back();
        return true;
    }
    // Skips what is left of the open container and leaves it.
    bool close(Open open) {
        while (more()) {
            if (open == Open::Map && !skip()) return false;
            if (!skip()) return false;
        }
        left_.pop_back();
        r_.leave();
        return true;
    }
    // A key or a tag: a text (str or bin); anything else is skipped.
    std::optional<std::string_view> name(bool& ok) {
        auto item = r_.peek();
        ok = item.has_value();
        if (!ok) return std::nullopt;
        if (item->kind == wire::MsgPackItem::Kind::Str || item->kind == wire::MsgPackItem::Kind::Bin) {
            ok = r_.next().has_value();
            return item->bytes;
        }
        ok = skip();
        return std::nullopt;
    }
    bool null_next() {
        auto item = r_.peek();
        return item && item->kind == wire::MsgPackItem::Kind::Nil;
    }
    bool skip() { return r_.skip().has_value(); }
    std::optional<std::string_view> take() {
        const std::size_t start = r_.offset();
        if (!skip()) return std::nullopt;
        return bytes_.substr(start, r_.offset() - start);
    }

private:
    std::string_view bytes_;
    wire::MsgPackReader r_;
    std::vector<std::uint64_t> left_;
};

// The same over JSON text. A key or a tag is read only when it is short
// enough to be a name the records declare: the search holds no copy of a
// peer's long string.
class JsonCursor {
public:
    enum class Open : std::uint8_t { Seq, Map, Other };

    explicit JsonCursor(std::string_view text) : text_(text), r_(text) {}

    std::optional<Open> open() {
        auto next = r_.peek();
        if (!next) return std::nullopt;
        const bool object = *next == wire::JsonReader::Next::Object;
        if (!object && *next != wire::JsonReader::Next::Array) {
            if (!skip()) return std::nullopt;
            return Open::Other;
        }
        if (!(object ? r_.begin_object({}) : r_.begin_array({}))) return std::nullopt;
        levels_.push_back(Level{object, false});
        return object ? Open::Map : Open::Seq;
    }
    // In an object the member's key is read here, and given by name() next.
    bool more() {
        Level& level = levels_.back();
        if (level.ended) return false;
        if (level.object) {
            // A key longer than any name ends the search: what follows is
            // priced as record fields, which is never less.
            if (long_key_next()) {
                level.ended = true;
                return false;
            }
            auto key = r_.next_key();
            if (key && *key) {
                key_ = std::move(**key);
                return true;
            }
        } else if (auto again = r_.next_element(); again && *again) {
            return true;
        }
        level.ended = true;
        return false;
    }
    bool close(Open) {
        while (more()) {
            if (levels_.back().object) key_.reset();
            if (!skip()) return false;
        }
        const bool object = levels_.back().object;
        levels_.pop_back();
        return object ? r_.end_object({}).has_value() : r_.end_array({}).has_value();
    }
    std::optional<std::string_view> name(bool& ok) {
        ok = true;
        if (key_) {
            name_ = std::move(*key_);
            key_.reset();
            return name_;
        }
        auto next = r_.peek();
        if (!next || *next != wire::JsonReader::Next::String || long_string_at(r_.offset())) {
            ok = next.has_value() && skip();
            return std::nullopt;
        }
        auto s = r_.read_string();
        ok = s.has_value();
        if (!ok) return std::nullopt;
        name_ = std::move(*s);
        return name_;
    }
    bool null_next() {
        auto next = r_.peek();
        return next && *next == wire::JsonReader::Next::Null;
    }
    bool skip() { return r_.skip_value().has_value(); }
    std::optional<std::string_view> take() {
        // Past the whitespace and the colon before the value.
        if (!r_.peek()) return std::nullopt;
        const std::size_t start = r_.offset();
        if (!skip()) return std::nullopt;
        return text_.substr(start, r_.offset() - start);
    }

private:
    struct Level {
        bool object = false;
        bool ended = false;
    };

    // Longer than any field or variant name, each of whose bytes may be
    // written as a six-byte escape.
    static constexpr std::size_t kLongestName = 6 * 64;

    // Whether the string whose opening quote is at `i` is longer than any name.
    bool long_string_at(std::size_t i) const {
        for (std::size_t j = i + 1; j < text_.size() && j <= i + 1 + kLongestName; ++j) {
            if (text_[j] == '\\') {
                ++j;
            } else if (text_[j] == '"') {
                return false;
            }
        }
        return true;
    }
    // Whether the object's next member starts with a key longer than any name.
    bool long_key_next() const {
        std::size_t i = r_.offset();
        const auto space = [&] {
            while (i < text_.size() && std::string_view(" \t\n\r").find(text_[i]) != std::string_view::npos) ++i;
        };
        space();
        if (i < text_.size() && text_[i] == ',') {
            ++i;
            space();
        }
        return i < text_.size() && text_[i] == '"' && long_string_at(i);
    }

    std::string_view text_;
    wire::JsonReader r_;
    std::vector<Level> levels_;
    std::optional<std::string> key_;
    std::string name_;
};

// Finds the values of a message's records with either cursor. Every step
// reads exactly one item (or stops the search: what was found stays found).
template <class Cursor>
class ValueFinder {
public:
    using Open = typename Cursor::Open;

    explicit ValueFinder(std::string_view bytes) : c_(bytes) {}

    std::vector<std::string_view> take_found() { return std::move(found_); }

    // A record whose fields are `names`: field(name) reads that field's item.
    // A union's variant (`tag_key` set) has its tag first: the first element
    // of its array form, the first member of its keyed form; choose(name)
    // gives the variant's fields and reader, or none to skip it.
    template <class Choose>
    bool record(std::string_view tag_key, Choose&& choose) {
        auto open = c_.open();
        if (!open) return false;
        if (*open == Open::Other) return true;
        std::span<const std::string> names;
        std::function<bool(std::string_view)> field;
        if (!tag_key.empty()) {
            if (!c_.more()) return c_.close(*open);
            bool ok = false;
            if (*open == Open::Map) {
                auto key = c_.name(ok);
                if (!ok) return false;
                if (key != tag_key) {
                    if (!c_.skip()) return false;
                    return c_.close(*open);
                }
            }
            auto tag = c_.name(ok);
            if (!ok) return false;
            if (!tag || !choose(*tag, names, field)) return c_.close(*open);
        } else {
            choose(std::string_view{}, names, field);
        }
        for (std::size_t k = 0; c_.more(); ++k) {
            std::optional<std::size_t> i;
            if (*open == Open::Map) {
                bool ok = false;
                auto key = c_.name(ok);
                if (!ok) return false;
                for (std::size_t n = 0; key && n < names.size(); ++n) {
                    if (names[n] == *key) i = n;
                }
            } else if (k < names.size()) {
                i = k;
            }
            if (!(i ? field(names[*i]) : c_.skip())) return false;
        }
        return c_.close(*open);
    }

    bool value() {
        auto v = c_.take();
        if (!v) return false;
        found_.push_back(*v);
        return true;
    }
    // An optional value: null is none.
    bool optional_value() { return c_.null_next() ? c_.skip() : value(); }

    // A SerializedPlan: its input and its filters' states.
    bool plan() {
        return record({}, [&](std::string_view, std::span<const std::string>& names,
                              std::function<bool(std::string_view)>& field) {
            names = fields().plan;
            field = [&](std::string_view name) {
                if (name == "input") return input();
                if (name == "filters") return each([&] { return filter(); });
                return c_.skip();
            };
            return true;
        });
    }
    bool input() {
        if (c_.null_next()) return c_.skip();
        return record(fields().input_tag, [&](std::string_view tag, std::span<const std::string>& names,
                                              std::function<bool(std::string_view)>& field) {
            if (tag != "Inline") return false;
            names = fields().inline_input;
            field = [&](std::string_view name) { return name == "value" ? value() : c_.skip(); };
            return true;
        });
    }
    bool filter() {
        return record({}, [&](std::string_view, std::span<const std::string>& names,
                              std::function<bool(std::string_view)>& field) {
            names = fields().filter;
            field = [&](std::string_view name) { return name == "state" ? optional_value() : c_.skip(); };
            return true;
        });
    }
    template <class F>
    bool each(F&& element) {
        auto open = c_.open();
        if (!open) return false;
        if (*open != Open::Seq) return *open == Open::Other || c_.close(*open);
        while (c_.more()) {
            if (!element()) return false;
        }
        return c_.close(*open);
    }

    Cursor& cursor() { return c_; }

private:
    Cursor c_;
    std::vector<std::string_view> found_;
};

}  // namespace

std::vector<std::string_view> stream_message_values(std::string_view bytes) {
    ValueFinder<MsgPackCursor> f(bytes);
    (void)f.record(fields().message_tag, [&](std::string_view tag, std::span<const std::string>& names,
                                             std::function<bool(std::string_view)>& field) {
        if (tag == "ChunkData") {
            names = fields().chunk_data;
            field = [&](std::string_view name) { return name == "value" ? f.value() : f.cursor().skip(); };
            return true;
        }
        if (tag == "StreamBegin") {
            names = fields().stream_begin;
            field = [&](std::string_view name) { return name == "plan" ? f.plan() : f.cursor().skip(); };
            return true;
        }
        return false;
    });
    return f.take_found();
}

std::vector<std::string_view> control_message_values(std::string_view text) {
    ValueFinder<JsonCursor> f(text);
    (void)f.record(coordinator_to_worker_union().tag_key(),
                   [&](std::string_view tag, std::span<const std::string>& names,
                       std::function<bool(std::string_view)>& field) {
        if (tag != "AssignPlan") return false;
        names = fields().assign_plan;
        field = [&](std::string_view name) { return name == "plan" ? f.plan() : f.cursor().skip(); };
        return true;
    });
    return f.take_found();
}

DecodeEstimate estimate_stream_message(std::string_view bytes) {
    const auto values = stream_message_values(bytes);
    return estimate_message_decode(bytes, true, values, kLargestListElement);
}

DecodeEstimate estimate_control_message(std::string_view text) {
    // A text its reader refuses for depth holds no value that is read, and
    // looking for values would walk what the reader never reaches.
    if (nests_past_json_reader(text)) return estimate_message_decode(text, false, {}, kLargestListElement);
    const auto values = control_message_values(text);
    return estimate_message_decode(text, false, values, kLargestListElement);
}

}  // namespace vorn
