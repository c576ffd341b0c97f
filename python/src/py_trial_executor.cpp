/*
 * Lets a Python callable run the trials of a study. For each trial, run_trial calls it under the
 * interpreter lock and turns the dict it returns into metrics, then note_trial counts the outcome.
 * KeyboardInterrupt and SystemExit are kept apart from ordinary failures: the error goes into the
 * shared StudyInterrupt, a marker error is returned, and stop_check repeats that marker for as
 * long as the error is there.
 */
#include "vorn/python/py_trial_executor.hpp"

#include <chrono>
#include <string>
#include <vector>

#include "vorn/python/errors.hpp"
#include "vorn/python/gil.hpp"
#include "vorn/python/py_call.hpp"
#include "vorn/python/trial_params.hpp"
#include "vorn/python/worker_log.hpp"

namespace py = pybind11;

namespace vorn::python {
namespace {

bool stops_study(const py::error_already_set& e) {
    return e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit);
}

// Only tells the runner to stop; the Python error itself travels in StudyInterrupt.
VornError stop_marker() { return VornError::other("study interrupted"); }

// One metric per item of the answer, in the dict's order. Items are held by
// new references while their value converts: a __float__ may change the dict.
// Raises the Python error of a key or value that does not convert.
std::vector<MetricRecord> read_metrics(py::handle answer) {
    std::vector<MetricRecord> metrics;
    // The argument must be a dict, which run_trial checks before it calls this.
    metrics.reserve(static_cast<std::size_t>(PyDict_Size(answer.ptr())));
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(answer.ptr(), &pos, &key, &value)) {
        auto k = py::reinterpret_borrow<py::object>(key);
        auto v = py::reinterpret_borrow<py::object>(value);
        if (!PyUnicode_Check(k.ptr())) {
            PyErr_Format(PyExc_TypeError, "metric name must be str, not %.200s", Py_TYPE(k.ptr())->tp_name);
            throw py::error_already_set();
        }
        PyObject* vp = v.ptr();
        const double number = call_parking_at_exit([vp] { return PyFloat_AsDouble(vp); });
        // -1.0 is both a valid metric and the sign of failure, so only a pending Python error
        // makes it one.
        if (number == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        metrics.push_back(MetricRecord{k.cast<std::string>(), number, 0,
                                       wire::Timestamp::from(std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                           std::chrono::system_clock::now()))});
    }
    return metrics;
}

Result<runtime::TrialOutcome> run_trial(py::handle executor, const TrialParams& params, StudyInterrupt& interrupt) {
    GilGuard gil;
    if (!gil.ok()) return std::unexpected(interpreter_gone());
    py::object answer;
    try {
        answer = py_call(executor, {params_to_py(params)});
    } catch (py::error_already_set& e) {
        if (stops_study(e)) {
            interrupt.error = std::move(e);
            return std::unexpected(stop_marker());
        }
        return std::unexpected(VornError::other("Python executor error: " + describe_py_error(e)));
    }
    if (!PyDict_Check(answer.ptr())) {
        // Dropping the answer may run finalizers, so it goes through py_drop and is not left to
        // the destructor.
        py_drop(std::move(answer));
        return std::unexpected(VornError::other(kExecutorMustReturnDict));
    }
    try {
        runtime::TrialOutcome completed = runtime::TrialOutcome::completed(read_metrics(answer));
        py_drop(std::move(answer));
        return completed;
    } catch (py::error_already_set& e) {
        // Converting a value can run a __float__ written in Python, so an interrupt may surface
        // here as well as in the call above.
        if (stops_study(e)) {
            interrupt.error = std::move(e);
            return std::unexpected(stop_marker());
        }
        return std::unexpected(VornError::other(describe_py_error(e)));
    }
}

// Between trials: a Ctrl-C that arrived while no Python code ran (a builtin
// executor, the sampler) is raised here rather than one trial later.
std::optional<VornError> stop_check(StudyInterrupt& interrupt) {
    // Handlers run only while no interrupt is stored, so a later one cannot replace the first. The
    // empty emplace() builds the error from the one Python has just raised.
    if (!interrupt.error && call_parking_at_exit([] { return PyErr_CheckSignals(); }) != 0) interrupt.error.emplace();
    if (interrupt.error) return stop_marker();
    return std::nullopt;
}

// Without a newline, find gives npos and substr returns the whole text.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

std::string study_prefix(const std::string& study) { return "Study \"" + study + "\": "; }

// The runner asks for trial 0, 1, 2, ... one call each, so the count of calls
// so far is the index of the trial that failed.
void note_trial(TrialFailures& failures, const Result<runtime::TrialOutcome>& outcome, bool stopped) {
    // Counted before the early return, so that trials that succeed or are interrupted move the
    // index on too: the third call gets index 2 whatever became of the first two.
    const std::uint64_t index = failures.trials++;
    if (outcome || stopped) return;
    std::string line = Trial::id_for_index(index) + " failed: " + first_line(outcome.error().message());
    GilGuard gil;
    if (gil.ok()) log_on_vorn(kWarningLevel, study_prefix(failures.study) + line);
    // The line is kept for the first failure only; it has been logged by now, so it can be moved.
    if (failures.failed++ == 0) failures.first = std::move(line);
}

}  // namespace

void TrialFailures::log_when_all_failed() const {
    // An interrupted trial adds to trials but not to failed, so a run of three with two failures
    // and an interrupt logs nothing here.
    if (trials == 0 || failed != trials) return;
    GilGuard gil;
    if (!gil.ok()) return;
    log_on_vorn(kWarningLevel, study_prefix(study) + "every trial of this run failed (" + std::to_string(failed) +
                                   " of " + std::to_string(trials) + "); the first: " + first);
}

runtime::FnTrialExecutor make_py_trial_executor(py::handle executor, StudyInterrupt& interrupt,
                                                TrialFailures& failures) {
    // The callable is captured as a bare handle and the other two by reference: the caller must
    // keep all three alive for as long as the executor is used.
    return runtime::FnTrialExecutor(
        [executor, &interrupt, &failures](const TrialParams& params) {
            Result<runtime::TrialOutcome> outcome = run_trial(executor, params, interrupt);
            note_trial(failures, outcome, interrupt.error.has_value());
            return outcome;
        },
        [&interrupt] { return stop_check(interrupt); });
}

}  // namespace vorn::python
