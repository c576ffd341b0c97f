#include "vorn/runtime/filter_library.hpp"

#include <gtest/gtest.h>

#include "runtime_test_filters.hpp"

namespace vorn {
namespace {

using testing::FnFilter;

TEST(FilterLibrary, NewLibraryAnswersNothingForAnyIdIncludingEmpty) {
    FilterLibrary lib;
    for (const char* id : {"a", ""}) {
        EXPECT_EQ(lib.get(id), nullptr);
        EXPECT_EQ(lib.get_state(id), nullptr);
        EXPECT_FALSE(lib.meta(id).has_value());
        EXPECT_FALSE(lib.config_hash(id).has_value());
    }
}

TEST(FilterLibrary, ReplacedFilterLivesOnForItsHolders) {
    FilterLibrary lib;
    auto first = testing::summer(1);
    std::weak_ptr<FnFilter> watch = first;
    lib.register_filter("a", std::move(first));
    FilterPtr held = lib.get("a");
    lib.register_filter("a", std::make_unique<FnFilter>(FilterKind::Opaque, nullptr, nullptr, 2));

    EXPECT_EQ(lib.meta("a")->kind, FilterKind::Opaque);
    EXPECT_EQ(*lib.config_hash("a"), testing::hash_of(2));
    EXPECT_EQ(held->config_hash(), testing::hash_of(1));
    EXPECT_FALSE(watch.expired());
    held.reset();
    EXPECT_TRUE(watch.expired());
}

TEST(FilterLibrary, StatesAreIndependentOfFilters) {
    FilterLibrary lib;
    lib.set_state("s", testing::tensor({1}));
    lib.set_state("s", testing::tensor({2}));
    ASSERT_NE(lib.get_state("s"), nullptr);
    EXPECT_EQ(*lib.get_state("s"), testing::tensor({2}));
    EXPECT_EQ(lib.get("s"), nullptr);
    EXPECT_FALSE(lib.meta("s").has_value());
    EXPECT_FALSE(lib.config_hash("s").has_value());
}

TEST(FilterLibrary, ServesTheCompilerAsItsRegistry) {
    FilterLibrary lib;
    lib.register_filter("t", testing::summer(9));
    const FilterRegistry& reg = lib;
    EXPECT_EQ(reg.meta("t")->kind, FilterKind::Trainable);
    EXPECT_EQ(*reg.config_hash("t"), testing::hash_of(9));
    EXPECT_FALSE(reg.meta("missing").has_value());
}

}  // namespace
}  // namespace vorn
