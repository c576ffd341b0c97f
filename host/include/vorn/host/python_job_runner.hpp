// Python pipeline jobs: a whole Python program run on the worker. The job's
// pipeline environment is prepared, its files are written into a fresh
// directory "job-<id>" under the work root, its entry point runs with the
// environment's interpreter, its metrics are read from the last line of its
// output that is JSON, and the directory is removed. Every step is reported
// as a JobProgress message, the outcome as one JobResult.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/host/envs/env_manager.hpp"
#include "vorn/protocol/python_job.hpp"
#include "vorn/wire/json.hpp"

namespace vorn::host {

// Where jobs run: the environment manager of jobs, the root of their
// directories, and how to read the worker's id (called once per job, under
// whatever lock guards the worker; it should not block for long).
struct JobSite {
    const EnvManager& env_manager;
    std::filesystem::path work_root;
    std::function<std::string()> worker_id;
};

// The messages of one job as compact JSON texts in sending order: a
// JobProgress for each phase entered ("environment", "write_files",
// "execute", "collect_results"), then one JobResult. Never fails: every
// failure is a JobResult with success false. Blocks until the program ends
// (no time-out). Jobs with the same job id under one work root run one after
// another, since they share a directory that the first to finish removes.
std::vector<std::string> execute_python_job_with_progress(const JobSite& site, const PythonPipelineJob& job);

// The metrics of a job's standard output: the last line that reads as a JSON
// value, whatever its kind; an empty object when none does.
wire::Json job_metrics(std::string_view stdout_text);

}  // namespace vorn::host
