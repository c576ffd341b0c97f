// Worker: the state of one served worker process. Its identity and
// capabilities, the filter library every plan and stream shares, a cache, an
// event bus nobody listens to, the environment manager for plans and the local
// store behind "/upload" and "/download". Lives in the server state behind one
// mutex; execute_plan runs one serialized plan in a Python child.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "vorn/core/store/local_data_store.hpp"
#include "vorn/runtime/filter_library.hpp"
#include "vorn/worker/capabilities.hpp"
#include "vorn/worker/output_delivery.hpp"
#include "vorn/worker/plan_result.hpp"
#include "vorn/worker/serialized_plan.hpp"
#include "vorn/worker/worker_to_coordinator.hpp"

namespace vorn::server {

class Worker {
public:
    // The worker's directories ("vorn-envs-{id}", "vorn-uploads-{id}") are
    // made in `temp_root`: the system's temporary directory unless a test
    // gives another.
    Worker(std::string worker_id, Capabilities capabilities,
           std::filesystem::path temp_root = std::filesystem::temp_directory_path());
    Worker(Worker&&) noexcept;
    Worker& operator=(Worker&&) noexcept;
    ~Worker();

    const std::string& worker_id() const;
    const Capabilities& capabilities() const;
    const std::shared_ptr<LocalDataStore>& local_store() const;
    FilterLibrary& library();

    // Register { worker_id, capabilities }: the "/info" body and the answer to
    // a status request.
    WorkerToCoordinator registration_message() const;

    // Runs one plan; every failure comes back as PlanResult::Failed. The
    // caller holds the worker's mutex for the whole call.
    PlanResult execute_plan(const SerializedPlan& plan);

    // Inline below the reference threshold, else stored and referenced.
    OutputDelivery wrap_output(Value output);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace vorn::server
