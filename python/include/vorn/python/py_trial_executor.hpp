// The trial executor that Study.run hands to the study runner: it calls a
// Python callable with the trial's parameters as a dict and reads the dict it
// returns as the trial's metrics. An exception from the callable fails only
// its trial, except KeyboardInterrupt and SystemExit: those are kept aside
// and stop the study, so that Ctrl-C ends a study of many hours and the
// caller sees the very exception the user raised.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <pybind11/pybind11.h>

#include "vorn/runtime/study_runner.hpp"

namespace vorn::python {

// Where the executor parks the exception that must stop the study.
struct StudyInterrupt {
    std::optional<pybind11::error_already_set> error;
};

// A run's failed trials, each logged as a warning on the "vorn" logger as it
// fails (its id and the first line of its error): a study whose objective
// always raises would otherwise end with no best trial and no word of why.
struct TrialFailures {
    std::string study;           // the study's name, for the log
    std::uint64_t trials = 0;    // run so far in this run (the runner's index)
    std::uint64_t failed = 0;
    std::string first;           // "trial_0000 failed: {first line of its error}"

    // After the run: one more warning when every trial of it failed.
    void log_when_all_failed() const;
};

// `executor` must stay alive, and the interpreter lock held, for as long as
// the returned executor is used.
runtime::FnTrialExecutor make_py_trial_executor(pybind11::handle executor, StudyInterrupt& interrupt,
                                                TrialFailures& failures);

// Text of the failed trial when the callable does not answer a dict.
inline constexpr const char* kExecutorMustReturnDict = "executor must return a dict";

}  // namespace vorn::python
