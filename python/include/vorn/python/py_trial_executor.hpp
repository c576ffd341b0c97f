// The trial executor that Study.run hands to the study runner: it calls a
// Python callable with the trial's parameters as a dict and reads the dict it
// returns as the trial's metrics. An exception from the callable fails only
// its trial, except KeyboardInterrupt and SystemExit: those are kept aside
// and stop the study, so that Ctrl-C ends a study of many hours and the
// caller sees the very exception the user raised.
#pragma once

#include <optional>

#include <pybind11/pybind11.h>

#include "vorn/runtime/study_runner.hpp"

namespace vorn::python {

// Where the executor parks the exception that must stop the study.
struct StudyInterrupt {
    std::optional<pybind11::error_already_set> error;
};

// `executor` must stay alive, and the interpreter lock held, for as long as
// the returned executor is used.
runtime::FnTrialExecutor make_py_trial_executor(pybind11::handle executor, StudyInterrupt& interrupt);

// Text of the failed trial when the callable does not answer a dict.
inline constexpr const char* kExecutorMustReturnDict = "executor must return a dict";

}  // namespace vorn::python
