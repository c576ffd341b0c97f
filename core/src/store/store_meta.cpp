#include "vorn/core/store/store_meta.hpp"

#include <algorithm>

namespace vorn {

StoreMeta StoreMeta::from_value(const Value& value) {
    switch (value.kind()) {
        case Value::Kind::Tensor: {
            const auto& shape = value.as_tensor().shape;
            if (shape.empty()) return {"tensor", 0, {}};
            return {"tensor", shape[0], std::vector<std::uint64_t>(shape.begin() + 1, shape.end())};
        }
        case Value::Kind::Json: return {"json", 1, {}};
        case Value::Kind::Bytes: return {"bytes", value.as_bytes().size(), {}};
        case Value::Kind::Empty: break;
    }
    return {"empty", 0, {}};
}

namespace store {

namespace {

// offset + count in decimal, exact even past 64 bits: schoolbook addition of
// the two decimal texts.
std::string exact_sum_text(std::uint64_t a, std::uint64_t b) {
    const std::string x = std::to_string(a);
    const std::string y = std::to_string(b);
    std::string digits;
    int carry = 0;
    for (std::size_t i = 0; i < x.size() || i < y.size() || carry; ++i) {
        int d = carry;
        if (i < x.size()) d += x[x.size() - 1 - i] - '0';
        if (i < y.size()) d += y[y.size() - 1 - i] - '0';
        digits.insert(digits.begin(), static_cast<char>('0' + d % 10));
        carry = d / 10;
    }
    return digits;
}

}  // namespace

Result<Value> slice_tensor_rows(const Value& value, std::uint64_t offset, std::uint64_t count) {
    if (!value.is_tensor()) return std::unexpected(VornError::data_store("get_rows only works on Tensor values"));
    const Tensor& t = value.as_tensor();
    if (t.shape.empty()) return std::unexpected(VornError::data_store("cannot slice scalar tensor"));

    // A row of a zero-sized shape still counts as one slot, so an empty value
    // list holds no row at all (only 0..0 is in range). A zero anywhere makes
    // the product 0, even after a partial product overflowed, so it is looked
    // for first.
    std::uint64_t row_size = 1;
    bool row_overflow = false;
    const bool empty_rows = std::find(t.shape.begin() + 1, t.shape.end(), 0) != t.shape.end();
    if (!empty_rows) {
        for (std::size_t i = 1; i < t.shape.size(); ++i) {
            if (__builtin_mul_overflow(row_size, t.shape[i], &row_size)) row_overflow = true;
        }
    }

    std::uint64_t end = 0;
    std::uint64_t end_values = 0;
    // A row size past 64 bits exceeds any value list, unless no row is asked for.
    bool overflow = __builtin_add_overflow(offset, count, &end) ||
                    (end != 0 && (row_overflow || __builtin_mul_overflow(end, row_size, &end_values)));
    if (overflow || end_values > t.values.size()) {
        return std::unexpected(VornError::data_store("row range " + std::to_string(offset) + ".." +
                                                     exact_sum_text(offset, count) + " out of bounds (total rows: " +
                                                     std::to_string(t.shape[0]) + ")"));
    }
    const std::uint64_t begin_values = offset * row_size;  // <= end_values, cannot overflow
    Tensor out;
    out.values.assign(t.values.begin() + static_cast<std::ptrdiff_t>(begin_values),
                      t.values.begin() + static_cast<std::ptrdiff_t>(end_values));
    out.shape = t.shape;
    out.shape[0] = count;
    return Value(std::move(out));
}

}  // namespace store

}  // namespace vorn
