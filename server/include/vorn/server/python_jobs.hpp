// The session's entry to Python pipeline jobs: the job's progress messages,
// then its result message, each as a JSON text in sending order.
#pragma once

#include <string>
#include <vector>

#include "vorn/protocol/python_job.hpp"

namespace vorn::server {

struct ServerState;

std::vector<std::string> run_python_job(ServerState& state, const PythonPipelineJob& job);

}  // namespace vorn::server
