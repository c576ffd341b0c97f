#include "vorn/server/worker.hpp"

#include "vorn/server/private_dir.hpp"
#include "worker_state.hpp"

namespace vorn::server {

Worker::Worker(std::string worker_id, Capabilities capabilities, std::filesystem::path temp_root)
    : state_(std::make_unique<State>()) {
    state_->envs_dir = private_worker_dir(temp_root, "vorn-envs-", worker_id);
    state_->local_store = std::make_shared<LocalDataStore>(private_worker_dir(temp_root, "vorn-uploads-", worker_id));
    state_->worker_id = std::move(worker_id);
    state_->capabilities = std::move(capabilities);
}
Worker::Worker(Worker&&) noexcept = default;
Worker& Worker::operator=(Worker&&) noexcept = default;
Worker::~Worker() = default;

const std::string& Worker::worker_id() const { return state_->worker_id; }
const Capabilities& Worker::capabilities() const { return state_->capabilities; }
const std::shared_ptr<LocalDataStore>& Worker::local_store() const { return state_->local_store; }
FilterLibrary& Worker::library() { return state_->library; }
const std::filesystem::path& Worker::envs_dir() const { return state_->envs_dir; }

void Worker::set_env_failure_clock(host::FailureMemo::Now now) {
    state_->env_failures.set_clock(std::move(now));
}

void Worker::set_shared_store(std::shared_ptr<const DataStore> store) { state_->shared_store = std::move(store); }

WorkerToCoordinator Worker::registration_message() const {
    return WorkerToCoordinator{WorkerToCoordinator::Register{state_->worker_id, state_->capabilities}};
}

std::vector<runtime::FittedFilter> Worker::stages_for(const ExecutionPlan& plan) const {
    std::vector<runtime::FittedFilter> stages;
    for (std::string_view id : plan.node_ids()) {
        FilterPtr filter = state_->library.get(id);
        if (!filter) continue;  // a node the library does not hold is left out of the stream
        const Value* state = state_->library.get_state(id);
        stages.push_back(runtime::FittedFilter{std::string(id), state ? state->clone() : Value::empty(), filter});
    }
    return stages;
}

}  // namespace vorn::server
