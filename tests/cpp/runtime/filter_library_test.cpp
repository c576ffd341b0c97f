#include "vorn/runtime/filter_library.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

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

// A bounded library with every filter counted as 1,000 bytes and a clock moved by hand.
struct Bounded {
    std::chrono::steady_clock::time_point now{};
    FilterLibrary lib;

    explicit Bounded(std::uint64_t max_bytes, std::chrono::seconds max_idle = std::chrono::hours(1)) {
        lib.set_bound(LibraryBound{max_bytes, max_idle, [](Filter&) -> std::uint64_t { return 1000; },
                                   [this] { return now; }});
    }
    void put(const std::string& id) {
        lib.register_filter(id, testing::summer(1));
        lib.set_state(id, testing::tensor({1, 2, 3}));
    }
    bool holds(const std::string& id) const { return lib.get(id) || lib.get_state(id); }
};

// Past its bytes the library drops the least recently used nodes, filter and
// state together; setting, replacing and touching an id count as uses, lookups
// do not.
TEST(FilterLibrary, ABoundedLibraryDropsTheLeastRecentlyUsedPastItsBytes) {
    std::uint64_t one = 0;
    {
        Bounded measure(0);
        measure.put("a");
        one = measure.lib.held_bytes();
    }
    // The filter's 1,000 bytes, its state and the record of both.
    EXPECT_GT(one, 1000U);
    const std::uint64_t bound = 3 * one + one / 2;
    Bounded b(bound);
    for (const char* id : {"a", "b", "c"}) b.put(id);
    EXPECT_EQ(b.lib.held_bytes(), 3 * one);
    EXPECT_TRUE(b.lib.trim().empty());
    b.lib.touch("a");
    (void)b.lib.get("b");  // a lookup is no use
    b.put("d");
    // Nothing goes before trim(): a run reads what it was just given.
    EXPECT_TRUE(b.holds("b"));
    EXPECT_EQ(b.lib.trim(), std::vector<std::string>{"b"});
    EXPECT_LE(b.lib.held_bytes(), bound);
    EXPECT_FALSE(b.holds("b"));
    for (const char* id : {"a", "c", "d"}) EXPECT_TRUE(b.holds(id)) << id;
    // A state set again makes its node the most recent.
    b.lib.set_state("c", testing::tensor({4}));
    b.put("e");
    EXPECT_EQ(b.lib.trim(), std::vector<std::string>{"a"});
    // A node larger than the whole bound is dropped too.
    Bounded tiny(one - 1);
    tiny.put("big");
    EXPECT_EQ(tiny.lib.trim(), std::vector<std::string>{"big"});
    EXPECT_EQ(tiny.lib.held_bytes(), 0U);
}

TEST(FilterLibrary, ABoundedLibraryDropsNodesIdleForLongerThanItsIdleTime) {
    Bounded b(std::uint64_t{1} << 30, std::chrono::seconds(60));
    b.put("old");
    b.put("used");
    b.now += std::chrono::seconds(40);
    b.lib.touch("used");
    b.put("new");
    b.now += std::chrono::seconds(30);
    EXPECT_EQ(b.lib.trim(), std::vector<std::string>{"old"});
    EXPECT_TRUE(b.holds("used"));
    EXPECT_TRUE(b.holds("new"));
}

// Thousands of fits of distinct nodes: after each trim the library holds at
// most its bound, and the latest nodes are still there.
TEST(FilterLibrary, TwoThousandDistinctNodesStayWithinTheBound) {
    constexpr std::uint64_t kBound = 64 * 1024;
    Bounded b(kBound);
    std::uint64_t most = 0;
    for (int i = 0; i < 2000; ++i) {
        b.put("node-" + std::to_string(i));
        b.lib.trim();
        most = std::max(most, b.lib.held_bytes());
    }
    EXPECT_LE(most, kBound);
    EXPECT_TRUE(b.holds("node-1999"));
    EXPECT_FALSE(b.holds("node-0"));
}

TEST(FilterLibrary, AnUnboundedLibraryKeepsEverything) {
    FilterLibrary lib;
    lib.register_filter("a", testing::summer(1));
    lib.touch("a");
    EXPECT_TRUE(lib.trim().empty());
    EXPECT_NE(lib.get("a"), nullptr);
    EXPECT_EQ(lib.held_bytes(), 0U);
}

}  // namespace
}  // namespace vorn
