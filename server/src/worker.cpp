#include "vorn/server/worker.hpp"

#include "vorn/runtime/event_bus.hpp"

namespace vorn::server {

// Placeholder state: identity, library and local store only; plan execution
// is filled in with the Python child.
struct Worker::State {
    std::string worker_id;
    Capabilities capabilities;
    FilterLibrary library;
    std::shared_ptr<LocalDataStore> local_store;
};

Worker::Worker(std::string worker_id, Capabilities capabilities, std::filesystem::path temp_root)
    : state_(std::make_unique<State>()) {
    state_->local_store = std::make_shared<LocalDataStore>(temp_root / ("vorn-uploads-" + worker_id));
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

WorkerToCoordinator Worker::registration_message() const {
    return WorkerToCoordinator{WorkerToCoordinator::Register{state_->worker_id, state_->capabilities}};
}

PlanResult Worker::execute_plan(const SerializedPlan&) { return PlanResult::failed("plan execution unavailable", 0); }

OutputDelivery Worker::wrap_output(Value output) { return OutputDelivery::inline_value(std::move(output)); }

}  // namespace vorn::server
