// GridSampler: value lists per dimension and the mixed-radix enumeration of
// their combinations, last dimension fastest.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "vorn/runtime/grid_sampler.hpp"

namespace vorn::runtime {
namespace {

using wire::Json;
using wire::JsonObject;

// Each element is built from a std::int64_t, so the expected lists hold JSON integers, the same
// kind values_of gives for an integer range.
std::vector<Json> ints(std::initializer_list<std::int64_t> xs) {
    std::vector<Json> out;
    for (auto x : xs) out.emplace_back(x);
    return out;
}

// Points are spread evenly from low to high, both ends included, then rounded: 0..10 at 4 points
// is 0, 3.33, 6.67, 10 and becomes 0, 3, 7, 10. Where the range holds fewer integers than points
// asked for, each integer appears once, so 1..3 at 10 points gives three values.
TEST(GridSamplerTest, IntegerValueListsRoundToNearestAndCapAtTheRangeSize) {
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::int64_t low, high;
        std::uint64_t points;
        std::vector<Json> expected;
    };
    // In the last row high is kMax - 1 but the expected end is kMax. The double nearest to either
    // number is 2^63, so the two cannot be told apart once the value has been a double.
    const Case cases[] = {
        {0, 10, 4, ints({0, 3, 7, 10})},
        {1, 3, 10, ints({1, 2, 3})},
        {0, 5, 3, ints({0, 3, 5})},
        {-5, 0, 3, ints({-5, -3, 0})},  // -2.5 rounds away from zero
        {0, 1, 5, ints({0, 1})},
        // Equal neighbours are kept.
        {0, 3, 3, ints({0, 2, 3})},
        // A reversed range counts as larger than any point count.
        {5, 3, 3, ints({5, 4, 3})},
        // The full 64-bit range holds 2^64 values: as many points as asked, not one.
        {kMin, kMax, 3, ints({kMin, 0, kMax})},
        {kMin, kMax, 2, ints({kMin, kMax})},
        {kMin, kMax - 1, 2, ints({kMin, kMax})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.low << ".." << c.high << " at " << c.points);
        EXPECT_EQ(GridSampler::values_of(SearchDimension::int_range("k", c.low, c.high), c.points), c.expected);
    }
}

// The values 0, 1 and 2 are whole in both lists, so only the JSON type tells an integer dimension
// from a float one.
TEST(GridSamplerTest, IntegerValuesAreJsonIntegersAndFloatsStayFloats) {
    const auto iv = GridSampler::values_of(SearchDimension::int_range("k", 0, 2), 3);
    for (const Json& v : iv) EXPECT_TRUE(v.is_integer());
    const auto fv = GridSampler::values_of(SearchDimension::float_range("x", 0, 2), 3);
    ASSERT_EQ(fv.size(), 3U);
    for (const Json& v : fv) EXPECT_TRUE(v.is_float());
    EXPECT_EQ(fv[1].as_float(), 1.0);
}

// With 3 values of x and 2 of c, trial t takes x at index t / 2 and c at index t % 2. Trial 3 is
// therefore x[1] = 0.5 with c[1] = "b".
TEST(GridSamplerTest, EnumeratesLastDimensionFastest) {
    SearchSpace space;
    space.add(SearchDimension::float_range("x", 0, 1));
    space.add(SearchDimension::categorical("c", {"a", "b"}));
    GridSampler grid(3);
    // The count is unknown until a first sample call supplies the space from which the lists are
    // built.
    EXPECT_EQ(grid.n_trials(), std::nullopt);

    struct Case {
        std::uint64_t trial;
        double x;
        const char* c;
    };
    const Case cases[] = {{0, 0.0, "a"}, {1, 0.0, "b"}, {2, 0.5, "a"}, {3, 0.5, "b"}, {4, 1.0, "a"}, {5, 1.0, "b"}};
    for (const Case& c : cases) {
        auto got = grid.sample(space, c.trial);
        // The outer check rules out an error, the inner one the end of the grid. Both must pass
        // before the double dereference below.
        ASSERT_TRUE(got.has_value());
        ASSERT_TRUE(got->has_value()) << "trial " << c.trial;
        EXPECT_EQ(**got, (JsonObject{{"x", Json(c.x)}, {"c", Json(c.c)}})) << "trial " << c.trial;
    }
    EXPECT_EQ(grid.n_trials(), std::optional<std::uint64_t>(6));
    // Trials count from zero, so 6 is the first index past 3 * 2 combinations. Running out is an
    // empty optional, not an error.
    auto past = grid.sample(space, 6);
    ASSERT_TRUE(past.has_value());
    EXPECT_FALSE(past->has_value());
}

TEST(GridSamplerTest, KeepsTheListsOfTheFirstSpaceItSaw) {
    SearchSpace first;
    first.add(SearchDimension::int_range("k", 1, 2));
    SearchSpace other;
    other.add(SearchDimension::categorical("z", {"q"}));
    GridSampler grid(5);
    // This call fixes the lists: k gets 1 and 2, although 5 points were asked for.
    ASSERT_TRUE(grid.sample(first, 0).has_value());
    // The second space has a single combination, so trial 1 would be past its end. The answer k =
    // 2 can only come from the first space.
    auto got = grid.sample(other, 1);
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ(**got, (JsonObject{{"k", Json(2)}}));
}

TEST(GridSamplerTest, EmptySpaceYieldsOneEmptyTrial) {
    GridSampler grid(4);
    SearchSpace space;
    auto first = grid.sample(space, 0);
    ASSERT_TRUE(first.has_value() && first->has_value());
    EXPECT_TRUE((*first)->empty());
    // The product over no dimensions is 1, so the one trial is the empty map and trial 1 is
    // already past the end.
    EXPECT_EQ(grid.n_trials(), std::optional<std::uint64_t>(1));
    EXPECT_FALSE(grid.sample(space, 1)->has_value());
}

// One empty list makes the product 3 * 0 = 0, so trial 0 is already past the end. RandomSampler
// reports an error for such a dimension instead.
TEST(GridSamplerTest, CategoricalWithoutChoicesYieldsNoTrial) {
    SearchSpace space;
    space.add(SearchDimension::float_range("x", 0, 1));
    space.add(SearchDimension::categorical("c", {}));
    GridSampler grid(3);
    auto got = grid.sample(space, 0);
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->has_value());
    EXPECT_EQ(grid.n_trials(), std::optional<std::uint64_t>(0));
}

TEST(GridSamplerTest, RefusesAGridWhoseSizeOverflows) {
    SearchSpace space;
    // 2^64 combinations: one more than the largest count.
    for (int i = 0; i < 64; ++i) space.add(SearchDimension::categorical("c" + std::to_string(i), {0, 1}));
    GridSampler grid(3);
    auto got = grid.sample(space, 0);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), kGridTooLarge);
    // A refused grid leaves the count unset, as it was before the call.
    EXPECT_EQ(grid.n_trials(), std::nullopt);
}

// Both dimensions still count towards the grid, giving 1 * 2 = 2 trials, but the maps are equal
// because the second "p" never replaces the first. RandomSampler keeps the later value.
TEST(GridSamplerTest, SameNameKeepsTheEarlierDimensionsValue) {
    SearchSpace space;
    space.add(SearchDimension::categorical("p", {"early"}));
    space.add(SearchDimension::categorical("p", {"late1", "late2"}));
    GridSampler grid(2);
    for (std::uint64_t t = 0; t < 2; ++t) {
        auto got = grid.sample(space, t);
        ASSERT_TRUE(got.has_value() && got->has_value());
        EXPECT_EQ(**got, (JsonObject{{"p", Json("early")}}));
    }
}

// Nested conditionals are unwrapped down to the integer range, whose values 4 and 5 appear under
// the outermost name. No dimension called "parent" is in the space, and a value is given all the
// same.
TEST(GridSamplerTest, ConditionalUsesItsInnerValuesUnderItsOwnName) {
    SearchSpace space;
    space.add(SearchDimension::Conditional(
        "outer", "parent", {}, SearchDimension::Conditional("mid", "p", {}, SearchDimension::int_range("k", 4, 5))));
    GridSampler grid(10);
    auto got = grid.sample(space, 1);
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ(**got, (JsonObject{{"outer", Json(5)}}));
    EXPECT_EQ(grid.n_trials(), std::optional<std::uint64_t>(2));
}

}  // namespace
}  // namespace vorn::runtime
