// Values: summary text, size measure and deep copies.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <utility>
#include <limits>
#include <string>

#include "vorn/core/value.hpp"
#include "vorn/core/value_json.hpp"
#include "vorn/wire/json_reader.hpp"

namespace vorn {
namespace {

wire::Json parsed(std::string_view text) {
    auto doc = wire::parse_json(text);
    EXPECT_TRUE(doc.has_value()) << text;
    return doc.has_value() ? *doc : wire::Json();
}

struct SummaryCase {
    const char* name;
    Value value;
    std::string text;
    std::uint64_t size;
};

TEST(ValueTest, SummaryTextAndSize) {
    const double inf = std::numeric_limits<double>::infinity();
    const SummaryCase cases[] = {
        {"tensor 2x3", Value::tensor({1, 2, 3, 4, 5, 6}, {2, 3}), "Tensor(shape=[2, 3], len=6)", 6},
        {"empty tensor", Value::tensor({}, {}), "Tensor(shape=[], len=0)", 0},
        // Shape and length are not tied together; nothing complains.
        {"disagreeing shape", Value::tensor({1, 2, 3}, {2, 2}), "Tensor(shape=[2, 2], len=3)", 3},
        {"non-finite tensor counts floats", Value::tensor({NAN, inf}, {2}), "Tensor(shape=[2], len=2)", 2},
        {"object keys sorted", Value::json(parsed(R"({"b":1,"a":2})")), R"(Json({"a":2,"b":1}))", 13},
        // Every UTF-8 byte and every escape character counts.
        {"multi-byte string", Value::json(parsed("\"\xC3\xA9\"")), "Json(\"\xC3\xA9\")", 4},
        {"escaped string", Value::json(parsed(R"("a\nb")")), R"(Json("a\nb"))", 6},
        {"bare number", Value::json(parsed("1")), "Json(1)", 1},
        // Control characters: the five short escapes, any other as \u00 and lower-case hex.
        {"control characters", Value::json(wire::Json(std::string("\b\f\r\t\x01\x1f\"\\/", 9))),
         R"(Json("\b\f\r\t\u0001\u001f\"\\/"))", 27},
        // Floats by the shortest round-trip rule, always with a point or an exponent.
        {"floats", Value::json(wire::JsonArray{wire::Json(1.0), wire::Json(-0.0), wire::Json(1e16), wire::Json(1e15),
                                               wire::Json(0.0001), wire::Json(1e-7), wire::Json(-2.5)}),
         "Json([1.0,-0.0,1e+16,1000000000000000.0,0.0001,1e-7,-2.5])", 52},
        {"numbers keep their kinds", Value::json(parsed("[1,-1,1.5]")), "Json([1,-1,1.5])", 10},
        {"empty object", Value::json(parsed("{}")), "Json({})", 2},
        {"bytes", Value::bytes({1, 2, 3}), "Bytes(len=3)", 3},
        {"no bytes", Value::bytes({}), "Bytes(len=0)", 0},
        {"empty", Value::empty(), "Empty", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.value.fmt(), c.text) << c.name;
        EXPECT_EQ(c.value.size(), c.size) << c.name;
    }
}

TEST(ValueTest, DefaultIsEmptyAndKindsFollowDeclarationOrder) {
    EXPECT_TRUE(Value().is_empty());
    EXPECT_EQ(static_cast<int>(Value::tensor({}, {}).kind()), 0);
    EXPECT_EQ(static_cast<int>(Value::json(wire::Json()).kind()), 1);
    EXPECT_EQ(static_cast<int>(Value::bytes({}).kind()), 2);
    EXPECT_EQ(static_cast<int>(Value::empty().kind()), 3);
    EXPECT_STREQ(value_kind_name(Value::Kind::Tensor), "Tensor");
    EXPECT_STREQ(value_kind_name(Value::Kind::Empty), "Empty");
}

TEST(ValueTest, ClonesShareNoStorage) {
    Value tensor = Value::tensor({1, 2}, {2});
    Value tensor_copy = tensor.clone();
    tensor_copy.as_tensor().values[0] = 9;
    tensor_copy.as_tensor().shape.push_back(1);
    EXPECT_EQ(tensor.fmt(), "Tensor(shape=[2], len=2)");
    EXPECT_EQ(tensor.as_tensor().values[0], 1);

    Value doc = Value::json(parsed(R"({"a":[1,{"b":[2]}]})"));
    Value doc_copy = doc.clone();
    doc_copy.as_json().as_object().find("a")->as_array()[1].as_object().set("b", wire::Json("x"));
    EXPECT_EQ(doc.fmt(), R"(Json({"a":[1,{"b":[2]}]}))");
    EXPECT_EQ(doc_copy.fmt(), R"(Json({"a":[1,{"b":"x"}]}))");

    Value bytes = Value::bytes({1});
    Value bytes_copy = bytes.clone();
    bytes_copy.as_bytes().push_back(2);
    EXPECT_EQ(bytes.size(), 1u);
}

// A value read from its text keeps the text and is written as it; changing
// the value in any way drops the text, so what is written is the value.
TEST(ValueTest, AKeptTextIsWrittenUntilTheValueMayHaveChanged) {
    const std::string text = R"({"type":"Tensor","data":{"values":[1.0,2.0],"shape":[2]}})";
    auto mutations = std::to_array<std::pair<const char*, void (*)(Value&)>>({
        {"values", [](Value& v) { v.as_tensor().values[0] = 9; }},
        {"whole", [](Value& v) { v = Value::tensor({9, 2}, {2}); }},
        {"none-taken", [](Value& v) { (void)v.as_tensor(); }},
    });
    for (const auto& [name, mutate] : mutations) {
        SCOPED_TRACE(name);
        Value v = Value::tensor({1, 2}, {2});
        EXPECT_EQ(v.json_text(), nullptr);
        v.keep_json_text(std::make_shared<const std::string>(text));
        const Value copy = v.clone();
        ASSERT_NE(copy.json_text(), nullptr);
        EXPECT_EQ(value_to_json_text(copy), text);
        // A kept text is how the value is written, not part of what it is.
        EXPECT_EQ(copy, Value::tensor({1, 2}, {2}));
        mutate(v);
        EXPECT_EQ(v.json_text(), nullptr);
        EXPECT_EQ(value_to_json_text(v), value_to_json_text(Value(v.as_tensor())));
        EXPECT_EQ(value_to_json_text(copy), text);
    }
    Value doc = Value::json(parsed("[1]"));
    doc.keep_json_text(std::make_shared<const std::string>(R"({"type":"Json","data":[1]})"));
    doc.as_json().as_array().push_back(wire::Json(2.0));
    EXPECT_EQ(value_to_json_text(doc), R"({"type":"Json","data":[1,2.0]})");
}

}  // namespace
}  // namespace vorn
