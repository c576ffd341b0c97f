// RandomSampler and BayesianSampler: per-(seed, trial, position) draws, trial
// counts, and the Bayesian sampler's equality with the random one.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "vorn/runtime/bayesian_sampler.hpp"
#include "vorn/runtime/random_sampler.hpp"

namespace vorn::runtime {
namespace {

using wire::Json;
using wire::JsonObject;

// One dimension for each kind of draw: linear, integer, categorical, log and reverse log. Draws
// depend on position, so reordering these lines changes the values a seed gives.
SearchSpace mixed_space() {
    SearchSpace space;
    space.add(SearchDimension::float_range("lr", 0, 10));
    space.add(SearchDimension::int_range("units", 1, 6));
    space.add(SearchDimension::categorical("act", {"relu", "tanh", "gelu"}));
    space.add(SearchDimension::float_range("decay", 1e-4, 1e-1, Scale::Log));
    space.add(SearchDimension::float_range("mom", 1, 100, Scale::ReverseLog));
    return space;
}

// These are fixed reference values for seed 42, compared exactly. A change to the generator, to
// the way seed, trial and position are mixed, or to the scaling shows up here. For x the draw is
// just multiplied by 10, so trial 0 has u = 0.34329192209867343.
TEST(RandomSamplerTest, ReproducesTheSeed42CheckValues) {
    SearchSpace space;
    space.add(SearchDimension::float_range("x", 0, 10));
    space.add(SearchDimension::int_range("k", 1, 6));
    RandomSampler random(5, 42);
    auto t0 = random.sample(space, 0);
    ASSERT_TRUE(t0.has_value() && t0->has_value());
    EXPECT_EQ(**t0, (JsonObject{{"x", Json(3.4329192209867343)}, {"k", Json(6)}}));
    auto t1 = random.sample(space, 1);
    ASSERT_TRUE(t1.has_value() && t1->has_value());
    // u = 0.504674095177402 and 0.09920948685171582
    EXPECT_EQ(**t1, (JsonObject{{"x", Json(5.04674095177402)}, {"k", Json(1)}}));
}

// Trials are numbered from zero, so with a count of 10 the last is 9. The index alone decides:
// trials 0 to 8 are never asked for, yet 9 is answered.
TEST(RandomSamplerTest, AnswersItsCountAndStopsThere) {
    RandomSampler random(10, 42);
    EXPECT_EQ(random.n_trials(), std::optional<std::uint64_t>(10));
    const SearchSpace space = mixed_space();
    EXPECT_TRUE(random.sample(space, 9)->has_value());
    EXPECT_FALSE(random.sample(space, 10)->has_value());
    EXPECT_FALSE(random.sample(space, 1000)->has_value());
}

// Two samplers built with the same count and seed must agree trial by trial, so no hidden
// generator state may set them apart.
TEST(RandomSamplerTest, DrawsDependOnlyOnSeedTrialAndPosition) {
    const SearchSpace space = mixed_space();
    RandomSampler a(8, 7);
    RandomSampler b(8, 7);
    // Asking in another order gives the same answers.
    for (std::uint64_t t : {5, 0, 7, 3}) {
        auto x = b.sample(space, t);
        auto y = a.sample(space, t);
        ASSERT_TRUE(x.has_value() && y.has_value());
        // This compares the optionals as a whole, so both the presence of a trial and its full map
        // must match.
        EXPECT_EQ(*x, *y);
    }
    // Only the seed differs here, and at least one of the five values must change with it.
    RandomSampler other(8, 8);
    EXPECT_NE(*other.sample(space, 0), *a.sample(space, 0));
}

// An empty map is still a trial. Trial 1 is the last of 2 and must not be mistaken for the end,
// which is an empty optional.
TEST(RandomSamplerTest, EmptySpaceGivesEmptyMaps) {
    RandomSampler random(2, 42);
    auto got = random.sample(SearchSpace{}, 1);
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_TRUE((*got)->empty());
}

// Each draw is written under its name in order, so the second "p" replaces the first. GridSampler
// does the opposite and keeps the earlier one.
TEST(RandomSamplerTest, SameNameKeepsTheLaterDimensionsValue) {
    SearchSpace space;
    space.add(SearchDimension::categorical("p", {"early"}));
    space.add(SearchDimension::categorical("p", {"late"}));
    RandomSampler random(1, 42);
    EXPECT_EQ(**random.sample(space, 0), (JsonObject{{"p", Json("late")}}));
}

// The value equals the seed 42 check value for trial 0, position 0. Wrapping a dimension therefore
// does not shift its position or use up a draw.
TEST(RandomSamplerTest, ConditionalDrawsItsInnerDimensionUnderItsOwnName) {
    SearchSpace space;
    space.add(SearchDimension::Conditional("outer", "parent", {}, SearchDimension::float_range("x", 0, 10)));
    RandomSampler random(1, 42);
    EXPECT_EQ(**random.sample(space, 0), (JsonObject{{"outer", Json(3.4329192209867343)}}));
}

// With nothing to choose from, the draw fails and the message names the dimension, so the caller
// can tell it from the end of the trials.
TEST(RandomSamplerTest, EmptyCategoricalIsASamplerError) {
    SearchSpace space;
    space.add(SearchDimension::categorical("opt", {}));
    RandomSampler random(3, 42);
    auto got = random.sample(space, 0);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "categorical dimension `opt` has no choices");
}

// A startup count of 0 and a missing seed stand for "use the default": 2 and 42 here. Values that
// are given, such as 7 and 5, are kept as they are.
TEST(BayesianSamplerTest, ConstructorAppliesItsDefaults) {
    BayesianSampler defaults(10, 0, std::nullopt);
    EXPECT_EQ(defaults.n_startup(), 2U);
    EXPECT_EQ(defaults.seed(), 42U);
    EXPECT_EQ(defaults.gamma(), 0.25);
    EXPECT_TRUE(defaults.history().empty());
    EXPECT_EQ(defaults.n_trials(), std::optional<std::uint64_t>(10));

    BayesianSampler given(10, 7, 5);
    EXPECT_EQ(given.n_startup(), 7U);
    EXPECT_EQ(given.seed(), 5U);
}

// Equality is checked over a space without conditionals, since the two samplers differ on those.
// The loop runs to 13 so that trials 12 and 13, past the count, are compared as well.
TEST(BayesianSamplerTest, YieldsTheRandomSamplersParameters) {
    const SearchSpace space = mixed_space();
    for (std::uint64_t seed : {std::uint64_t{42}, std::uint64_t{1}, ~std::uint64_t{0}}) {
        BayesianSampler bayes(12, 3, seed);
        RandomSampler random(12, seed);
        for (std::uint64_t t = 0; t <= 13; ++t) {
            auto b = bayes.sample(space, t);
            auto r = random.sample(space, t);
            ASSERT_TRUE(b.has_value() && r.has_value());
            EXPECT_EQ(*b, *r) << "seed " << seed << " trial " << t;
            EXPECT_EQ(b->has_value(), t < 12);
        }
    }
    // A missing seed falls back to 42, so the random sampler's check value for x must come out
    // again.
    BayesianSampler bayes(1, 0, std::nullopt);
    SearchSpace first;
    first.add(SearchDimension::float_range("x", 0, 10));
    EXPECT_EQ(**bayes.sample(first, 0), (JsonObject{{"x", Json(3.4329192209867343)}}));
}

// A draw of 0 is the lowest possible, and must map exactly to the low bound or to the first
// choice.
TEST(BayesianSamplerTest, SampleUniformAtZeroGivesTheLowEnd) {
    EXPECT_EQ(*BayesianSampler::sample_uniform(SearchDimension::float_range("x", 3, 9), 0.0), Json(3.0));
    EXPECT_EQ(*BayesianSampler::sample_uniform(SearchDimension::int_range("k", -4, 9), 0.0), Json(-4));
    EXPECT_EQ(*BayesianSampler::sample_uniform(SearchDimension::categorical("c", {"first", "second"}), 0.0),
              Json("first"));
}

// Each larger u must give a larger value, starting from low = 1 at u = 0.
TEST(BayesianSamplerTest, ReverseLogCrowdsTowardHigh) {
    const auto dim = SearchDimension::float_range("m", 1, 100, Scale::ReverseLog);
    double previous = 0.0;
    for (double u : {0.0, 0.1, 0.34329192209867343, 0.6, 0.9}) {
        const double v = BayesianSampler::sample_uniform(dim, u)->as_float();
        EXPECT_GT(v, previous);
        previous = v;
    }
    // The value is 101 - 100^(1 - u), where a linear scale would give about 35. The comparison is
    // exact, so even reordering the floating-point steps may break it.
    EXPECT_EQ(BayesianSampler::sample_uniform(dim, 0.34329192209867343)->as_float(), 80.4213843526919);
}

// The key is present with a null value. RandomSampler draws 3.4329192209867343 for the same space
// and seed, so the two are not interchangeable once a conditional is involved.
TEST(BayesianSamplerTest, ConditionalDrawsNull) {
    SearchSpace space;
    space.add(SearchDimension::Conditional("outer", "parent", {}, SearchDimension::float_range("x", 0, 10)));
    BayesianSampler bayes(1, 2, 42);
    EXPECT_EQ(**bayes.sample(space, 0), (JsonObject{{"outer", Json(nullptr)}}));
}

TEST(BayesianSamplerTest, EmptyCategoricalIsASamplerError) {
    SearchSpace space;
    space.add(SearchDimension::categorical("opt", {}));
    BayesianSampler bayes(3, 2, 42);
    auto got = bayes.sample(space, 0);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "categorical dimension `opt` has no choices");
}

}  // namespace
}  // namespace vorn::runtime
