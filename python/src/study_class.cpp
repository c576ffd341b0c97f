// The Study class: a hyper-parameter search run from Python. The object owns
// one core study; each run builds a fresh sampler from the study's strategy
// and appends its trials to the same list.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "vorn/python/args.hpp"
#include "vorn/python/bindings.hpp"
#include "vorn/python/borrow.hpp"
#include "vorn/python/bound.hpp"
#include "vorn/python/doc.hpp"
#include "vorn/python/errors.hpp"
#include "vorn/python/py_trial_executor.hpp"
#include "vorn/python/study_args.hpp"
#include "vorn/python/trial_params.hpp"
#include "vorn/python/worker_log.hpp"
#include "vorn/runtime/bayesian_sampler.hpp"
#include "vorn/runtime/event_bus.hpp"
#include "vorn/runtime/grid_sampler.hpp"
#include "vorn/runtime/random_sampler.hpp"
#include "vorn/runtime/study_runner.hpp"

namespace py = pybind11;

namespace vorn::python {
namespace {

struct PyStudy : Bound {
    explicit PyStudy(Study s) : study(std::move(s)) {}

    Study study;
    mutable BorrowFlag borrow;
};

std::unique_ptr<PyStudy> make_study(const py::object& name, const py::object& search_space,
                                    const py::object& strategy, const py::object& n_trials,
                                    const py::object& objectives, const py::object& seed) {
    // Every argument is extracted, in signature order, before any of them is
    // read: a wrong argument type is reported before a fault inside a dimension.
    std::string study_name = arg_str(name, "name");
    if (!PyList_Check(search_space.ptr())) raise_arg_type(search_space, "search_space", "list");
    const std::string strategy_name = arg_str(strategy, "strategy");
    const std::uint64_t count = arg_size(n_trials, "n_trials");
    std::vector<std::pair<std::string, std::string>> unusual_directions;
    std::vector<Objective> goals = objectives_from_py(objectives, unusual_directions);
    const std::optional<std::uint64_t> seed_value = arg_opt_u64(seed, "seed");
    // Dimensions are read before the strategy: an error in them wins over a bad strategy name.
    SearchSpace space = unwrap(search_space_from_py(search_space));
    SearchStrategy plan = unwrap(strategy_from_name(strategy_name, count, seed_value));
    for (const auto& [objective, direction] : unusual_directions) {
        log_on_vorn(kWarningLevel, "Study \"" + study_name + "\": objective \"" + objective + "\" has direction \"" +
                                       direction + "\", neither \"minimize\" nor \"maximize\": it is maximized");
    }
    return std::make_unique<PyStudy>(
        Study(std::move(study_name), std::move(space), std::move(plan), std::move(goals)));
}

Result<std::unique_ptr<runtime::Sampler>> sampler_for(const SearchStrategy& strategy) {
    if (const auto* g = std::get_if<SearchStrategy::Grid>(&strategy.v)) {
        return std::make_unique<runtime::GridSampler>(g->resolution);
    }
    if (const auto* r = std::get_if<SearchStrategy::Random>(&strategy.v)) {
        return std::make_unique<runtime::RandomSampler>(r->n_trials,
                                                        r->seed.value_or(runtime::RandomSampler::kDefaultSeed));
    }
    if (const auto* b = std::get_if<SearchStrategy::Bayesian>(&strategy.v)) {
        return std::make_unique<runtime::BayesianSampler>(b->n_trials, b->n_initial, b->seed);
    }
    return std::unexpected(VornError::other("Unsupported strategy"));
}

// The interpreter lock stays held for the whole run: the executor is called
// from this thread, trial after trial.
void run_study(PyStudy& self, const py::object& executor) {
    ExclusiveBorrow borrow(self.borrow);
    std::unique_ptr<runtime::Sampler> sampler = unwrap(sampler_for(self.study.strategy));
    StudyInterrupt interrupt;
    TrialFailures failures{.study = self.study.name};
    const runtime::FnTrialExecutor trial_executor = make_py_trial_executor(executor, interrupt, failures);
    const Status status = runtime::StudyRunner(EventBus::make(256)).run(self.study, *sampler, trial_executor);
    // The user's own KeyboardInterrupt or SystemExit, raised again as it was.
    if (interrupt.error) raise(std::move(*interrupt.error));
    if (!status) raise(status.error());
    failures.log_when_all_failed();
}

py::object best_trial(const PyStudy& self) {
    SharedBorrow borrow(self.borrow);
    const Trial* best = self.study.best_trial();
    if (!best) return py::none();
    py::dict metrics;
    for (const MetricRecord& m : best->metrics) metrics[py::str(m.name)] = py::float_(m.value);
    py::dict out;
    out["id"] = py::str(best->id);
    out["params"] = params_to_py(best->params);
    out["metrics"] = metrics;
    return out;
}

std::size_t n_trials(const PyStudy& self) {
    SharedBorrow borrow(self.borrow);
    return self.study.trials.size();
}

double progress(const PyStudy& self) {
    SharedBorrow borrow(self.borrow);
    return self.study.progress();
}

}  // namespace

void bind_study(py::module_& m) {
    py::class_<PyStudy>(m, "Study", doc("Study(name, search_space, strategy, n_trials, objectives, seed=None)").c_str())
        .def(py::init(&make_study),
             doc("__init__(self, name, search_space, strategy, n_trials, objectives, seed=None)").c_str(),
             py::arg("name"), py::arg("search_space"), py::arg("strategy"), py::arg("n_trials"),
             py::arg("objectives"), py::arg("seed") = py::none())
        .def("run", &run_study, doc("run($self, executor)").c_str(), py::arg("executor"))
        .def_property_readonly("best_trial", &best_trial)
        .def_property_readonly("n_trials", &n_trials)
        .def_property_readonly("progress", &progress);
}

}  // namespace vorn::python
