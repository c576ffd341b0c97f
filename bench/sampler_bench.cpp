// Sampler throughput on a 10-dimension space and the study runner's own cost
// per trial.
//
// Peers, measured in the same run:
// - samplers: the same 10 dimensions drawn by hand with the standard library's
//   Mersenne Twister (std::mt19937_64 and uniform_real_distribution) into the
//   same parameter map; the ratio says what our reproducible per-(seed, trial,
//   dimension) draws and the grid's mixed-radix decoding cost against it;
// - study runner: a bare loop that calls the same sampler and executor and
//   appends the same trials, without events or best-trial tracking. The
//   runner's overhead per trial is the difference (goal: under 5 us).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "vorn/runtime/grid_sampler.hpp"
#include "vorn/runtime/random_sampler.hpp"
#include "vorn/runtime/study_runner.hpp"

namespace {

using namespace vorn;
using namespace vorn::runtime;

SearchSpace ten_dimensions() {
    SearchSpace s;
    s.add(SearchDimension::float_range("lr", 1e-5, 1e-1, Scale::Log));
    s.add(SearchDimension::float_range("decay", 1e-6, 1e-2, Scale::Log));
    s.add(SearchDimension::float_range("momentum", 0.5, 0.999, Scale::ReverseLog));
    s.add(SearchDimension::float_range("dropout", 0.0, 0.5));
    s.add(SearchDimension::float_range("clip", 0.1, 10.0));
    s.add(SearchDimension::float_range("warmup", 0.0, 0.2));
    s.add(SearchDimension::float_range("label_smoothing", 0.0, 0.3));
    s.add(SearchDimension::int_range("units", 16, 1024));
    s.add(SearchDimension::int_range("layers", 1, 8));
    s.add(SearchDimension::categorical("activation", {"relu", "tanh", "gelu"}));
    return s;
}

void BM_RandomSampler(benchmark::State& state) {
    const SearchSpace space = ten_dimensions();
    RandomSampler sampler(~std::uint64_t{0}, 42);
    std::uint64_t t = 0;
    for (auto _ : state) {
        auto p = sampler.sample(space, t++);
        benchmark::DoNotOptimize(p);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RandomSampler);

void BM_GridSampler(benchmark::State& state) {
    const SearchSpace space = ten_dimensions();
    GridSampler sampler(3);  // 3^10 = 59,049 points
    (void)sampler.sample(space, 0);
    const std::uint64_t n = *sampler.n_trials();
    std::uint64_t t = 0;
    for (auto _ : state) {
        auto p = sampler.sample(space, t);
        benchmark::DoNotOptimize(p);
        if (++t == n) t = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GridSampler);

// The peer: one std::mt19937_64 stream, each dimension drawn with the same
// scale rules, into the same kind of parameter map.
void BM_PeerStdMersenneTwister(benchmark::State& state) {
    const SearchSpace space = ten_dimensions();
    std::mt19937_64 gen(42);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (auto _ : state) {
        TrialParams p;
        for (const SearchDimension& dim : space.dimensions) {
            const double u = unit(gen);
            if (const auto* f = std::get_if<SearchDimension::Float>(&dim.v)) {
                double v = f->low + u * (f->high - f->low);
                if (f->scale != Scale::Linear) {
                    const double a = std::log(f->low), b = std::log(f->high);
                    v = f->scale == Scale::Log ? std::exp(a + u * (b - a))
                                               : (f->low + f->high) - std::exp(a + (1.0 - u) * (b - a));
                }
                p.set(f->name, wire::Json(v));
            } else if (const auto* i = std::get_if<SearchDimension::Int>(&dim.v)) {
                p.set(i->name, wire::Json(i->low + static_cast<std::int64_t>(u * static_cast<double>(i->high - i->low + 1))));
            } else if (const auto* c = std::get_if<SearchDimension::Categorical>(&dim.v)) {
                p.set(c->name, c->choices[static_cast<std::size_t>(u * static_cast<double>(c->choices.size()))]);
            }
        }
        benchmark::DoNotOptimize(p);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PeerStdMersenneTwister);

constexpr std::uint64_t kTrials = 1000;

// Hands out prepared parameter sets, so that the runner's cost is not hidden
// behind the sampler's.
class PreparedSampler final : public Sampler {
public:
    explicit PreparedSampler(const std::vector<TrialParams>& sets) : sets_(sets) {}
    Result<std::optional<TrialParams>> sample(const SearchSpace&, std::uint64_t t) override {
        if (t >= sets_.size()) return std::optional<TrialParams>{};
        return std::optional<TrialParams>(sets_[t]);
    }
    std::optional<std::uint64_t> n_trials() const override { return sets_.size(); }

private:
    const std::vector<TrialParams>& sets_;
};

std::vector<TrialParams> prepared_sets() {
    const SearchSpace space = ten_dimensions();
    RandomSampler sampler(kTrials, 42);
    std::vector<TrialParams> sets;
    for (std::uint64_t t = 0; t < kTrials; ++t) sets.push_back(**sampler.sample(space, t));
    return sets;
}

// The trivial executor: one metric, rising, so that every trial is a new best
// and BestUpdated is emitted each time (the runner's most expensive path).
FnTrialExecutor trivial_executor() {
    auto n = std::make_shared<double>(0.0);
    return FnTrialExecutor([n](const TrialParams&) -> Result<TrialOutcome> {
        return TrialOutcome::completed({MetricRecord{"acc", ++*n, 0, {}}});
    });
}

Study fresh_study() {
    return Study("bench", ten_dimensions(), SearchStrategy::random(kTrials, 42), {{"acc", true}});
}

void BM_StudyRunnerPerTrial(benchmark::State& state) {
    const auto sets = prepared_sets();
    const auto exec = trivial_executor();
    const StudyRunner runner(EventBus::make(256));  // no subscriber, as in a study run
    for (auto _ : state) {
        Study study = fresh_study();
        PreparedSampler sampler(sets);
        auto status = runner.run(study, sampler, exec);
        if (!status) state.SkipWithError(status.error().message().c_str());
        benchmark::DoNotOptimize(study.trials.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kTrials));
}
BENCHMARK(BM_StudyRunnerPerTrial)->Unit(benchmark::kMicrosecond);

// The peer: the same calls and the same appended trials, nothing announced.
void BM_PeerBareTrialLoop(benchmark::State& state) {
    const auto sets = prepared_sets();
    const auto exec = trivial_executor();
    for (auto _ : state) {
        Study study = fresh_study();
        PreparedSampler sampler(sets);
        for (std::uint64_t i = 0;; ++i) {
            auto drawn = sampler.sample(study.search_space, i);
            if (!drawn || !*drawn) break;
            Trial trial;
            trial.id = Trial::id_for_index(i);
            trial.params = std::move(**drawn);
            auto outcome = exec.execute_trial(trial.params);
            trial.metrics = std::move(std::get<TrialOutcome::Completed>(outcome->v).metrics);
            trial.state = TrialState::completed();
            trial.duration_ms = 0;
            study.trials.push_back(std::move(trial));
        }
        benchmark::DoNotOptimize(study.trials.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kTrials));
}
BENCHMARK(BM_PeerBareTrialLoop)->Unit(benchmark::kMicrosecond);

// Keeps each benchmark's time per item so that main can print the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
            auto it = r.counters.find("items_per_second");
            if (it != r.counters.end() && it->second.value > 0) ns_per_item[r.benchmark_name()] = 1e9 / it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> ns_per_item;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const auto& t = reporter.ns_per_item;
    auto has = [&](const char* name) { return t.count(name) != 0; };
    std::printf("\n");
    if (has("BM_PeerStdMersenneTwister")) {
        const double peer = t.at("BM_PeerStdMersenneTwister");
        for (const char* name : {"BM_RandomSampler", "BM_GridSampler"}) {
            if (!has(name)) continue;
            std::printf("%-18s %10.0f samples/s   %.2fx the time of std::mt19937_64 (%.0f samples/s)\n", name + 3,
                        1e9 / t.at(name), t.at(name) / peer, 1e9 / peer);
        }
    }
    if (has("BM_StudyRunnerPerTrial") && has("BM_PeerBareTrialLoop")) {
        const double runner = t.at("BM_StudyRunnerPerTrial");
        const double bare = t.at("BM_PeerBareTrialLoop");
        std::printf("study runner       %.3f us per trial, bare loop %.3f us: overhead %.3f us per trial "
                    "(goal < 5 us), %.2fx the bare loop\n",
                    runner / 1e3, bare / 1e3, (runner - bare) / 1e3, runner / bare);
    }
    return 0;
}
