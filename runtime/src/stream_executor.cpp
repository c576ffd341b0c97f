#include "vorn/runtime/stream_executor.hpp"

#include <array>
#include <utility>

#include "vorn/core/cache_key.hpp"
#include "vorn/core/data_key.hpp"
#include "vorn/runtime/panic.hpp"

namespace vorn::runtime {
namespace {

// A throwing filter must not take the worker's stream loop down with it: the
// throw becomes an execution error of the stage's node.
template <typename Fn>
auto guarded(const std::string& node_id, Fn&& fn) -> decltype(fn()) {
    return catch_panic(std::forward<Fn>(fn), [&](const std::string& text) -> decltype(fn()) {
        return std::unexpected(VornError::execution(node_id, "filter panicked: " + text));
    });
}

Result<StreamMode> stage_mode(const FittedFilter& stage) {
    return guarded(stage.node_id, [&]() -> Result<StreamMode> { return stage.filter->meta().stream_mode; });
}

Result<Value> stage_forward(const FittedFilter& stage, const Value& input, const Value& state) {
    return guarded(stage.node_id, [&]() -> Result<Value> { return stage.filter->forward(input, state); });
}

// What one row of a chunk holds: one value for a vector, a row of `width`
// values otherwise. A vector and rows of one value both hold one value a row,
// yet a forward of the whole input would be handed one or the other: they are
// two forms, and chunks join only with chunks of their own form.
struct RowForm {
    bool vector = false;
    std::uint64_t width = 0;

    friend bool operator==(const RowForm&, const RowForm&) = default;
};

// Nothing for a tensor without dimensions.
std::optional<RowForm> row_form(const Tensor& t) {
    if (t.shape.empty()) return std::nullopt;
    if (t.shape.size() == 1) return RowForm{true, 1};
    return RowForm{false, t.shape[1]};
}

// A vector's width reads 1, as its rows hold one value each; it is named so
// that it is not taken for rows of one value.
std::string width_text(const RowForm& form) {
    return std::to_string(form.width) + (form.vector ? " (a vector)" : "");
}

// "[3, 3]", as shapes read in the text form of a value.
std::string shape_text(const std::vector<std::uint64_t>& shape) {
    std::string out = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(shape[i]);
    }
    return out + "]";
}

}  // namespace

Result<Tensor> concat_barrier_buffer(const std::string& node_id, const std::vector<Value>& buffer) {
    for (const Value& v : buffer) {
        if (!v.is_tensor()) return std::unexpected(VornError::other(kBarrierNonTensor));
    }
    std::optional<RowForm> form;
    std::uint64_t rows = 0;
    std::uint64_t total = 0;
    bool every_without_rows = true;
    for (const Value& v : buffer) {
        const Tensor& t = v.as_tensor();
        total += t.values.size();
        if (t.has_no_rows()) continue;
        every_without_rows = false;
        const std::optional<RowForm> f = row_form(t);
        if (!f) continue;
        rows += t.shape[0];
        if (form && *form != *f) {
            return std::unexpected(VornError::execution(
                node_id, "barrier chunks have different widths: " + width_text(*form) + " and " + width_text(*f)));
        }
        form = f;
    }
    // Every chunk without rows: the barrier is given what a forward of the
    // whole input would have given it.
    if (every_without_rows && !buffer.empty()) return buffer.front().as_tensor();
    // Vectors join into a vector, rows into rows of their width: one value a
    // row ([k, 1]) and none ([k, 0]) included, as a forward would hand them.
    const bool as_rows = form && !form->vector;
    const std::uint64_t width = as_rows ? form->width : 1;
    Tensor out;
    if (as_rows) {
        out.shape = {rows, width};
    } else {
        out.shape = {rows};
    }
    // Equal widths can still leave values the shape does not cover: chunks
    // without dimensions, or with more than two. Such a join is refused too.
    std::uint64_t expected = 0;
    if (__builtin_mul_overflow(rows, width, &expected) || expected != total) {
        return std::unexpected(VornError::execution(
            node_id, "barrier chunks do not join into one tensor: shape " + shape_text(out.shape) + " for " +
                         std::to_string(total) + " values"));
    }
    out.values.reserve(total);
    for (const Value& v : buffer) {
        const auto& values = v.as_tensor().values;
        out.values.insert(out.values.end(), values.begin(), values.end());
    }
    return out;
}

StreamExecutor::StreamExecutor(std::vector<FittedFilter> stages)
    : stages_(std::move(stages)), states_(stages_.size()) {}

Result<Value> StreamExecutor::run_independent(const FittedFilter& stage, const Value& current) {
    if (!cache_) return stage_forward(stage, current, stage.state);
    VORN_TRY(const Hash32 config, guarded(stage.node_id, [&]() -> Result<Hash32> {
                 return stage.filter->config_hash();
             }));
    const CacheKey key =
        CacheKey::for_output(config, data_key(stage.state).bytes(), data_key(current).bytes());
    VORN_TRY(auto hit, cache_->get(key));
    if (hit) return std::move(*hit);
    VORN_TRY(Value output, stage_forward(stage, current, stage.state));
    (void)cache_->put(key, output);  // a cache that refuses the entry only costs a recomputation
    return output;
}

void StreamExecutor::checkpoint(const FittedFilter& stage, StreamMode mode, const Value& output) {
    if (!cache_ || mode.checkpoint_interval == 0 || chunk_count_ % mode.checkpoint_interval != 0) return;
    std::array<char, 8> count{};
    for (std::size_t i = 0; i < count.size(); ++i) count[i] = static_cast<char>((chunk_count_ >> (8 * i)) & 0xff);
    const CacheKey key = CacheKey::from_parts({"checkpoint", stage.node_id, std::string_view(count.data(), 8)});
    (void)cache_->put(key, output);  // checkpoints are best effort
}

Result<std::optional<Value>> StreamExecutor::process_chunk(Value chunk) {
    ++chunk_count_;
    Value current = std::move(chunk);
    for (std::size_t i = 0; i < stages_.size(); ++i) {
        const FittedFilter& stage = stages_[i];
        FilterStreamState& st = states_[i];
        VORN_TRY(const StreamMode mode, stage_mode(stage));
        switch (mode.kind) {
            case StreamMode::Kind::Independent: {
                VORN_TRY(current, run_independent(stage, current));
                break;
            }
            case StreamMode::Kind::Evolving: {
                const Value& state = st.carried ? *st.carried : stage.state;
                VORN_TRY(Value output, stage_forward(stage, current, state));
                st.carried = output.clone();
                checkpoint(stage, mode, output);
                current = std::move(output);
                break;
            }
            case StreamMode::Kind::Barrier:
                st.buffer.push_back(std::move(current));
                return std::optional<Value>{};
        }
    }
    return std::optional<Value>(std::move(current));
}

Result<std::optional<Value>> StreamExecutor::flush() {
    std::optional<Value> pending;
    for (std::size_t i = 0; i < stages_.size(); ++i) {
        const FittedFilter& stage = stages_[i];
        FilterStreamState& st = states_[i];
        VORN_TRY(const StreamMode mode, stage_mode(stage));
        if (mode.kind == StreamMode::Kind::Barrier && !st.buffer.empty()) {
            VORN_TRY(Tensor joined, concat_barrier_buffer(stage.node_id, st.buffer));
            st.buffer.clear();
            VORN_TRY(Value output, stage_forward(stage, Value(std::move(joined)), stage.state));
            pending = std::move(output);
            continue;
        }
        if (!pending) continue;
        VORN_TRY(Value output, stage_forward(stage, *pending, stage.state));
        pending = std::move(output);
    }
    return pending;
}

}  // namespace vorn::runtime
