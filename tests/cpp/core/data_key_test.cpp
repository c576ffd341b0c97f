#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "vorn/core/data_key.hpp"
#include "vorn/core/value_json.hpp"

namespace vorn {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Finite values keep the key every other writer of the value text computes:
// the hash of the compact text, checked here against texts written by hand.
TEST(DataKeyTest, FiniteValuesHashTheirCompactJsonText) {
    struct Case {
        Value value;
        const char* text;
    };
    const Case cases[] = {
        {Value::tensor({1.0, 2.5, -0.0}, {3}), R"({"type":"Tensor","data":{"values":[1.0,2.5,-0.0],"shape":[3]}})"},
        {Value::tensor({}, {}), R"({"type":"Tensor","data":{"values":[],"shape":[]}})"},
        {Value::json(wire::JsonObject{{"b", 1}, {"a", wire::JsonArray{wire::Json(0.5), wire::Json(nullptr)}}}),
         R"({"type":"Json","data":{"a":[0.5,null],"b":1}})"},
        {Value::bytes({0, 255}), R"({"type":"Bytes","data":[0,255]})"},
        {Value::empty(), R"({"type":"Empty"})"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(has_non_finite(c.value)) << c.text;
        EXPECT_EQ(value_to_json_text(c.value), c.text);
        EXPECT_EQ(data_key(c.value), CacheKey::hash_data(c.text)) << c.text;
    }
}

// Large tensors are hashed without their text being built: the key must still
// be that of the whole text, whatever the number widths and wherever the
// pieces of the text happen to be cut.
TEST(DataKeyTest, LargeTensorsKeepTheKeyOfTheirWholeText) {
    std::vector<double> mixed;
    for (int i = 0; i < 40000; ++i) {
        const double widths[] = {0.1 * i, -1e300 / (i + 1), 5e-324 * i, static_cast<double>(i), -0.0, 1e16 + i};
        mixed.push_back(widths[i % 6]);
    }
    const Value cases[] = {
        Value::tensor(mixed, {40000}),
        Value::tensor(mixed, {200, 200}),
        Value::tensor(std::vector<double>(30000, 0.5), {10, 3000}),
        Value::tensor({}, {0, 0}),
        Value::tensor({7}, {1, 1, 1}),
    };
    for (const auto& v : cases) {
        EXPECT_EQ(data_key(v), CacheKey::hash_data(value_to_json_text(v))) << v.as_tensor().values.size();
    }
}

TEST(DataKeyTest, KeyStreamEqualsKeyFromWholeParts) {
    const std::string long_part(100000, 'x');
    CacheKeyStream stream;
    stream.begin_part(long_part.size());
    for (std::size_t at = 0; at < long_part.size(); at += 777) stream.feed(std::string_view(long_part).substr(at, 777));
    stream.begin_part(0);
    stream.begin_part(3);
    stream.feed("abc");
    EXPECT_EQ(stream.finish(), CacheKey::from_parts({long_part, "", "abc"}));
}

// The value text writes NaN and both infinities as null; keyed by that text
// alone, a state fitted on one input would be served for another.
TEST(DataKeyTest, NonFiniteNumbersGetDistinctKeys) {
    const std::vector<Value> tensors = {
        Value::tensor({kNaN}, {1}),
        Value::tensor({kInf}, {1}),
        Value::tensor({-kInf}, {1}),
        Value::tensor({kNaN, 1.0}, {2}),
        Value::tensor({1.0, kNaN}, {2}),
        Value::tensor({kNaN}, {1, 1}),
    };
    const std::vector<Value> docs = {
        Value::json(wire::JsonArray{wire::Json(kNaN)}),
        Value::json(wire::JsonArray{wire::Json(kInf)}),
        Value::json(wire::JsonArray{wire::Json(-kInf)}),
        Value::json(wire::JsonArray{wire::Json(nullptr)}),
        Value::json(wire::JsonArray{wire::Json("NaN")}),
        Value::json(wire::JsonObject{{"x", wire::JsonObject{{"y", wire::Json(kNaN)}}}}),
        Value::json(wire::JsonObject{{"x", wire::JsonObject{{"y", wire::Json(nullptr)}}}}),
    };
    std::vector<CacheKey> keys;
    for (const auto& vs : {tensors, docs})
        for (const auto& v : vs) keys.push_back(data_key(v));
    for (std::size_t i = 0; i < keys.size(); ++i)
        for (std::size_t j = i + 1; j < keys.size(); ++j) EXPECT_NE(keys[i], keys[j]) << i << " vs " << j;

    // Nor do they meet the key of their own null-spelled text.
    for (const auto& v : tensors) {
        EXPECT_TRUE(has_non_finite(v));
        EXPECT_NE(data_key(v), CacheKey::hash_data(value_to_json_text(v)));
    }
    EXPECT_NE(data_key(docs[0]), CacheKey::hash_data(R"({"type":"Json","data":[null]})"));
    EXPECT_EQ(data_key(docs[3]), CacheKey::hash_data(R"({"type":"Json","data":[null]})"));
}

TEST(DataKeyTest, NonFiniteKeysAreStable) {
    EXPECT_EQ(data_key(Value::tensor({kNaN, -kInf}, {2})), data_key(Value::tensor({kNaN, -kInf}, {2})));
    // A NaN's sign and payload bits are not part of the value's meaning.
    EXPECT_EQ(data_key(Value::tensor({kNaN}, {1})), data_key(Value::tensor({-kNaN}, {1})));
}

}  // namespace
}  // namespace vorn
