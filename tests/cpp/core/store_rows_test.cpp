// StoreMeta::from_value and row slicing of stored tensors.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include "vorn/core/store/store_meta.hpp"
#include "vorn/wire/json.hpp"

namespace vorn {
namespace {

// Element i holds the value i, so the contents of a slice show exactly which elements were taken.
// Nothing here makes n agree with the product of shape, and several cases below rely on that to
// build tensors whose shape claims more or fewer elements than are stored.
Value iota_tensor(std::size_t n, std::vector<std::uint64_t> shape) {
    std::vector<double> values(n);
    std::iota(values.begin(), values.end(), 0.0);
    return Value::tensor(std::move(values), std::move(shape));
}

// For a tensor the first dimension becomes the count and the remaining ones the row shape, so {5,
// 3} gives 5 and {3}. A vector {5} and a scalar both have an empty row shape, and the count, 5
// against 0, tells them apart. Json counts as one whatever it contains, while bytes count their
// length.
TEST(StoreMeta, SummarisesEveryKindOfValue) {
    struct Case {
        Value value;
        StoreMeta meta;
    };
    // Filled before the table because its Json case moves the object in; obj must not be read
    // after that.
    wire::JsonObject obj;
    obj.set("rows", wire::JsonArray{1, 2, 3});
    const std::vector<Case> cases = {
        {iota_tensor(15, {5, 3}), {"tensor", 5, {3}}},
        {iota_tensor(5, {5}), {"tensor", 5, {}}},
        {iota_tensor(1, {}), {"tensor", 0, {}}},
        {iota_tensor(24, {2, 3, 4}), {"tensor", 2, {3, 4}}},
        // The shape alone counts, not the values it claims to describe.
        {iota_tensor(0, {7, 2}), {"tensor", 7, {2}}},
        {Value::json(wire::Json(std::move(obj))), {"json", 1, {}}},
        {Value::json(wire::Json(wire::JsonArray{1, 2})), {"json", 1, {}}},
        {Value::bytes(Bytes(10, 0xff)), {"bytes", 10, {}}},
        {Value::empty(), {"empty", 0, {}}},
    };
    for (const auto& c : cases) EXPECT_EQ(StoreMeta::from_value(c.value), c.meta) << c.value.fmt();
}

TEST(SliceTensorRows, CopiesTheSelectedRowsAndSetsTheFirstDimension) {
    const Value t = iota_tensor(12, {4, 3});
    // Rows are three wide, so skipping one row starts at element 3, and two rows end before
    // element 9, which gives 3 to 8.
    auto rows = store::slice_tensor_rows(t, 1, 2);
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ(rows->as_tensor().values, (std::vector<double>{3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(rows->as_tensor().shape, (std::vector<std::uint64_t>{2, 3}));

    // With more than two dimensions a row is everything below the first one: 3 * 4 = 12 elements,
    // so row 1 runs from element 12 to 23 and keeps its inner shape {3, 4}.
    auto three_d = store::slice_tensor_rows(iota_tensor(24, {2, 3, 4}), 1, 1);
    ASSERT_TRUE(three_d);
    EXPECT_EQ(three_d->as_tensor().shape, (std::vector<std::uint64_t>{1, 3, 4}));
    EXPECT_EQ(three_d->as_tensor().values.front(), 12.0);
    EXPECT_EQ(three_d->as_tensor().values.back(), 23.0);
}

// The limit comes from the values actually held, while the error text quotes the first dimension.
// Six values in rows of two hold three rows, so 0..3 succeeds and 0..4 fails although the message
// says 10. An empty range may start right at the end (offset 4 of 4) but not beyond it (offset 5).
TEST(SliceTensorRows, BoundsAreTheStoredValues) {
    struct Case {
        Value value;
        std::uint64_t offset, count;
        std::size_t n_values;  // of the result, when it succeeds
        const char* error;     // nullptr: succeeds
    };
    const std::vector<Case> cases = {
        {iota_tensor(12, {4, 3}), 2, 2, 6, nullptr},
        {iota_tensor(12, {4, 3}), 3, 2, 0, "row range 3..5 out of bounds (total rows: 4)"},
        {iota_tensor(12, {4, 3}), 4, 0, 0, nullptr},
        {iota_tensor(12, {4, 3}), 0, 0, 0, nullptr},
        {iota_tensor(12, {4, 3}), 5, 0, 0, "row range 5..5 out of bounds (total rows: 4)"},
        // A shape that claims more rows than the values hold.
        {iota_tensor(6, {10, 2}), 0, 3, 6, nullptr},
        {iota_tensor(6, {10, 2}), 0, 4, 0, "row range 0..4 out of bounds (total rows: 10)"},
        // Rows without elements count as one slot each against an empty list.
        {iota_tensor(0, {5, 0}), 0, 0, 0, nullptr},
        {iota_tensor(0, {5, 0}), 0, 1, 0, "row range 0..1 out of bounds (total rows: 5)"},
        {iota_tensor(0, {5, 0}), 1, 0, 0, "row range 1..1 out of bounds (total rows: 5)"},
        // Dimensions whose product overflows before a zero still make empty rows.
        {iota_tensor(0, {2, 1ull << 40, 1ull << 40, 0}), 0, 0, 0, nullptr},
        {iota_tensor(0, {2, 1ull << 40, 1ull << 40, 0}), 0, 1, 0, "row range 0..1 out of bounds (total rows: 2)"},
        // A row too large for 64 bits holds more than any stored list.
        {iota_tensor(4, {2, 1ull << 40, 1ull << 40}), 0, 0, 0, nullptr},
        {iota_tensor(4, {2, 1ull << 40, 1ull << 40}), 0, 1, 0, "row range 0..1 out of bounds (total rows: 2)"},
        // An end past 64 bits is out of range, not a wrapped-around small one.
        {iota_tensor(12, {4, 3}), std::numeric_limits<std::uint64_t>::max(), 2, 0,
         "row range 18446744073709551615..18446744073709551617 out of bounds (total rows: 4)"},
        {iota_tensor(12, {4, 3}), 1ull << 62, 1, 0,
         "row range 4611686018427387904..4611686018427387905 out of bounds (total rows: 4)"},
    };
    for (const auto& c : cases) {
        auto r = store::slice_tensor_rows(c.value, c.offset, c.count);
        // A null error marks a case that must succeed; each branch asserts the outcome first,
        // since reading the error or the tensor only makes sense on the matching side.
        if (c.error) {
            ASSERT_FALSE(r) << c.offset << "+" << c.count;
            EXPECT_EQ(r.error().kind(), VornError::Kind::DataStore);
            // message() puts the category prefix before the text, so the table lists just the part
            // that varies.
            EXPECT_EQ(r.error().message(), std::string("data store error: ") + c.error);
        } else {
            ASSERT_TRUE(r) << c.offset << "+" << c.count << ": " << r.error().message();
            EXPECT_EQ(r->as_tensor().values.size(), c.n_values);
            // A slice of no rows is still a tensor, with a first dimension of 0.
            EXPECT_EQ(r->as_tensor().shape[0], c.count);
        }
    }
}

TEST(SliceTensorRows, RefusesWhatIsNotARowOfATensor) {
    struct Case {
        Value value;
        const char* error;
    };
    const std::vector<Case> cases = {
        {Value::json(wire::Json(wire::JsonArray{1})), "get_rows only works on Tensor values"},
        {Value::bytes(Bytes{1, 2}), "get_rows only works on Tensor values"},
        {Value::empty(), "get_rows only works on Tensor values"},
        {iota_tensor(1, {}), "cannot slice scalar tensor"},
    };
    for (const auto& c : cases) {
        // The empty range 0..0 is accepted for a tensor with rows, so a refusal here comes from
        // the kind of value or the missing first dimension, not from the bounds.
        auto r = store::slice_tensor_rows(c.value, 0, 0);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), VornError::Kind::DataStore);
        // text() is the error without the category prefix that message() adds.
        EXPECT_EQ(r.error().text(), c.error);
    }
}

}  // namespace
}  // namespace vorn
