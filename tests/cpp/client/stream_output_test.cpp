// What a streamed forward returns from its chunk outputs and final output:
// the same value a forward of the whole input gives for a pipeline that
// answers chunk by chunk with rows, and the outputs apart otherwise.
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
        {"one tensor that does not fill its rows as it is", {t({1, 2, 3}, {2})}, t({1, 2, 3}, {2})},
        {"1-D tensors joined", {t({1, 2}, {2}), t({3}, {1})}, t({1, 2, 3}, {3})},
        {"rows of one width joined", {t({1, 2, 3, 4}, {2, 2}), t({5, 6}, {1, 2})}, t({1, 2, 3, 4, 5, 6}, {3, 2})},
        {"rows of one value joined", {t({1, 2}, {2, 1}), t({3}, {1, 1})}, t({1, 2, 3}, {3, 1})},
        {"rows of one value beside an emptied vector", {t({1}, {1, 1}), t({}, {0}), t({2}, {1, 1})},
         t({1, 2}, {2, 1})},
        {"vectors beside emptied rows of one value", {t({1, 2}, {2}), t({}, {0, 1}), t({3}, {1})}, t({1, 2, 3}, {3})},
        {"rows without values joined", {t({}, {1, 0}), t({}, {0, 1}), t({}, {2, 0})}, t({}, {3, 0})},
        // A filter that drops every row of a chunk gives [0, 0] (an empty
        // list), which joins with rows of any width and adds nothing.
        {"first chunk emptied", {t({}, {0, 0}), t({5, 5, 6, 6}, {2, 2}), t({7, 7}, {1, 2})},
         t({5, 5, 6, 6, 7, 7}, {3, 2})},
        {"middle chunk emptied", {t({1, 2}, {2}), t({}, {0, 0}), t({3}, {1})}, t({1, 2, 3}, {3})},
        {"last chunk emptied", {t({1, 2, 3}, {1, 3}), t({}, {0, 3}), t({}, {0, 0})}, t({1, 2, 3}, {1, 3})},
        {"every chunk emptied", {t({}, {0, 0}), t({}, {0, 0}), t({}, {0, 0})}, t({}, {0, 0})},
        {"emptied beside rows without columns", {t({}, {2, 0}), t({}, {0, 0})}, t({}, {2, 0})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const StreamResult result = join_stream_outputs(c.outputs);
        ASSERT_TRUE(std::holds_alternative<Value>(result));
        EXPECT_EQ(value_to_json_text(std::get<Value>(result)), value_to_json_text(c.expected));
    }
}

// What no rule puts together stays apart: each output as its chunk gave it,
// never wrapped in another value's form.
TEST(JoinStreamOutputs, KeepsApartWhatNoRuleJoins) {
    struct Case {
        const char* name;
        std::vector<Value> outputs;
    };
    const std::vector<Case> cases = {
        {"JSON values", {j(R"({"a":1})"), j("2"), j(R"("text")")}},
        {"rows of other widths", {t({1, 2}, {1, 2}), t({3}, {1})}},
        // A forward of the whole input returns a vector or rows of one value,
        // never one made of both.
        {"a vector then rows of one value", {t({1, 2}, {2}), t({30, 40}, {2, 1})}},
        {"rows of one value then a vector", {t({30}, {1, 1}), t({1, 2}, {2})}},
        {"a vector, an emptied chunk, then rows of one value", {t({1}, {1}), t({}, {0, 0}), t({2}, {1, 1})}},
        {"rows without values then rows of one value", {t({}, {1, 0}), t({1}, {1, 1})}},
        {"a tensor and a JSON value", {t({1}, {1}), j("7")}},
        {"JSON then a tensor", {j(R"({"n":3})"), t({1}, {1})}},
        {"a tensor whose values do not fill its rows", {t({1, 2, 3}, {2}), t({4}, {1})}},
        {"bytes and an empty value", {Value::bytes({1, 2}), Value::empty()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const StreamResult result = join_stream_outputs(c.outputs);
        ASSERT_TRUE(std::holds_alternative<std::vector<Value>>(result));
        EXPECT_EQ(std::get<std::vector<Value>>(result), c.outputs);
    }
}

}  // namespace
}  // namespace vorn::client
