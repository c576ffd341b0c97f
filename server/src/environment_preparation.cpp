#include "vorn/server/environment_preparation.hpp"

#include "vorn/server/server_state.hpp"

namespace vorn::server {

Preparation environment_preparation(const std::shared_ptr<ServerState>& state, const SerializedPlan& plan) {
    host::RequirementSet requirements = Worker::requirements_of(plan.filters);
    if (requirements.empty()) return {};
    return [state, requirements = std::move(requirements),
            id = plan.plan_id](const std::shared_ptr<CancelToken>& cancel) {
        // A failure is remembered for the work to find; a build given up
        // leaves the work to find its token cancelled.
        (void)state->worker.prepare_environment(requirements, id, cancel.get());
    };
}

}  // namespace vorn::server
