#include "vorn/client/stream_output.hpp"

#include <cstdint>
#include <optional>
#include <utility>

namespace vorn::client {

namespace {

// The number of values in one row: the product of the dimensions after the
// first (1 for a 1-D tensor); nothing for a tensor without a shape.
std::optional<std::uint64_t> row_width(const Tensor& t) {
    if (t.shape.empty()) return std::nullopt;
    std::uint64_t width = 1;
    for (std::size_t i = 1; i < t.shape.size(); ++i) {
        if (t.shape[i] != 0 && width > UINT64_MAX / t.shape[i]) return std::nullopt;
        width *= t.shape[i];
    }
    return width;
}

// A vector's row is one value and a [k, 1] chunk's a row of one value: a
// forward of the whole input returns one or the other, never both, so a
// vector joins only with vectors, whatever the widths say.
bool is_vector(const Tensor& t) { return t.shape.size() == 1; }

std::optional<Value> join_tensors(const std::vector<Value>& outputs) {
    std::optional<std::uint64_t> width;
    // The first chunk with rows: its dimensions after the first are the join's.
    const Tensor* first_with_rows = nullptr;
    std::size_t total = 0;
    std::uint64_t rows = 0;
    for (const Value& v : outputs) {
        if (!v.is_tensor()) return std::nullopt;
        const Tensor& t = v.as_tensor();
        if (t.has_no_rows()) continue;
        const std::optional<std::uint64_t> w = row_width(t);
        if (!w || (width && *w != *width)) return std::nullopt;
        if (first_with_rows && is_vector(*first_with_rows) != is_vector(t)) return std::nullopt;
        // A chunk whose values do not fill its rows cannot be joined by rows.
        const bool filled = *w == 0 ? t.values.empty() : t.values.size() % *w == 0 && t.values.size() / *w == t.shape[0];
        if (!filled) return std::nullopt;
        width = w;
        if (!first_with_rows) first_with_rows = &t;
        rows += t.shape[0];
        total += t.values.size();
    }
    // Every chunk came back empty: what a forward of the whole input gives.
    if (!first_with_rows) return outputs.front().clone();
    std::vector<double> values;
    values.reserve(total);
    for (const Value& v : outputs) {
        const std::vector<double>& part = v.as_tensor().values;
        values.insert(values.end(), part.begin(), part.end());
    }
    std::vector<std::uint64_t> shape = first_with_rows->shape;
    shape[0] = rows;
    return Value::tensor(std::move(values), std::move(shape));
}

}  // namespace

StreamResult join_stream_outputs(std::vector<Value> outputs) {
    if (outputs.empty()) return Value::empty();
    if (outputs.size() == 1) return std::move(outputs.front());
    if (std::optional<Value> joined = join_tensors(outputs)) return std::move(*joined);
    return outputs;
}

}  // namespace vorn::client
