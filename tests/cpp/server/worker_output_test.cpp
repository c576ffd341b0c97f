// How a plan's output travels: inline below the 10 MiB reference threshold,
// from it on stored in the worker's local store and referenced.
#include <gtest/gtest.h>

#include <fstream>

#include "server_test_support.hpp"
#include "vorn/core/value_json.hpp"

namespace vorn::server {
namespace {

namespace fs = std::filesystem;

// A JSON text value whose JSON form is exactly `bytes` long.
Value text_of_json_length(std::uint64_t bytes) {
    const std::uint64_t overhead = value_to_json_text(Value::json(wire::Json(std::string()))).size();
    Value v = Value::json(wire::Json(std::string(bytes - overhead, 'a')));
    EXPECT_EQ(value_to_json_text(v).size(), bytes);
    return v;
}

class WorkerOutputTest : public ::testing::Test {
protected:
    testing::TempRoot root;
    Worker worker{"w1", Capabilities{}, root.path()};
};

TEST_F(WorkerOutputTest, InlineBelowTheThresholdReferencedFromIt) {
    struct Case {
        std::uint64_t bytes;
        bool referenced;
    };
    for (const Case c : {Case{10'485'759, false}, Case{10'485'760, true}, Case{10'485'761, true}, Case{40, false}}) {
        SCOPED_TRACE(c.bytes);
        Value v = text_of_json_length(c.bytes);
        OutputDelivery d = *worker.wrap_output(v.clone());
        if (!c.referenced) {
            EXPECT_EQ(d, OutputDelivery::inline_value(v));
            continue;
        }
        const auto* ref = std::get_if<OutputDelivery::Reference>(&d.v);
        ASSERT_NE(ref, nullptr);
        // What "/download" will serve is the value itself, named by its text's hash.
        auto back = worker.local_store()->get(ref->data_ref);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, v);
        // The file is the text that was measured, and "/download" sends it as it is.
        std::ifstream file(worker.local_store()->path_for(CacheKey::hash_data(value_to_json_text(v))), std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), value_to_json_text(v));
    }
}

TEST_F(WorkerOutputTest, StoreThatCannotWriteLeavesTheOutputInline) {
    const fs::path dir = worker.local_store()->base_dir();
    fs::remove_all(dir);
    std::ofstream(dir) << "not a directory";
    Value v = text_of_json_length(10'485'760);
    EXPECT_EQ(*worker.wrap_output(v.clone()), OutputDelivery::inline_value(v));
}

TEST_F(WorkerOutputTest, LargePlanOutputIsReferencedInThePlanResult) {
    Value big = text_of_json_length(10'485'760);
    worker.library().register_filter(
        "big", std::make_shared<testing::StageFilter>(StreamMode::independent(),
                                                      [&](const Value&, const Value&) -> Result<Value> { return big; }));
    PlanResult r = worker.execute_plan(testing::chain_plan({"big"}));
    ASSERT_TRUE(r.is_success()) << r.debug();
    const auto* ref = std::get_if<OutputDelivery::Reference>(&r.as_success()->output.v);
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(*worker.local_store()->get(ref->data_ref), big);
}

}  // namespace
}  // namespace vorn::server
