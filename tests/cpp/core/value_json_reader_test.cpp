// Reading a Value from JSON: straight from text (with positions) and from a
// parsed tree (no positions). Each case gives the input and either the value
// written back by the text writer or the exact error text.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <string_view>

#include "vorn/core/value_json.hpp"
#include "vorn/wire/content.hpp"
#include "vorn/wire/json_reader.hpp"
#include "vorn/wire/json_writer.hpp"

namespace vorn {
namespace {

// One table row serves successes and failures alike, because both readers' results are reduced to
// a single string before comparison.
struct Case {
    // Both views point at string literals, which live for the whole program, so the tables at
    // namespace scope can hold them without copying.
    std::string_view input;
    std::string_view expected;  // the value's text form, or "ERR " and the error text
};

// Writing a successful value back as text puts it into one fixed form, so inputs that differ in
// key order or spacing can share an expected string. The error message already contains the
// position when the reader supplies one.
std::string outcome(const wire::WireResult<Value>& r) {
    if (!r) return "ERR " + r.error().message();
    return value_to_json_text(*r);
}

std::string read_text(std::string_view text) { return outcome(value_from_json_text(text)); }

// Takes two steps, text to tree and tree to value, so that the second reader can be driven by the
// same inputs as the first.
std::string read_tree(std::string_view text) {
    auto tree = wire::parse_content(text);
    // The separate prefix shows that the text itself failed to parse, so such a failure cannot
    // pass for an error of the value reader.
    if (!tree) return "ERR (tree) " + tree.error().message();
    return outcome(value_from_content(*tree));
}

// Inputs that both readers take, and what they read.
const Case kReadsOnBothRoutes[] = {
    {R"({"type":"Empty"})", R"({"type":"Empty"})"},
    {R"({"type":"Empty","data":null})", R"({"type":"Empty"})"},
    {R"({"data":null,"type":"Empty"})", R"({"type":"Empty"})"},
    {R"(["Empty",null])", R"({"type":"Empty"})"},
    {R"({"type":"Empty","x":[1,{"y":2}]})", R"({"type":"Empty"})"},
    {R"({"type":"Json","data":null})", R"({"type":"Json","data":null})"},
    {R"({"data":{"shape":[2],"values":[1,2]},"type":"Tensor"})",
     R"({"type":"Tensor","data":{"values":[1.0,2.0],"shape":[2]}})"},
    {R"({"x":1,"type":"Bytes","y":[{}],"data":[0,255],"z":null})", R"({"type":"Bytes","data":[0,255]})"},
    {R"({"type":"Tensor","data":{"values":[1,2,3],"shape":[2]}})",
     R"({"type":"Tensor","data":{"values":[1.0,2.0,3.0],"shape":[2]}})"},
    {R"({"type":"Tensor","data":{"shape":[],"extra":{"a":[1]},"values":[1.5,-0.0,0.1,1e16]}})",
     R"({"type":"Tensor","data":{"values":[1.5,-0.0,0.1,1e+16],"shape":[]}})"},
    {R"({"type":"Tensor","data":{"values":[],"shape":[0,18446744073709551615]}})",
     R"({"type":"Tensor","data":{"values":[],"shape":[0,18446744073709551615]}})"},
    {R"(["Bytes",[7]])", R"({"type":"Bytes","data":[7]})"},
    {R"({"type":{"Json":null},"data":1})", R"({"type":"Json","data":1})"},
    {R"({"data":1,"type":{"Json":null}})", R"({"type":"Json","data":1})"},
    {R"({"type":"Json","data":{"b":1,"a":2,"a":3}})", R"({"type":"Json","data":{"a":3,"b":1}})"},
    {R"({"data":{"b":1,"a":2,"a":3},"type":"Json"})", R"({"type":"Json","data":{"a":3,"b":1}})"},
    {" \n\t{ \"type\" : \"Bytes\" ,\r\n \"data\" : [ 1 , 2 ] } \n", R"({"type":"Bytes","data":[1,2]})"},
    {R"({"type":"Json","data":[18446744073709551615,-9223372036854775808,18446744073709551616,-9223372036854775809]})",
     R"({"type":"Json","data":[18446744073709551615,-9223372036854775808,1.8446744073709552e+19,-9.223372036854776e+18]})"},
    {R"({"type":"Json","data":[1.0,0,0.5e1,"\u00e9\ud83d\ude00\/\"\u001f"]})",
     R"({"type":"Json","data":[1.0,0,5.0,"é😀/\"\u001f"]})"},
    {R"({"type":"Json","data":{"b":{"type":"Empty"},"a":{"data":{"shape":[1],"values":[1.0]},"type":"Tensor"}}})",
     R"({"type":"Json","data":{"a":{"data":{"shape":[1],"values":[1.0]},"type":"Tensor"},"b":{"type":"Empty"}}})"},
    // A tensor value written as null (it was NaN or infinite) reads back as NaN.
    {R"({"type":"Tensor","data":{"values":[1.0,null],"shape":[2]}})",
     R"({"type":"Tensor","data":{"values":[1.0,null],"shape":[2]}})"},
    {R"({"data":{"values":[null],"shape":[1]},"type":"Tensor"})",
     R"({"type":"Tensor","data":{"values":[null],"shape":[1]}})"},
};

// The expected text has type before data and values before shape, whatever order the input used.
// Unknown keys are skipped. Json objects come back with sorted keys and the last of a repeated
// key, so b:1, a:2, a:3 becomes a:3, b:1, while objects inside Json that look like tagged values
// stay plain Json.
TEST(ValueJsonReader, ReadsEveryFormOnBothRoutes) {
    for (const auto& c : kReadsOnBothRoutes) {
        // Comparing text also catches what comparing numbers would miss, such as the sign of -0.0
        // or an integer turned into a double. In Json, 18446744073709551615 stays an integer
        // because it is the largest 64-bit one, and the next number up becomes
        // 1.8446744073709552e+19; tensor values are always doubles, so 1 is written as 1.0.
        EXPECT_EQ(read_text(c.input), c.expected) << c.input;
        EXPECT_EQ(read_tree(c.input), c.expected) << c.input;
    }
}

// The writer prints NaN as null, so the round trip in the table cannot show what was stored in
// between. This looks at the stored number itself and checks that the value after the null keeps
// its place.
TEST(ValueJsonReader, NullTensorValueReadsAsNan) {
    auto v = value_from_json_text(R"({"type":"Tensor","data":{"values":[null,2],"shape":[2]}})");
    ASSERT_TRUE(v) << v.error().message();
    ASSERT_TRUE(v->is_tensor());
    EXPECT_TRUE(std::isnan(v->as_tensor().values[0]));
    EXPECT_EQ(v->as_tensor().values[1], 2.0);
}

// The text reader's errors, with the position it had reached.
const Case kTextErrors[] = {
    {R"({})", "ERR missing field `type` at line 1 column 2"},
    {R"({"data":1})", "ERR missing field `type` at line 1 column 10"},
    {R"([])", "ERR invalid length 0, expected adjacently tagged enum Value at line 1 column 2"},
    {R"(["Empty"])", "ERR invalid length 1, expected adjacently tagged enum Value at line 1 column 9"},
    {R"("Json")", "ERR invalid type: string \"Json\", expected adjacently tagged enum Value at line 1 column 6"},
    {R"(null)", "ERR invalid type: null, expected adjacently tagged enum Value at line 1 column 4"},
    {R"({"type":"Json"})", "ERR missing field `data` at line 1 column 15"},
    {R"({"type":"Tensor","type":"Tensor","data":{"values":[],"shape":[0]}})",
     "ERR duplicate field `type` at line 1 column 23"},
    {R"({"data":1,"data":2,"type":"Json"})", "ERR duplicate field `data` at line 1 column 16"},
    {R"({"type":"Json","data":1,"data":2})", "ERR duplicate field `data` at line 1 column 30"},
    {R"({"type":"Json","data":1,"x":2,"type":"Json"})", "ERR duplicate field `type` at line 1 column 36"},
    {R"({"type":"Tensor","data":{"values":[],"values":[],"shape":[0]}})",
     "ERR duplicate field `values` at line 1 column 45"},
    {R"({"type":"tensor","data":{}})",
     "ERR unknown variant `tensor`, expected one of `Tensor`, `Json`, `Bytes`, `Empty` at line 1 column 16"},
    {R"(["Jsonx",1])",
     "ERR unknown variant `Jsonx`, expected one of `Tensor`, `Json`, `Bytes`, `Empty` at line 1 column 8"},
    {R"({"type":"Tensor","data":[[1.0],[1]]})",
     "ERR invalid type: sequence, expected struct variant Value::Tensor at line 1 column 24"},
    {R"({"type":"Tensor","data":{}})", "ERR missing field `values` at line 1 column 26"},
    {R"({"type":"Tensor","data":{"values":[]}})", "ERR missing field `shape` at line 1 column 37"},
    {R"({"type":"Tensor","data":{"values":[1],"shape":[-1]}})",
     "ERR invalid value: integer `-1`, expected usize at line 1 column 49"},
    {R"({"type":"Tensor","data":{"values":[1],"shape":[2.0]}})",
     "ERR invalid type: floating point `2.0`, expected usize at line 1 column 50"},
    {R"({"type":"Tensor","data":{"values":["1"],"shape":[1]}})",
     "ERR invalid type: string \"1\", expected f64 at line 1 column 38"},
    {R"({"type":"Tensor","data":{"values":{},"shape":[1]}})",
     "ERR invalid type: map, expected a sequence at line 1 column 34"},
    {R"({"type":"Bytes","data":[256]})", "ERR invalid value: integer `256`, expected u8 at line 1 column 27"},
    {R"({"type":"Bytes","data":[-1]})", "ERR invalid value: integer `-1`, expected u8 at line 1 column 26"},
    {R"({"type":"Bytes","data":[1.5]})", "ERR invalid type: floating point `1.5`, expected u8 at line 1 column 27"},
    {R"({"type":"Bytes","data":"AAE="})", "ERR invalid type: string \"AAE=\", expected a sequence at line 1 column 29"},
    {R"({"type":"Empty","data":{}})",
     "ERR invalid type: map, expected unit variant Value::Empty at line 1 column 23"},
    {R"({"type":"Empty","data":0})",
     "ERR invalid type: integer `0`, expected unit variant Value::Empty at line 1 column 24"},
    {R"([2,[7]])", "ERR invalid type: integer `2`, expected variant identifier at line 1 column 2"},
    {R"(["Bytes",[7],1])", "ERR trailing characters at line 1 column 14"},
    {R"(["Bytes",[7],])", "ERR trailing comma at line 1 column 14"},
    {R"({"type":1,"data":1})", "ERR expected value at line 1 column 9"},
    {R"({"type":["Json"],"data":1})", "ERR expected value at line 1 column 9"},
    {R"({"type":{"Json":1},"data":1})", "ERR invalid type: integer `1`, expected unit at line 1 column 17"},
    {R"({"type":"Json","data":1e400})", "ERR number out of range at line 1 column 27"},
    {R"({"type":"Empty"} x)", "ERR trailing characters at line 1 column 18"},
    {R"({"type":"Empty")", "ERR EOF while parsing an object at line 1 column 15"},
    {"{\"type\":\"Json\",\n\"data\":[1,}", "ERR expected value at line 2 column 11"},
};

TEST(ValueJsonReader, TextReaderErrorsCarryTheirPosition) {
    // Each input has one expected error, so the order of checks matters too: a Tensor with empty
    // data reports the missing values field, not the shape.
    for (const auto& c : kTextErrors) EXPECT_EQ(read_text(c.input), c.expected) << c.input;
}

// The buffered reader: the same rules, no position, and a few forms of its own.
const Case kTreeCases[] = {
    {R"([2,[7]])", R"({"type":"Bytes","data":[7]})"},
    {R"([3])", "ERR invalid length 1, expected adjacently tagged enum Value"},
    {R"([4,null])", "ERR invalid value: integer `4`, expected variant index 0 <= i < 4"},
    {R"([true,1])", "ERR invalid type: boolean `true`, expected variant identifier"},
    {R"(["Bytes",[7],1])", "ERR invalid length 3, expected 2 elements in sequence"},
    {R"({"type":{"Json":{}},"data":1})", R"({"type":"Json","data":1})"},
    {R"({"type":5,"data":1})", "ERR invalid type: integer `5`, expected string or map"},
    {R"({"type":{},"data":1})", "ERR invalid value: map, expected map with a single key"},
    {R"({"type":{"Json":null,"Bytes":null},"data":1})", "ERR invalid value: map, expected map with a single key"},
    {R"({"type":{"Json":[]},"data":1})", "ERR invalid type: sequence, expected unit"},
    {R"({"type":"Json"})", "ERR missing field `data`"},
    {R"({"type":"Json","type":"Json","data":1})", "ERR duplicate field `type`"},
    {R"({"type":"Tensor","data":[[1.0],[1]]})", "ERR invalid type: sequence, expected struct variant Value::Tensor"},
    {R"({"data":{"values":[1],"shape":[-1]},"type":"Tensor"})", "ERR invalid value: integer `-1`, expected usize"},
    {R"({"type":"Tensor","data":{"values":[1],"shape":[2.0]}})",
     "ERR invalid type: floating point `2.0`, expected usize"},
    {R"({"type":"Tensor","data":{"values":[1],"values":[1],"shape":[1]}})", "ERR duplicate field `values`"},
    {R"({"type":"Bytes","data":[256]})", "ERR invalid value: integer `256`, expected u8"},
    {R"({"type":"Empty","data":{}})", "ERR invalid type: map, expected unit variant Value::Empty"},
    {R"({"type":"tensor","data":{}})", "ERR unknown variant `tensor`, expected one of `Tensor`, `Json`, `Bytes`, `Empty`"},
    {R"("Empty")", "ERR invalid type: string \"Empty\", expected adjacently tagged enum Value"},
    {R"({})", "ERR missing field `type`"},
};

// A number can name the variant by its index here, in the order Tensor, Json, Bytes, Empty:
// [2,[7]] reads as Bytes, though the text reader rejects it. Index 4 is past the end. A tag
// written as a map may hold an empty map as well as null, but it must have exactly one key. Even
// Empty needs its second element in the array form, so [3] fails on length.
TEST(ValueJsonReader, BufferedReaderHasItsOwnFormsAndNoPosition) {
    // Repeated type and values fields are reported by the value reader, not by the parser, so the
    // parsed tree has to keep duplicate keys instead of collapsing them.
    for (const auto& c : kTreeCases) EXPECT_EQ(read_tree(c.input), c.expected) << c.input;
}

// The value's own object counts as the first of the 127 levels a text may nest.
TEST(ValueJsonReader, NestsAtMost127Levels) {
    // Builds a Json value whose data is the given number of arrays, each inside the last. The
    // surrounding object adds one more level.
    auto nested = [](int arrays) {
        return R"({"type":"Json","data":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
    };
    // 126 arrays and the object make 127 levels, the deepest accepted. The text is already in the
    // writer's form, so it must come back unchanged.
    EXPECT_EQ(read_text(nested(126)), nested(126));
    // One more array makes 128 levels, which must end in an error and not in ever deeper
    // recursion.
    std::string too_deep = read_text(nested(127));
    // Only the start of the message is compared, which leaves the exact column open.
    EXPECT_EQ(too_deep.rfind("ERR recursion limit exceeded at line 1 column ", 0), 0u) << too_deep;
    // Content held before its tag nests the same way.
    std::string held = R"({"data":)" + std::string(127, '[') + std::string(127, ']') + R"(,"type":"Json"})";
    // With data ahead of type, the reader cannot yet know what the content is and has to hold it,
    // so this takes a different path from the inputs above and needs its own check of the limit.
    EXPECT_EQ(read_text(held).rfind("ERR recursion limit exceeded", 0), 0u);
}

// Whatever either writer produces must read back as an equal value. A change to the format on one
// side only, reader or writer, shows up here.
TEST(ValueJsonReader, ReadsWhatTheWritersWrite) {
    wire::JsonObject doc{{"k", wire::JsonArray{wire::Json(1.5), wire::Json(-3), wire::Json("x\n")}}};
    // The values sit at edges: 5e-324 is the smallest positive double and is lost if too few
    // digits are written or tiny numbers are flushed to zero. The bytes include both sides of the
    // signed limit, 127 and 128, and the last tensor has neither values nor dimensions. NaN is
    // absent because plain equality would fail on it.
    const Value values[] = {
        Value::tensor({1.0, -2.5, 1e-7, 5e-324}, {2, 2}),
        Value::json(doc),
        Value::bytes({0, 1, 127, 128, 255}),
        Value::empty(),
        Value::tensor({}, {}),
    };
    for (const auto& v : values) {
        // First route: the value is written directly to text, without building a document.
        auto from_text = value_from_json_text(value_to_json_text(v));
        ASSERT_TRUE(from_text) << from_text.error().message();
        EXPECT_EQ(*from_text, v);
        // Second route: the value becomes a Json document first, which the general writer then
        // prints. The reader takes type and data in either order, so this check does not depend on
        // how the document orders its keys.
        auto doc_text = wire::to_text(value_to_json_document(v));
        auto from_doc = value_from_json_text(doc_text);
        ASSERT_TRUE(from_doc) << doc_text << ": " << from_doc.error().message();
        EXPECT_EQ(*from_doc, v);
    }
}

}  // namespace
}  // namespace vorn
