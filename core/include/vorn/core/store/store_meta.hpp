// StoreMeta: the row summary of a stored value (kind, number of rows, shape
// of one row), read before a value is fetched in chunks of rows; and
// `store::slice_tensor_rows`, which cuts such a chunk out of a tensor.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vorn/core/error.hpp"
#include "vorn/core/value.hpp"

namespace vorn {

struct StoreMeta {
    std::string kind;  // "tensor", "json", "bytes" or "empty"
    std::uint64_t n_rows = 0;
    std::vector<std::uint64_t> row_shape;

    // A tensor: its first dimension and the rest of its shape (0 rows for a
    // scalar shape); a JSON value: one row; bytes: one row per byte; empty: none.
    static StoreMeta from_value(const Value& value);

    friend bool operator==(const StoreMeta&, const StoreMeta&) = default;
};

namespace store {

// Rows offset .. offset+count-1 of a tensor, as a new tensor whose first
// dimension is `count`. The bound is the stored values, not shape[0].
Result<Value> slice_tensor_rows(const Value& value, std::uint64_t offset, std::uint64_t count);

}  // namespace store

}  // namespace vorn
