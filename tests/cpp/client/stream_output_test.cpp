// What a streamed forward returns from its chunk outputs and final output:
// the same value a forward of the whole input gives for a pipeline that
// answers chunk by chunk.
#include <gtest/gtest.h>

#include "vorn/client/stream_output.hpp"
#include "vorn/core/value_json.hpp"

namespace vorn::client {
namespace {

Value t(std::vector<double> values, std::vector<std::uint64_t> shape) {
    return Value::tensor(std::move(values), std::move(shape));
}

Value j(std::string_view text) {
    auto v = value_from_json_text(std::string(R"({"type":"Json","data":)") + std::string(text) + "}");
    EXPECT_TRUE(v) << text;
    return v ? std::move(*v) : Value::empty();
}

TEST(JoinStreamOutputs, PutsChunkOutputsTogether) {
    struct Case {
        const char* name;
        std::vector<Value> outputs;
        Value expected;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, Value::empty()},
        {"one output as it is", {t({1, 2}, {1, 2})}, t({1, 2}, {1, 2})},
        {"one JSON output as it is", {j("[1]")}, j("[1]")},
        {"1-D tensors joined", {t({1, 2}, {2}), t({3}, {1})}, t({1, 2, 3}, {3})},
        {"rows of one width joined", {t({1, 2, 3, 4}, {2, 2}), t({5, 6}, {1, 2})}, t({1, 2, 3, 4, 5, 6}, {3, 2})},
        {"a 1-D tensor has width 1", {t({1}, {1}), t({2, 3}, {2, 1})}, t({1, 2, 3}, {3})},
        {"JSON values as one array of their data", {j(R"({"a":1})"), j("2")}, j(R"([{"a":1},2])")},
        {"rows of other widths as value forms",
         {t({1, 2}, {1, 2}), t({3}, {1})},
         j(R"([{"type":"Tensor","data":{"values":[1.0,2.0],"shape":[1,2]}},)"
           R"({"type":"Tensor","data":{"values":[3.0],"shape":[1]}}])")},
        {"a mix as value forms",
         {t({1}, {1}), j("7")},
         j(R"([{"type":"Tensor","data":{"values":[1.0],"shape":[1]}},{"type":"Json","data":7}])")},
        {"a tensor whose values do not fill its rows is not joined",
         {t({1, 2, 3}, {2}), t({4}, {1})},
         j(R"([{"type":"Tensor","data":{"values":[1.0,2.0,3.0],"shape":[2]}},)"
           R"({"type":"Tensor","data":{"values":[4.0],"shape":[1]}}])")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(value_to_json_text(join_stream_outputs(c.outputs)), value_to_json_text(c.expected));
    }
}

}  // namespace
}  // namespace vorn::client
