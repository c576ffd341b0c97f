#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "vorn/wire/content.hpp"

namespace vorn::wire {

NumberCells::~NumberCells() { delete expanded_.load(std::memory_order_acquire); }

bool NumberCells::push(const Content& c) {
    switch (c.kind()) {
        case Content::Kind::Null: push_null(); return true;
        case Content::Kind::Unsigned: push_unsigned(c.as_unsigned(), c.int_form()); return true;
        case Content::Kind::Signed: push_signed(c.as_signed(), c.int_form()); return true;
        case Content::Kind::F32: push_f32(c.as_f32()); return true;
        case Content::Kind::F64: push_f64(c.as_f64()); return true;
        default: return false;
    }
}

void NumberCells::push_signed(std::int64_t v, IntForm form) {
    push_cell(signed_tag(v, form), static_cast<std::uint64_t>(v));
}

void NumberCells::push_f32(float v) {
    push_cell(f32_tag(), std::bit_cast<std::uint64_t>(static_cast<double>(v)));
}

void NumberCells::push_f64(double v) { push_cell(f64_tag(), std::bit_cast<std::uint64_t>(v)); }

// Room for a whole run at once: for a long list of float 64s alone the
// run's bound is the list's length, one block without a doubling's spare
// half. But a reader asks again before each run, and in a list that mixes
// floats with other numbers that bound grows a little with every element
// read: room grown to each new bound alone would move every cell every few
// elements. Growing at least twofold keeps the moves to a handful, as
// pushing the cells one by one would (a list pre-sized from its header and
// just longer than that may then hold up to the header's trusted 1 MiB
// spare). When the bound is all the list has left, that room is the last
// the list needs: it is made exactly, and a long list of floats is held
// without a spare.
void NumberCells::make_room(std::size_t more, bool rest_of_list) {
    const std::size_t need = words_.size() + more;
    if (need <= words_.capacity()) return;
    words_.reserve(rest_of_list ? need : std::max(need, kGrowthFactor * words_.capacity()));
}

double NumberCells::f64_at(std::size_t i) const {
    switch (kind_at(i)) {
        case Content::Kind::Unsigned: return static_cast<double>(words_[i]);
        case Content::Kind::Signed: return static_cast<double>(static_cast<std::int64_t>(words_[i]));
        default: return std::bit_cast<double>(words_[i]);  // floats, and NaN for null
    }
}

Content NumberCells::element(std::size_t i) const {
    const std::uint8_t t = tag_at(i);
    const auto form = static_cast<IntForm>(t & 0x0f);
    const std::uint64_t w = words_[i];
    switch (static_cast<Content::Kind>(t >> 4)) {
        case Content::Kind::Unsigned: return Content::unsigned_int(w, origin_, form);
        case Content::Kind::Signed: return Content::signed_int(static_cast<std::int64_t>(w), origin_, form);
        case Content::Kind::F32: return Content::f32(static_cast<float>(std::bit_cast<double>(w)), origin_);
        case Content::Kind::F64: return Content::f64(std::bit_cast<double>(w), origin_);
        default: return Content::null(origin_);
    }
}

const ContentSeq& NumberCells::expanded() const {
    if (const ContentSeq* done = expanded_.load(std::memory_order_acquire)) return *done;
    auto* mine = new ContentSeq();
    mine->reserve(size());
    for (std::size_t i = 0; i < size(); ++i) mine->push_back(element(i));
    const ContentSeq* expected = nullptr;
    if (expanded_.compare_exchange_strong(expected, mine, std::memory_order_acq_rel, std::memory_order_acquire)) {
        return *mine;
    }
    delete mine;  // another thread expanded it first
    return *expected;
}

// ---- building ----

namespace {

bool is_number_or_null(const Content& c) { return c.is_null() || c.is_number(); }

}  // namespace

// Nodes are made room for as the header says only once an element that is no
// number comes: a list of numbers is packed after its first kPackFrom, and
// room for its nodes would be held, unused, until the list ends.
SeqBuilder::SeqBuilder(Origin origin, std::uint64_t declared) : origin_(origin), declared_(declared) {
    nodes_.reserve(std::min(cautious_count(declared, sizeof(Content)), kPackFrom));
}

void SeqBuilder::add(Content c) {
    if (cells_) {
        if (cells_->push(c)) return;
        unpack();
    }
    const bool number = is_number_or_null(c);
    if (numbers_only_ && !number) nodes_.reserve(cautious_count(declared_, sizeof(Content)));
    room_for_one_more(nodes_);
    nodes_.push_back(std::move(c));
    if (!numbers_only_) return;
    if (!number) {
        numbers_only_ = false;
    } else if (nodes_.size() == kPackFrom) {
        pack();
    }
}

void SeqBuilder::pack() {
    cells_ = std::make_shared<NumberCells>(origin_);
    cells_->reserve(std::max(cautious_count(declared_, sizeof(std::uint64_t)), nodes_.size()));
    for (const auto& n : nodes_) cells_->push(n);
    ContentSeq().swap(nodes_);
}

void SeqBuilder::unpack() {
    if (!cells_) return;
    numbers_only_ = false;
    nodes_.reserve(std::max(cautious_count(declared_, sizeof(Content)), cells_->size() + 1));
    for (std::size_t i = 0; i < cells_->size(); ++i) nodes_.push_back(cells_->element(i));
    cells_.reset();
}

Content SeqBuilder::finish() {
    if (cells_) return Content::numbers(std::move(cells_));
    return Content::seq(std::move(nodes_), origin_);
}

// ---- list readers ----

WireResult<std::vector<double>> read_f64_list(const Content& c, bool null_as_nan) {
    if (!c.is_seq()) return std::unexpected(invalid_type(c.describe(), expect::a_sequence));
    std::vector<double> out;
    if (const NumberCells* cells = c.packed()) {
        const std::size_t n = cells->size();
        if (cells->all_f64()) {
            out.resize(n);
            if (n != 0) std::memcpy(out.data(), cells->words().data(), n * sizeof(double));
            return out;
        }
        out.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            if (cells->kind_at(i) == Content::Kind::Null && !null_as_nan) {
                return std::unexpected(read_f64(cells->element(i)).error());
            }
            out[i] = cells->f64_at(i);
        }
        return out;
    }
    out.reserve(c.as_seq().size());
    for (const auto& e : c.as_seq()) {
        WIRE_TRY(double d, null_as_nan ? read_f64_or_null(e) : read_f64(e));
        out.push_back(d);
    }
    return out;
}

WireResult<std::vector<std::uint64_t>> read_unsigned_list(const Content& c, IntWidth w) {
    if (!c.is_seq()) return std::unexpected(invalid_type(c.describe(), expect::a_sequence));
    std::vector<std::uint64_t> out;
    if (const NumberCells* cells = c.packed()) {
        const std::size_t n = cells->size();
        const std::uint64_t max = int_width_max(w);
        out.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            if (cells->kind_at(i) != Content::Kind::Unsigned || cells->unsigned_at(i) > max) {
                return std::unexpected(read_unsigned(cells->element(i), w).error());
            }
            out[i] = cells->unsigned_at(i);
        }
        return out;
    }
    out.reserve(c.as_seq().size());
    for (const auto& e : c.as_seq()) {
        WIRE_TRY(auto u, read_unsigned(e, w));
        out.push_back(u);
    }
    return out;
}

}  // namespace vorn::wire
