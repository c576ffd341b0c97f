/*
 * Checks how a study chooses its best trial, measures its progress and forms its ids, along with
 * the defaults of strategies and objectives and the copying of search dimensions. Small builders
 * turn name and value pairs into trials, which the tests put straight into the study's public
 * trial list. The study's answers follow that list as it stands, so tests change it and then ask
 * again instead of keeping an earlier result. NaN metrics get special attention because ordinary
 * comparisons cannot rank them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "vorn/core/study.hpp"

namespace vorn {
namespace {

// NaN is not equal to itself, so a result expected to be NaN has to be checked with std::isnan and
// not with EXPECT_EQ.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Steps are numbered across the whole list and not per name: acc, loss, loss get steps 0, 1 and 2.
// The order of the pairs is therefore the order of recording.
Trial trial(std::string id, TrialState state, std::vector<std::pair<std::string, double>> metrics) {
    Trial t;
    t.id = std::move(id);
    t.state = std::move(state);
    std::uint64_t step = 0;
    for (auto& [name, value] : metrics) t.metrics.push_back(MetricRecord{name, value, step++, {}});
    return t;
}

Trial done(std::string id, std::vector<std::pair<std::string, double>> metrics) {
    return trial(std::move(id), TrialState::completed(), std::move(metrics));
}

// The search space is left empty and the strategy has a default because choosing a best trial
// depends on the objectives and trials; the progress test passes its own strategy.
Study study_with(std::vector<Objective> objectives, SearchStrategy strategy = SearchStrategy::random(10)) {
    return Study("s", SearchSpace{}, std::move(strategy), std::move(objectives));
}

TEST(TrialTest, BestMetricFoldsValuesUnderTheNameSkippingNaN) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, double>> metrics;
        bool maximize;
        std::optional<double> best;
    };
    const Case cases[] = {
        {"minimize", {{"loss", 3.0}, {"loss", 1.0}}, false, 1.0},
        {"maximize", {{"loss", 3.0}, {"loss", 1.0}}, true, 3.0},
        {"NaN gives way to a number", {{"loss", kNaN}, {"loss", 2.0}}, false, 2.0},
        {"a later NaN is ignored", {{"loss", 2.0}, {"loss", kNaN}}, true, 2.0},
        {"other names are ignored", {{"acc", 0.1}, {"loss", 5.0}, {"Loss", 0.0}}, false, 5.0},
        {"no record under the name", {{"acc", 0.1}}, true, std::nullopt},
        {"no records at all", {}, true, std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = done("t", c.metrics).best_metric("loss", c.maximize);
        EXPECT_EQ(got, c.best) << c.what;
    }
    // Kept out of the table because comparing two NaN values for equality fails. A metric that was
    // only ever NaN still yields a value, which sets it apart from a metric that was never
    // recorded.
    auto all_nan = done("t", {{"loss", kNaN}}).best_metric("loss", false);
    ASSERT_TRUE(all_nan);
    EXPECT_TRUE(std::isnan(*all_nan));
}

// Only the first objective ranks trials: t0 has the lower loss but loses on acc, 0.5 against 0.9.
// t1 and t2 tie at 0.9 and the earlier one stays, even though t2 has no loss record at all.
TEST(StudyTest, BestTrialUsesTheFirstObjectiveAndKeepsTheEarlierOfEquals) {
    Study s = study_with({Objective{"acc", true}, Objective{"loss", false}});
    s.trials = {done("t0", {{"acc", 0.5}, {"loss", 0.1}}),
                done("t1", {{"acc", 0.9}, {"loss", 9.0}}),
                done("t2", {{"acc", 0.9}}),
                done("t3", {{"acc", 0.2}})};
    ASSERT_NE(s.best_trial(), nullptr);
    EXPECT_EQ(s.best_trial()->id, "t1");

    Study m = study_with({Objective::from_direction("loss", "minimize")});
    // The tie rule holds when minimizing too: b and c both reach 1.0, and b comes first.
    m.trials = {done("a", {{"loss", 3.0}}), done("b", {{"loss", 1.0}}), done("c", {{"loss", 1.0}})};
    EXPECT_EQ(m.best_trial()->id, "b");
}

// The pruned and failed trials carry a loss of 0.0, which would beat the later 4.0 if their state
// were ignored. A completed trial without the metric is passed over as well, and when no candidate
// is left the answer is a null pointer.
TEST(StudyTest, OnlyCompletedTrialsWithTheMetricCount) {
    Study s = study_with({Objective{"loss", false}});
    EXPECT_EQ(s.best_trial(), nullptr);
    s.trials = {trial("p", TrialState::pruned("slow", 3), {{"loss", 0.0}}),
                trial("f", TrialState::failed("boom"), {{"loss", 0.0}}),
                done("none", {{"acc", 1.0}})};
    EXPECT_EQ(s.best_trial(), nullptr);
    s.trials.push_back(done("ok", {{"loss", 4.0}}));
    ASSERT_NE(s.best_trial(), nullptr);
    EXPECT_EQ(s.best_trial()->id, "ok");
}

// Without an objective there is no metric to rank by, so even a completed trial gives a null
// pointer.
TEST(StudyTest, NoObjectiveMeansNoBestTrial) {
    Study s = study_with({});
    s.trials = {done("t", {{"loss", 1.0}})};
    EXPECT_EQ(s.best_trial(), nullptr);
}

// A NaN compares false against everything: kept as best it would block every
// later finite trial from being reported, so a number replaces it, and a NaN
// never replaces a number.
TEST(StudyTest, FiniteValueReplacesANaNBestButNotTheReverse) {
    // Both directions are run because a comparison with NaN is false whichever way it is made.
    for (bool maximize : {true, false}) {
        Study s = study_with({Objective{"m", maximize}});
        s.trials = {done("nan", {{"m", kNaN}})};
        ASSERT_NE(s.best_trial(), nullptr);
        EXPECT_EQ(s.best_trial()->id, "nan");
        s.trials.push_back(done("nan2", {{"m", kNaN}}));
        // Two NaN trials count as equals, so the earlier one stays.
        EXPECT_EQ(s.best_trial()->id, "nan");
        s.trials.push_back(done("finite", {{"m", 1.0}}));
        EXPECT_EQ(s.best_trial()->id, "finite") << "maximize=" << maximize;
        s.trials.push_back(done("nan3", {{"m", kNaN}}));
        EXPECT_EQ(s.best_trial()->id, "finite");
        // The new value must beat 1.0 in the direction under test: 2.0 when maximizing, 0.5 when
        // minimizing.
        s.trials.push_back(done("better", {{"m", maximize ? 2.0 : 0.5}}));
        EXPECT_EQ(s.best_trial()->id, "better");
    }
}

// Pruned and failed trials count as finished here, unlike in the choice of the best trial. Three
// finished out of 10, 6 and 4 give 0.3, 0.5 and 0.75, and out of 2 give 1.5 because nothing caps
// the ratio. A planned count of zero yields 0.0 instead of a division by zero.
TEST(StudyTest, ProgressCountsFinishedTrialsAgainstTheTrialCount) {
    std::vector<Trial> three = {done("a", {}), trial("b", TrialState::pruned("r", 1), {}),
                                trial("c", TrialState::failed("e"), {})};
    struct Case {
        const char* what;
        SearchStrategy strategy;
        double progress;
    };
    const Case cases[] = {
        {"random", SearchStrategy::random(10, 7), 0.3},
        {"bayesian", SearchStrategy::bayesian(6), 0.5},
        {"custom counts like random", SearchStrategy{SearchStrategy::Custom{4, {}}}, 0.75},
        {"grid has no trial count", SearchStrategy::grid(10), 0.0},
        {"hyperband has no trial count", SearchStrategy{SearchStrategy::Hyperband{81, 3}}, 0.0},
        {"zero trials", SearchStrategy::random(0), 0.0},
        {"not clamped", SearchStrategy::random(2), 1.5},
    };
    for (const auto& c : cases) {
        Study s = study_with({}, c.strategy);
        s.trials = three;
        EXPECT_DOUBLE_EQ(s.progress(), c.progress) << c.what;
    }
}

TEST(StudyTest, NewStudyHasAClockIdAndNoTrials) {
    Study s("search", SearchSpace{}, SearchStrategy::grid(3), {Objective{"acc", true}});
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test; the six characters of the prefix are then dropped to check for lowercase hex digits.
    EXPECT_EQ(s.id.rfind("study_", 0), 0u);
    EXPECT_EQ(s.id.substr(6).find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(s.name, "search");
    EXPECT_TRUE(s.trials.empty());
    EXPECT_TRUE(s.metadata.empty());
    EXPECT_FALSE(s.parent_study);

    using namespace std::chrono;
    // The id is the time since the epoch in nanoseconds, written in hex: 255 becomes ff. Times
    // before the epoch are held at 0. The same time point gives the same id, so the id is no more
    // unique than the clock reading.
    EXPECT_EQ(study::uuid_v4_at(system_clock::time_point{}), "study_0");
    EXPECT_EQ(study::uuid_v4_at(system_clock::time_point{} - seconds(1)), "study_0");
    EXPECT_EQ(study::uuid_v4_at(system_clock::time_point{duration_cast<system_clock::duration>(nanoseconds(255))}),
              "study_ff");
}

// Four digits is a minimum width and longer numbers are not cut. Ids therefore sort as text in
// index order only up to 9999, since "trial_10000" comes before "trial_9999".
TEST(StudyTest, TrialIdsArePaddedToFourDigits) {
    EXPECT_EQ(Trial::id_for_index(0), "trial_0000");
    EXPECT_EQ(Trial::id_for_index(42), "trial_0042");
    EXPECT_EQ(Trial::id_for_index(12345), "trial_12345");
}

// The count is the larger of 5 and n / 5 in whole numbers: 24 / 5 is 4 and is raised to 5, while
// 30 gives 6. The floor applies even when it exceeds the number of trials, as with 0.
TEST(StrategyTest, BayesianStartUpTrialsAreAFifthWithAFloorOfFive) {
    struct Case {
        std::uint64_t n;
        std::uint64_t initial;
    };
    for (auto c : {Case{0, 5}, Case{24, 5}, Case{25, 5}, Case{30, 6}, Case{100, 20}}) {
        auto s = SearchStrategy::bayesian(c.n, 1);
        EXPECT_EQ(std::get<SearchStrategy::Bayesian>(s.v).n_initial, c.initial) << c.n;
    }
    EXPECT_EQ(Objective::from_direction("x", "minimize").maximize, false);
    // The direction is matched by exact case, so "Minimize" is not recognised and falls back to
    // maximizing.
    EXPECT_EQ(Objective::from_direction("x", "Minimize").maximize, true);
    EXPECT_EQ(Objective::from_direction("x", "maximize").maximize, true);
}

// Adding a dimension neither merges nor rejects a name already present, so a dimension is
// identified by its position and not by its name.
TEST(SearchSpaceTest, KeepsDimensionsInOrderWithRepeatedNames) {
    SearchSpace space;
    space.add(SearchDimension::float_range("lr", 1e-4, 1e-1, Scale::Log));
    space.add(SearchDimension::int_range("depth", 1, 8));
    space.add(SearchDimension::categorical("lr", {wire::Json("a"), wire::Json(2)}));
    ASSERT_EQ(space.dimensions.size(), 3u);
    EXPECT_EQ(space.dimensions[0].name(), "lr");
    EXPECT_TRUE(space.dimensions[1].is_int());
    EXPECT_EQ(space.dimensions[2].name(), "lr");
    EXPECT_TRUE(space.constraints.empty());
}

// innermost() follows the chain of conditionals down to the first plain dimension, here outer to
// mid to depth, while name() stays with the outermost.
TEST(SearchSpaceTest, ConditionalOwnsACopyOfItsInnerDimension) {
    SearchDimension::Conditional inner_cond("mid", "p", {wire::Json("x")}, SearchDimension::int_range("depth", 1, 3));
    SearchDimension outer = SearchDimension::Conditional("outer", "q", {}, SearchDimension(inner_cond));
    SearchDimension copy = outer;
    EXPECT_EQ(copy.name(), "outer");
    EXPECT_EQ(copy.innermost().name(), "depth");
    EXPECT_TRUE(copy.innermost().is_int());
    // The copy is deep: changing it leaves the original alone.
    auto& c = std::get<SearchDimension::Conditional>(copy.v);
    // The replacement is made two levels down, inside mid, so the check covers the nested levels
    // of the copy and not just the outer one.
    std::get<SearchDimension::Conditional>(c.dimension->v).dimension = std::make_unique<SearchDimension>(
        SearchDimension::categorical("other", {}));
    EXPECT_EQ(outer.innermost().name(), "depth");
    EXPECT_EQ(copy.innermost().name(), "other");
}

}  // namespace
}  // namespace vorn
