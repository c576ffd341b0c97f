// Outputs spilled to the context's data store: only a context with both a
// store and a threshold spills; a large output becomes a reference by the key
// of (run id, node id) and its successor reads it back; a store that refuses
// the value leaves it in memory.
#include "vorn/runtime/spill.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "runtime_test_filters.hpp"
#include "vorn/runtime/executor.hpp"
#include "vorn/runtime/memory_cache.hpp"
#include "vorn/store/local_data_store.hpp"

namespace vorn {
namespace {

using testing::tensor;
using P = ExecutionPlan;

class SpillTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("vorn-spill-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        store_ = std::make_shared<LocalDataStore>(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path dir_;
    std::shared_ptr<LocalDataStore> store_;
};

TEST_F(SpillTest, LargeOutputGoesToTheStoreAndIsReadBackByItsSuccessor) {
    FilterLibrary lib;
    MemoryCache cache;
    lib.register_filter("big", testing::constant(tensor({1, 2, 3, 4})));  // 4 values: 32 bytes
    lib.register_filter("small", testing::add(1));
    lib.register_filter("next", testing::echo());
    Context ctx(EventBus::make(), "run_s");
    ctx.data_store = store_;
    ctx.spill_threshold = 32;
    ctx.graph_info.set("small", {"big"});
    ctx.graph_info.set("next", {"big"});
    ASSERT_TRUE(executor::execute(P::sequence({P::execute("big"), P::execute("next")}), ctx, lib, cache));

    const CacheKey key = CacheKey::from_parts({"run_s", "big"});
    const VirtualValue* slot = ctx.slot("big");
    ASSERT_NE(slot, nullptr);
    ASSERT_TRUE(slot->is_cached());
    EXPECT_EQ(std::get<VirtualValue::Cached>(slot->v).key, key);
    EXPECT_TRUE(std::filesystem::exists(store_->path_for(key)));
    // The successor's own output is as large, so it was spilled too; read it back.
    auto next = executor::resolve_value(*ctx.slot("next"), ctx.data_store);
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, tensor({1, 2, 3, 4}));
}

TEST_F(SpillTest, OnlyAContextWithStoreAndThresholdSpillsAndOnlyAtTheThreshold) {
    struct Case {
        const char* name;
        bool with_store;
        std::uint64_t threshold;
        bool spilled;
    };
    const Case cases[] = {
        {"below threshold", true, 33, false},
        {"at threshold", true, 32, true},
        {"no threshold", true, 0, false},
        {"no store", false, 1, false},
    };
    for (const auto& c : cases) {
        Context ctx(EventBus::make(), "r");
        if (c.with_store) ctx.data_store = store_;
        ctx.spill_threshold = c.threshold;
        VirtualValue slot = make_slot(ctx, "n", tensor({1, 2, 3, 4}));
        EXPECT_EQ(slot.is_cached(), c.spilled) << c.name;
    }
}

TEST_F(SpillTest, StoreThatRefusesKeepsTheOutputInMemory) {
    // A store whose directory is a file: every put fails.
    std::filesystem::create_directories(dir_);
    const auto blocked = dir_ / "file";
    std::ofstream(blocked) << "x";
    Context ctx(EventBus::make(), "r");
    ctx.data_store = std::make_shared<LocalDataStore>(blocked);
    ctx.spill_threshold = 1;
    VirtualValue slot = make_slot(ctx, "n", tensor({1}));
    ASSERT_TRUE(slot.is_materialized());
    EXPECT_EQ(*slot.value(), tensor({1}));
}

TEST_F(SpillTest, SpilledSlotYieldsNothingWithoutAWorkingStore) {
    const CacheKey key = CacheKey::from_parts({"r", "gone"});
    EXPECT_FALSE(read_spilled(key, nullptr));
    EXPECT_FALSE(read_spilled(key, store_));  // never put
}

}  // namespace
}  // namespace vorn
