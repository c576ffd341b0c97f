#include "vorn/server/python_jobs.hpp"

#include <mutex>

#include "vorn/server/server_state.hpp"
#include "vorn/worker/worker_to_coordinator.hpp"

namespace vorn::server {

// Until the job runner lands, a job fails at once with its result message.
std::vector<std::string> run_python_job(ServerState& state, const PythonPipelineJob& job) {
    std::string worker_id;
    {
        std::lock_guard lock(state.worker_mutex);
        worker_id = state.worker.worker_id();
    }
    return {WorkerToCoordinator{WorkerToCoordinator::JobResult{worker_id, job.job_id, false, wire::Json(wire::JsonObject{}),
                                                               "Python jobs are not available on this worker", 0}}
                .serialize()};
}

}  // namespace vorn::server
