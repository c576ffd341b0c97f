// The building blocks every sampler shares: SplitMix64 words, unit draws,
// point spacing and the uniform draw of one dimension. Expected floats were
// computed independently (Python, plain IEEE double arithmetic) and are
// compared bit for bit.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "vorn/runtime/sampler.hpp"
#include "vorn/runtime/splitmix.hpp"

namespace vorn::runtime {
namespace {

using wire::Json;

// Comparing the bit patterns is stricter than ==: it tells 0.0 from -0.0 and allows no rounding
// difference.
std::uint64_t bits(double d) { return std::bit_cast<std::uint64_t>(d); }

#define EXPECT_SAME_BITS(actual, expected) EXPECT_EQ(bits(actual), bits(expected)) << (actual) << " vs " << (expected)

TEST(SplitMixTest, FirstWordsOfSeed42MatchThePublishedGenerator) {
    SplitMix64 outer{42};
    const std::uint64_t s = outer.next();
    EXPECT_EQ(s, 0xbdd732262feb6e95ULL);
    // The first word of one generator seeds the second. The inner word divided by 2^64 is about
    // 0.3433, which is the unit draw listed below for seed 42, trial 0, position 0.
    SplitMix64 inner{s};
    EXPECT_EQ(inner.next(), 0x57e1faba65107204ULL);
}

TEST(SplitMixTest, UnitDrawsForSeedTrialAndPosition) {
    struct Case {
        std::uint64_t seed, trial, position;
        double u;
    };
    const Case cases[] = {
        {42, 0, 0, 0.34329192209867343}, {42, 0, 1, 0.8437555350907389}, {42, 0, 2, 0.6095516085054311},
        {42, 1, 0, 0.504674095177402},   {42, 1, 1, 0.09920948685171582}, {42, 2, 2, 0.5701507702628039},
        {7, 3, 2, 0.15633805685672408},
        // The seed word wraps modulo 2^64.
        {std::numeric_limits<std::uint64_t>::max(), std::uint64_t{1} << 63, 5, 0.756106995855456},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.seed << "/" << c.trial << "/" << c.position);
        const double u = unit_draw(seed_word(c.seed, c.trial, c.position));
        EXPECT_SAME_BITS(u, c.u);
        // The half-open range matters to callers that scale u to an index: a draw of exactly 1
        // over three choices would point past the last.
        EXPECT_GE(u, 0.0);
        EXPECT_LT(u, 1.0);
    }
}

// The midpoint is arithmetic even on the log scales: (2 + 8) / 2 = 5, not the geometric 4.
TEST(LinspaceTest, SingleOrNoPointGivesTheMidpointOnAnyScale) {
    EXPECT_EQ(sampler::linspace(2, 8, 1, Scale::Linear), std::vector<double>{5.0});
    EXPECT_EQ(sampler::linspace(2, 8, 0, Scale::Log), std::vector<double>{5.0});
    EXPECT_EQ(sampler::linspace(2, 8, 0, Scale::ReverseLog), std::vector<double>{5.0});
}

TEST(LinspaceTest, SpacesPointsOnEachScale) {
    struct Case {
        double low, high;
        std::uint64_t n;
        Scale scale;
        std::vector<double> expected;
    };
    // Log points are evenly spaced in the logarithm, so 1 to 100 passes through 10. Rounding is
    // kept as it falls, and the last point may lie just above high. ReverseLog gives the same
    // points in descending order.
    const Case cases[] = {
        {0, 1, 3, Scale::Linear, {0.0, 0.5, 1.0}},
        {1, 100, 3, Scale::Log, {1.0, 10.000000000000002, 100.00000000000004}},
        {1, 100, 3, Scale::ReverseLog, {100.00000000000004, 10.000000000000002, 1.0}},
        // Bounds at or below the floor count as 1e-12.
        {0, 1, 3, Scale::Log, {1.000000000000001e-12, 1.0000000000000004e-06, 1.0}},
        {-5, 1, 3, Scale::Log, {1.000000000000001e-12, 1.0000000000000004e-06, 1.0}},
        {std::nan(""), 1, 3, Scale::Log, {1.000000000000001e-12, 1.0000000000000004e-06, 1.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.low << ".." << c.high << " scale " << scale_name(c.scale));
        const auto got = sampler::linspace(c.low, c.high, c.n, c.scale);
        // Stops here on a size mismatch, since the loop below indexes both vectors by the same i.
        ASSERT_EQ(got.size(), c.expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_SAME_BITS(got[i], c.expected[i]);
    }
}

TEST(UniformDrawTest, DrawsEachDimensionForm) {
    const double u = 0.34329192209867343;
    struct Case {
        SearchDimension dim;
        double u;
        Json expected;
    };
    // Integers take low plus the whole part of u x (high - low + 1): for -5 to 5, 0.3433 x 11 =
    // 3.78 gives -5 + 3 = -2. Choices are indexed likewise, 0.3433 x 3 = 1.03 giving the second.
    // ReverseLog mirrors a log draw, 1 + 100 - 100^(1 - u), so u = 0 lands a rounding error below
    // 1.
    const Case cases[] = {
        {SearchDimension::float_range("x", 0, 10), u, Json(3.4329192209867343)},
        {SearchDimension::float_range("x", 0, 10), 0.0, Json(0.0)},
        {SearchDimension::float_range("x", 1, 100, Scale::ReverseLog), u, Json(80.4213843526919)},
        {SearchDimension::float_range("x", 1, 100, Scale::ReverseLog), 0.0, Json(0.9999999999999574)},
        {SearchDimension::float_range("x", 1e-4, 1e-1, Scale::Log), 0.15633805685672408,
         Json(0.0002944517708733702)},
        // A non-finite draw is held as null.
        {SearchDimension::float_range("x", 0, std::numeric_limits<double>::infinity()), u, Json(nullptr)},
        {SearchDimension::int_range("k", 1, 6), 0.8437555350907389, Json(6)},
        {SearchDimension::int_range("k", 1, 6), 0.0, Json(1)},
        {SearchDimension::int_range("k", -5, 5), u, Json(-2)},
        {SearchDimension::categorical("c", {"a", "b", "c"}), 0.0, Json("a")},
        {SearchDimension::categorical("c", {"a", "b", "c"}), 0.9999999999999999, Json("c")},
        {SearchDimension::categorical("c", {"a", 2, nullptr}), u, Json(2)},
        // The conditional form draws null here; the samplers unwrap it first.
        {SearchDimension::Conditional("w", "p", {}, SearchDimension::int_range("k", 1, 6)), u, Json(nullptr)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dim.name());
        auto got = sampler::uniform_draw(c.dim, c.u);
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_EQ(*got, c.expected);
        // The bit check applies to float rows only, because as_float has no meaning for the
        // integer, text and null results.
        if (c.expected.is_float()) {
            EXPECT_SAME_BITS(got->as_float(), c.expected.as_float());
        }
    }
}

// A whole result such as 2.0 must not turn into the integer 2, or a float parameter would change
// type depending on the draw.
TEST(UniformDrawTest, FloatValuesStayFloatsEvenWhenWhole) {
    auto got = sampler::uniform_draw(SearchDimension::float_range("x", 2, 2), 0.5);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->is_float());
    EXPECT_EQ(got->as_float(), 2.0);
}

TEST(UniformDrawTest, IntegerDrawNeverExceedsHigh) {
    // The largest double below 1, the worst case for rounding up past high.
    const double top = std::nextafter(1.0, 0.0);
    struct Case {
        std::int64_t low, high;
        double u;
        std::int64_t expected;
    };
    // In the first row the span is 2^53 + 2, where doubles are 2 apart, so the product rounds to
    // 2^53. In the reversed rows the span is 3 - 5 + 1 = -1; u = 0 adds nothing to low, and 5 is
    // cut to 3.
    const Case cases[] = {
        {0, (std::int64_t{1} << 53) + 1, top, std::int64_t{1} << 53},
        {-3, 3, top, 3},
        // A reversed range has a negative span; the draw is held at high.
        {5, 3, 0.0, 3},
        {5, 3, 0.5, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.low << ".." << c.high << " u " << c.u);
        auto got = sampler::uniform_draw(SearchDimension::int_range("k", c.low, c.high), c.u);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, Json(c.expected));
    }
}

TEST(UniformDrawTest, FullIntegerRangeDoesNotOverflow) {
    // The range holds 2^64 values, one more than the largest count 64 bits can express.
    const auto dim = SearchDimension::int_range("k", std::numeric_limits<std::int64_t>::min(),
                                                std::numeric_limits<std::int64_t>::max());
    // The span wraps to 0, so every draw lands on low.
    auto got = sampler::uniform_draw(dim, 0.75);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, Json(std::numeric_limits<std::int64_t>::min()));
}

TEST(UniformDrawTest, EmptyCategoricalIsAnErrorNotAnIndex) {
    // With no choices even index 0 would be out of range, so the draw must fail before picking;
    // the message names the dimension.
    auto got = sampler::uniform_draw(SearchDimension::categorical("opt", {}), 0.5);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "categorical dimension `opt` has no choices");
}

}  // namespace
}  // namespace vorn::runtime
