#include "vorn/server/python_jobs.hpp"

#include <mutex>

#include "vorn/host/python_job_runner.hpp"
#include "vorn/server/server_state.hpp"

namespace vorn::server {

std::vector<std::string> run_python_job(ServerState& state, const PythonPipelineJob& job) {
    // The worker's mutex only to read its id: the job itself runs without it,
    // so a plan on another connection may run at the same time.
    const host::JobSite site{state.env_manager, state.work_root, [&state] {
                                 std::lock_guard lock(state.worker_mutex);
                                 return state.worker.worker_id();
                             }};
    return host::execute_python_job_with_progress(site, job);
}

}  // namespace vorn::server
