/*
 * Checks conversion between numpy arrays and Value tensors in both directions, on Python
 * expressions evaluated in the embedded interpreter. An array goes through to_value directly and
 * again as its tolist() form, and both must give the same tensor.
 */
#include "vorn/python/convert.hpp"

#include <gtest/gtest.h>

#include "python/embedded_python.hpp"

namespace vorn::python {
namespace {

using test::eval;

// A numpy array converts to the tensor its list form converts to, whatever
// its layout or element type; rows without columns are rows all the same.
TEST(NumpyConversion, ArraysConvertAsTheirListsDo) {
    struct Case {
        const char* array;
        Value expected;
    };
    // An array with no rows becomes {0, 0}: its list is just [], so the 3 of (0, 3) is lost. The
    // transpose and the [::2] slice are not contiguous in memory, so copying the buffer straight
    // through would give wrong values.
    const Case cases[] = {
        {"numpy.zeros((3, 0))", Value::tensor({}, {3, 0})},
        {"numpy.zeros((3, 0), dtype=numpy.int32)", Value::tensor({}, {3, 0})},
        {"numpy.zeros((0, 3))", Value::tensor({}, {0, 0})},
        {"numpy.zeros(0)", Value::tensor({}, {0, 0})},
        {"numpy.arange(6.0).reshape(2, 3)", Value::tensor({0, 1, 2, 3, 4, 5}, {2, 3})},
        {"numpy.arange(6.0).reshape(3, 2).T", Value::tensor({0, 2, 4, 1, 3, 5}, {2, 3})},
        {"numpy.arange(3, dtype=numpy.int16)", Value::tensor({0, 1, 2}, {3})},
        {"numpy.arange(6.0)[::2]", Value::tensor({0, 2, 4}, {3})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.array);
        py::object array = eval(c.array);
        PyResult<Value> from_array = to_value(array);
        ASSERT_TRUE(from_array);
        EXPECT_EQ(*from_array, c.expected);
        PyResult<Value> from_lists = to_value(array.attr("tolist")());
        ASSERT_TRUE(from_lists);
        EXPECT_EQ(*from_lists, c.expected);
    }
}

TEST(NumpyConversion, RowsWithoutColumnsComeBackAsEmptyRows) {
    // The three rows have to come from the shape, as there are no values to count.
    PyResult<py::object> rows = from_value(Value::tensor({}, {3, 0}));
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->equal(eval("[[], [], []]")));
}

}  // namespace
}  // namespace vorn::python
