// StudyRunner: the exact event sequence of a study run, what it records in the
// study, and how it ends on sampler errors, failed trials and stop requests.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "vorn/runtime/grid_sampler.hpp"
#include "vorn/runtime/random_sampler.hpp"
#include "vorn/runtime/study_runner.hpp"

namespace vorn::runtime {
namespace {

using wire::Json;
using wire::JsonObject;

// In the expected lines below, NaN also stands for a study that has no best value yet.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// NaN gets its own branch because the text a stream prints for it, sign included, depends on the
// standard library. Other values use the default six significant digits, enough for the short
// decimals scripted here.
std::string num(double v) {
    if (std::isnan(v)) return "NaN";
    std::ostringstream os;
    os << v;
    return os.str();
}

// One line per event, enough to tell sequences apart.
std::string describe(const Event& e) {
    // The study id is left out of the line because it is not a fixed text; the first test compares
    // it on the events themselves.
    if (e.is<Event::StudyStarted>()) {
        const auto& x = e.as<Event::StudyStarted>();
        return "StudyStarted " + x.name + " total=" + std::to_string(x.total_trials);
    }
    // Parameters are not part of the line, so a test that cares about them has to look in
    // Harness::events.
    if (e.is<Event::TrialStarted>()) return "TrialStarted " + e.as<Event::TrialStarted>().trial_id;
    if (e.is<Event::TrialMetric>()) {
        const auto& x = e.as<Event::TrialMetric>();
        return "TrialMetric " + x.trial_id + " " + x.metric.name + "=" + num(x.metric.value);
    }
    if (e.is<Event::TrialCompleted>()) {
        const auto& x = e.as<Event::TrialCompleted>();
        return "TrialCompleted " + x.trial_id + " metrics=" + std::to_string(x.final_metrics.size());
    }
    if (e.is<Event::TrialPruned>()) {
        const auto& x = e.as<Event::TrialPruned>();
        return "TrialPruned " + x.trial_id + " step=" + std::to_string(x.step) + " " + x.reason;
    }
    if (e.is<Event::TrialFailed>()) {
        const auto& x = e.as<Event::TrialFailed>();
        return "TrialFailed " + x.trial_id + " " + x.error;
    }
    if (e.is<Event::BestUpdated>()) {
        const auto& x = e.as<Event::BestUpdated>();
        return "BestUpdated " + x.trial_id + " " + num(x.value);
    }
    if (e.is<Event::StudyProgress>()) {
        const auto& x = e.as<Event::StudyProgress>();
        return "StudyProgress " + std::to_string(x.completed) + "/" + std::to_string(x.total) + " best=" +
               num(x.best_value);
    }
    if (e.is<Event::StudyCompleted>()) {
        const auto& x = e.as<Event::StudyCompleted>();
        // The quotes make an empty id visible: a study without a best trial gives StudyCompleted
        // '' NaN.
        return "StudyCompleted '" + x.best_trial_id + "' " + num(x.best_value);
    }
    // An event of another type still produces a line, so a stray one breaks an exact sequence
    // comparison instead of vanishing.
    return std::string("other ") + e.type_name();
}

// Step and timestamp stay at their defaults, so two records made here with the same name and value
// are interchangeable in comparisons.
MetricRecord metric(std::string name, double value) { return MetricRecord{std::move(name), value, 0, {}}; }

// Answers trial i with the i-th scripted result.
FnTrialExecutor scripted(std::vector<Result<TrialOutcome>> results) {
    // The results and the position sit behind shared pointers, so copies of the closure continue
    // one script instead of each starting again at the first result.
    auto shared = std::make_shared<std::vector<Result<TrialOutcome>>>(std::move(results));
    auto next = std::make_shared<std::size_t>(0);
    // Results are handed out by call order and the parameters are ignored. at() throws once the
    // script runs out, so a runner that executes more trials than planned cannot pass unnoticed.
    return FnTrialExecutor([shared, next](const TrialParams&) { return (*shared).at((*next)++); });
}

// The metric name matches the default objective of make_study; with another name the trial would
// have no objective value.
TrialOutcome acc(double v) { return TrialOutcome::completed({metric("acc", v)}); }

// Yields the given parameter sets, then none, or an error at `fail_at`.
class ListSampler : public Sampler {
public:
    ListSampler(std::size_t count, std::optional<std::uint64_t> fail_at = std::nullopt, bool announce = true)
        : count_(count), fail_at_(fail_at), announce_(announce) {}
    Result<std::optional<TrialParams>> sample(const SearchSpace&, std::uint64_t t) override {
        // This test comes before the count, so the failure wins if both apply. With a count of 10
        // and fail_at 3, trials 0 to 2 are handed out and the request for trial 3 returns the
        // error.
        if (fail_at_ && t == *fail_at_) return std::unexpected(VornError::other("sampler broke"));
        // An empty optional inside a successful result means there are no more trials, which ends
        // the study normally, unlike the error above.
        if (t >= count_) return std::optional<TrialParams>{};
        return std::optional<TrialParams>(JsonObject{{"i", Json(t)}});
    }
    // The runner announces this as the study's total. It is a forecast and not a limit: a run that
    // breaks off after three trials out of ten still reports 3/10.
    std::optional<std::uint64_t> n_trials() const override {
        return announce_ ? std::optional<std::uint64_t>(count_) : std::nullopt;
    }

private:
    std::size_t count_;
    std::optional<std::uint64_t> fail_at_;
    bool announce_;
};

// Members are initialised in declaration order, and both sub and runner are built from bus, so bus
// must stay first. Subscribing here, before a test can call run, ensures that StudyStarted is
// already received.
struct Harness {
    // Tests read the events only after run returns, so the bus has to hold a whole run at once. A
    // run with more events than this capacity would leave the subscriber lagging and make drain
    // fail.
    EventBusPtr bus = EventBus::make(4096);
    Subscription sub = bus->subscribe();
    StudyRunner runner{bus};

    // Takes whatever is queued, without waiting, and returns one line per event. It also appends
    // the events to the events member, so tests must call it before they look there, and repeated
    // calls accumulate.
    std::vector<std::string> drain() {
        std::vector<std::string> out;
        for (;;) {
            RecvResult r = sub.try_recv();
            if (auto* e = std::get_if<Event>(&r)) {
                out.push_back(describe(*e));
                events.push_back(*e);
                continue;
            }
            // Anything other than an event ends the loop. A lag means events were lost, so it is
            // reported as a failure instead of being taken for an empty queue.
            EXPECT_FALSE(std::holds_alternative<RecvLagged>(r));
            return out;
        }
    }
    std::vector<Event> events;
};

// The flag in an objective says whether to maximise. The default study maximises acc, and tests
// pass an empty list or another flag to change that.
Study make_study(std::vector<Objective> objectives = {{"acc", true}}) {
    SearchSpace space;
    space.add(SearchDimension::float_range("lr", 0, 1));
    // The strategy stored here does not choose the trials; the sampler passed to run does. This is
    // why tests can run three or ten thousand trials on a study declared as random with two.
    return Study("s", std::move(space), SearchStrategy::random(2, 42), std::move(objectives));
}

// Fixes the full order of events. Within a trial, metrics precede completion, and BestUpdated
// precedes StudyProgress, so the progress event already carries the new best.
TEST(StudyRunnerTest, AnnouncesEveryStepOfARandomStudyInOrder) {
    Harness h;
    Study study = make_study();
    RandomSampler sampler(2, 42);
    auto exec = scripted({acc(0.8), acc(0.9)});
    ASSERT_TRUE(h.runner.run(study, sampler, exec).has_value());
    EXPECT_EQ(h.drain(), (std::vector<std::string>{
                             "StudyStarted s total=2",
                             "TrialStarted trial_0000",
                             "TrialMetric trial_0000 acc=0.8",
                             "TrialCompleted trial_0000 metrics=1",
                             "BestUpdated trial_0000 0.8",
                             "StudyProgress 1/2 best=0.8",
                             "TrialStarted trial_0001",
                             "TrialMetric trial_0001 acc=0.9",
                             "TrialCompleted trial_0001 metrics=1",
                             "BestUpdated trial_0001 0.9",
                             "StudyProgress 2/2 best=0.9",
                             "StudyCompleted 'trial_0001' 0.9",
                         }));
    // Every event names the study; the parameters are the sampler's.
    for (const Event& e : h.events) {
        // The lambda is generic, so the requires test is settled separately for each event type,
        // and a type without a study_id member is skipped instead of failing to compile.
        std::visit([&](const auto& x) {
            if constexpr (requires { x.study_id; }) {
                EXPECT_EQ(x.study_id, study.id);
            }
        }, e.v);
    }
    // A second sampler with the same seed must give the same first set, which shows that the
    // runner passes parameters on unchanged. The double dereference unwraps the result and then
    // the optional.
    RandomSampler again(2, 42);
    const TrialParams first = **again.sample(study.search_space, 0);
    // The indices follow from the sequence above: 1 is the first TrialStarted and 4 the first
    // BestUpdated.
    EXPECT_EQ(h.events[1].as<Event::TrialStarted>().params, Json(first));
    EXPECT_EQ(h.events[4].as<Event::BestUpdated>().params, Json(first));
    ASSERT_EQ(study.trials.size(), 2U);
    EXPECT_EQ(study.trials[0].params, first);
    EXPECT_EQ(study.trials[0].state, TrialState::completed());
    // The duration depends on the clock, so only its presence is checked.
    EXPECT_TRUE(study.trials[0].duration_ms.has_value());
    EXPECT_EQ(study.trials[1].metrics, (std::vector<MetricRecord>{metric("acc", 0.9)}));
}

TEST(StudyRunnerTest, BestUpdatedOnlyForStrictImprovements) {
    struct Case {
        const char* name;
        bool maximize;
        std::vector<double> values;
        std::vector<std::string> best_events;
        std::string completed;
    };
    // A tie keeps the earlier trial: 0.8 followed by 0.8 announces trial_0000 once. With
    // minimising, 0.9 then 0.8 announces both. A NaN from the first trial is announced because
    // there is nothing to compare it with, whereas a NaN after 0.5 changes nothing.
    const Case cases[] = {
        {"worse second", true, {0.9, 0.8}, {"BestUpdated trial_0000 0.9"}, "StudyCompleted 'trial_0000' 0.9"},
        {"tie", true, {0.8, 0.8}, {"BestUpdated trial_0000 0.8"}, "StudyCompleted 'trial_0000' 0.8"},
        {"minimize", false, {0.9, 0.8}, {"BestUpdated trial_0000 0.9", "BestUpdated trial_0001 0.8"},
         "StudyCompleted 'trial_0001' 0.8"},
        // A NaN best gives way to the first finite value.
        {"NaN first", true, {kNaN, 0.5}, {"BestUpdated trial_0000 NaN", "BestUpdated trial_0001 0.5"},
         "StudyCompleted 'trial_0001' 0.5"},
        {"NaN later", true, {0.5, kNaN}, {"BestUpdated trial_0000 0.5"}, "StudyCompleted 'trial_0000' 0.5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        Study study = make_study({{"acc", c.maximize}});
        ListSampler sampler(c.values.size());
        std::vector<Result<TrialOutcome>> results;
        for (double v : c.values) results.emplace_back(acc(v));
        auto exec = scripted(std::move(results));
        ASSERT_TRUE(h.runner.run(study, sampler, exec).has_value());
        std::vector<std::string> best;
        // Besides giving the lines, this drain fills h.events, which the check on the last event
        // below relies on.
        for (const auto& line : h.drain()) {
            if (line.starts_with("BestUpdated")) best.push_back(line);
        }
        EXPECT_EQ(best, c.best_events);
        EXPECT_EQ(describe(h.events.back()), c.completed);
        ASSERT_NE(study.best_trial(), nullptr);
        // The first 27 characters are the event name, a space and the quoted ten-character id, so
        // the value is cut off. This checks that the study's own idea of the best trial agrees
        // with the announced one.
        EXPECT_EQ("StudyCompleted '" + study.best_trial()->id + "'", c.completed.substr(0, 27));
    }
}

TEST(StudyRunnerTest, WorseSecondTrialKeepsTheBestValueInProgress) {
    Harness h;
    Study study = make_study();
    ListSampler sampler(2);
    auto exec = scripted({acc(0.9), acc(0.8)});
    ASSERT_TRUE(h.runner.run(study, sampler, exec).has_value());
    std::vector<std::string> progress;
    for (const auto& line : h.drain()) {
        if (line.starts_with("StudyProgress")) progress.push_back(line);
    }
    EXPECT_EQ(progress, (std::vector<std::string>{"StudyProgress 1/2 best=0.9", "StudyProgress 2/2 best=0.9"}));
}

TEST(StudyRunnerTest, SamplerWithoutTrialsStartsAndCompletesOnly) {
    Harness h;
    Study study = make_study();
    ListSampler sampler(0);
    // The script is empty, so a call to the executor would throw; the test thus also shows that no
    // trial is executed.
    auto exec = scripted({});
    ASSERT_TRUE(h.runner.run(study, sampler, exec).has_value());
    EXPECT_EQ(h.drain(), (std::vector<std::string>{"StudyStarted s total=0", "StudyCompleted '' NaN"}));
    EXPECT_TRUE(study.trials.empty());
}

// A sampler that gives no trial count is announced with a total of 0, so zero does not mean that
// nothing will run: three trials follow here.
TEST(StudyRunnerTest, GridStudyAnnouncesNoTotal) {
    Harness h;
    Study study = make_study();
    GridSampler sampler(3);
    auto exec = scripted({acc(0.1), acc(0.2), acc(0.3)});
    ASSERT_TRUE(h.runner.run(study, sampler, exec).has_value());
    const auto lines = h.drain();
    EXPECT_EQ(lines.front(), "StudyStarted s total=0");
    EXPECT_EQ(study.trials.size(), 3U);
    for (const auto& line : lines) {
        if (line.starts_with("StudyProgress")) {
            // The slash and the trailing space pin the total to exactly 0, as in StudyProgress 1/0
            // best=0.1.
            EXPECT_NE(line.find("/0 "), std::string::npos) << line;
        }
    }
}

// Without an objective there is nothing to rank trials by, so even completed trials with metrics
// leave the best value at NaN and the best id empty.
TEST(StudyRunnerTest, StudyWithoutObjectivesHasNoBest) {
    Harness h;
    Study study = make_study({});
    ListSampler sampler(2);
    auto exec = scripted({acc(0.1), acc(0.2)});
    ASSERT_TRUE(h.runner.run(study, sampler, exec).has_value());
    for (const auto& line : h.drain()) {
        EXPECT_FALSE(line.starts_with("BestUpdated")) << line;
        if (line.starts_with("StudyProgress")) {
            EXPECT_TRUE(line.ends_with("best=NaN")) << line;
        }
    }
    EXPECT_EQ(describe(h.events.back()), "StudyCompleted '' NaN");
}

TEST(StudyRunnerTest, MetricsDecideTheTrialValue) {
    struct Case {
        const char* name;
        std::vector<MetricRecord> metrics;
        std::vector<std::string> expected;
    };
    // A metric that is not the objective is still published but gives the trial no value. Without
    // a value there is no BestUpdated at all, which differs from a trial whose only acc is NaN.
    // When acc occurs twice, 0.7 then 0.9 counts as 0.9, and a NaN beside 0.5 is passed over.
    const Case cases[] = {
        {"no metrics", {}, {"TrialStarted trial_0000", "TrialCompleted trial_0000 metrics=0", "StudyProgress 1/1 best=NaN"}},
        {"objective twice", {metric("acc", 0.7), metric("acc", 0.9)},
         {"TrialStarted trial_0000", "TrialMetric trial_0000 acc=0.7", "TrialMetric trial_0000 acc=0.9",
          "TrialCompleted trial_0000 metrics=2", "BestUpdated trial_0000 0.9", "StudyProgress 1/1 best=0.9"}},
        {"NaN skipped", {metric("acc", kNaN), metric("acc", 0.5)},
         {"TrialStarted trial_0000", "TrialMetric trial_0000 acc=NaN", "TrialMetric trial_0000 acc=0.5",
          "TrialCompleted trial_0000 metrics=2", "BestUpdated trial_0000 0.5", "StudyProgress 1/1 best=0.5"}},
        {"other metric only", {metric("loss", 0.1)},
         {"TrialStarted trial_0000", "TrialMetric trial_0000 loss=0.1", "TrialCompleted trial_0000 metrics=1",
          "StudyProgress 1/1 best=NaN"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        Study study = make_study();
        ListSampler sampler(1);
        auto exec = scripted({TrialOutcome::completed(c.metrics)});
        ASSERT_TRUE(h.runner.run(study, sampler, exec).has_value());
        auto lines = h.drain();
        // Guards the iterator arithmetic below: with fewer than two lines, begin() + 1 and end() -
        // 1 would not form a valid range.
        ASSERT_GE(lines.size(), 2U);
        // Drops StudyStarted and StudyCompleted so that each row lists only the events of its
        // single trial.
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end() - 1), c.expected);
    }
}

// An error from the executor is the result of one trial and not of the run: run still succeeds,
// and the failed trial counts towards progress.
TEST(StudyRunnerTest, FailedTrialIsRecordedAndTheStudyGoesOn) {
    Harness h;
    Study study = make_study();
    ListSampler sampler(3);
    auto exec = scripted({acc(0.1), std::unexpected(VornError::execution("n", "boom")), acc(0.3)});
    ASSERT_TRUE(h.runner.run(study, sampler, exec).has_value());
    const auto lines = h.drain();
    // StudyStarted and the five events of the first trial take indices 0 to 5, so the failed trial
    // occupies 6 to 8. It has no TrialMetric and no TrialCompleted.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 6, lines.begin() + 9),
              (std::vector<std::string>{"TrialStarted trial_0001",
                                        "TrialFailed trial_0001 execution error at node `n`: boom",
                                        "StudyProgress 2/3 best=0.1"}));
    ASSERT_EQ(study.trials.size(), 3U);
    const Trial& failed = study.trials[1];
    // The state keeps the same rendered error text that the TrialFailed event carries, including
    // the node prefix.
    EXPECT_EQ(failed.state, TrialState::failed("execution error at node `n`: boom"));
    EXPECT_TRUE(failed.metrics.empty());
    EXPECT_TRUE(failed.duration_ms.has_value());
    EXPECT_EQ(describe(h.events.back()), "StudyCompleted 'trial_0002' 0.3");
}

// Pruning counts as such only when the executor returns it as an outcome. A pruned error is
// handled like any other error and gives a failed trial. Both kinds count towards progress and
// neither supplies a best value.
TEST(StudyRunnerTest, PrunedOutcomeAndPrunedErrorDiffer) {
    Harness h;
    Study study = make_study();
    ListSampler sampler(2);
    auto exec = scripted({TrialOutcome::pruned("plateau", 7), std::unexpected(VornError::pruned(3, "slow"))});
    ASSERT_TRUE(h.runner.run(study, sampler, exec).has_value());
    EXPECT_EQ(h.drain(), (std::vector<std::string>{
                             "StudyStarted s total=2",
                             "TrialStarted trial_0000",
                             "TrialPruned trial_0000 step=7 plateau",
                             "StudyProgress 1/2 best=NaN",
                             "TrialStarted trial_0001",
                             "TrialFailed trial_0001 trial pruned at step 3: slow",
                             "StudyProgress 2/2 best=NaN",
                             "StudyCompleted '' NaN",
                         }));
    EXPECT_EQ(study.trials[0].state, TrialState::pruned("plateau", 7));
    EXPECT_EQ(study.trials[1].state.kind, TrialState::Kind::Failed);
}

// An error from the sampler, unlike one from the executor, ends the run and is returned to the
// caller. Trials finished before it stay in the study, and the last event is a progress report,
// with no StudyCompleted.
TEST(StudyRunnerTest, SamplerErrorEndsTheRunWithoutCompletion) {
    Harness h;
    Study study = make_study();
    ListSampler sampler(10, 3);
    auto exec = scripted({acc(0.1), acc(0.2), acc(0.3)});
    auto status = h.runner.run(study, sampler, exec);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message(), "sampler broke");
    ASSERT_EQ(study.trials.size(), 3U);
    EXPECT_EQ(study.trials.back().id, "trial_0002");
    h.drain();
    EXPECT_EQ(describe(h.events.back()), "StudyProgress 3/10 best=0.3");
}

TEST(StudyRunnerTest, StopRequestEndsTheRunAndDropsTheInterruptedTrial) {
    Harness h;
    Study study = make_study();
    ListSampler sampler(5);
    int calls = 0;
    // The executor takes two callables: one runs a trial, the other reports whether a stop was
    // requested. Both watch the same counter, so the request appears only once the second trial
    // has been executed.
    FnTrialExecutor exec(
        [&](const TrialParams&) -> Result<TrialOutcome> {
            ++calls;
            if (calls == 2) return std::unexpected(VornError::other("KeyboardInterrupt"));
            return acc(0.5);
        },
        [&]() -> std::optional<VornError> {
            // This answer is what separates an interruption from a failure. With the trial's error
            // alone, the runner would record a failed trial and carry on to the third.
            if (calls == 2) return VornError::other("KeyboardInterrupt");
            return std::nullopt;
        });
    auto status = h.runner.run(study, sampler, exec);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message(), "KeyboardInterrupt");
    EXPECT_EQ(calls, 2);
    // Only the finished first trial is kept. The second has been announced with TrialStarted, but
    // it gets neither an entry in the study nor a closing event.
    EXPECT_EQ(study.trials.size(), 1U);
    h.drain();
    EXPECT_EQ(describe(h.events.back()), "TrialStarted trial_0001");
}

// Trial ids restart at trial_0000 in each run while the study keeps its earlier trials, so an id
// does not identify a trial within a study. Progress counts the trials of both runs against the
// total of the current sampler, which is how 3/2 comes about.
TEST(StudyRunnerTest, SecondRunCountsOldTrialsAndComparesTrialsNotIds) {
    Harness h;
    Study study = make_study();
    {
        ListSampler sampler(1);
        auto exec = scripted({acc(0.9)});
        ASSERT_TRUE(h.runner.run(study, sampler, exec).has_value());
    }
    h.drain();
    // Draining empties the subscription but also stores the events, so they are cleared to leave
    // only those of the second run.
    h.events.clear();
    ListSampler sampler(2);
    auto exec = scripted({acc(0.5), acc(0.95)});
    ASSERT_TRUE(h.runner.run(study, sampler, exec).has_value());
    // The new trial_0000 is not the best, although the best from the first run has its id.
    EXPECT_EQ(h.drain(), (std::vector<std::string>{
                             "StudyStarted s total=2",
                             "TrialStarted trial_0000",
                             "TrialMetric trial_0000 acc=0.5",
                             "TrialCompleted trial_0000 metrics=1",
                             "StudyProgress 2/2 best=0.9",
                             "TrialStarted trial_0001",
                             "TrialMetric trial_0001 acc=0.95",
                             "TrialCompleted trial_0001 metrics=1",
                             "BestUpdated trial_0001 0.95",
                             "StudyProgress 3/2 best=0.95",
                             "StudyCompleted 'trial_0001' 0.95",
                         }));
    EXPECT_EQ(study.trials.size(), 3U);
    // Addresses are compared because ids may repeat. The best is the third trial, with 0.95, ahead
    // of the 0.9 kept from the first run.
    EXPECT_EQ(study.best_trial(), &study.trials[2]);
}

// Ids are padded to at least four digits and never cut: index 42 gives trial_0042, and index 10000
// gives trial_10000.
TEST(StudyRunnerTest, TrialIdsWidenPastFourDigits) {
    Study study = make_study();
    ListSampler sampler(10001);
    FnTrialExecutor exec([](const TrialParams&) -> Result<TrialOutcome> { return TrialOutcome::completed({}); });
    // Nothing subscribes to this bus, so a capacity far below the number of events is enough. The
    // run must not depend on anyone reading them.
    StudyRunner runner(EventBus::make(256));
    ASSERT_TRUE(runner.run(study, sampler, exec).has_value());
    ASSERT_EQ(study.trials.size(), 10001U);
    EXPECT_EQ(study.trials[42].id, "trial_0042");
    EXPECT_EQ(study.trials[9999].id, "trial_9999");
    EXPECT_EQ(study.trials[10000].id, "trial_10000");
}

// A null bus is a supported way to run a study: no events go out, but the trials are recorded as
// usual.
TEST(StudyRunnerTest, RunsWithoutABus) {
    Study study = make_study();
    ListSampler sampler(2);
    auto exec = scripted({acc(0.1), acc(0.2)});
    StudyRunner runner(nullptr);
    ASSERT_TRUE(runner.run(study, sampler, exec).has_value());
    EXPECT_EQ(study.trials.size(), 2U);
}

}  // namespace
}  // namespace vorn::runtime
