// Worker: the state of one served worker process. Its identity and
// capabilities, the filter library every plan and stream shares, a cache, an
// event bus nobody listens to, the environment manager for plans and the local
// store behind "/upload" and "/download". Lives in the server state behind one
// mutex; execute_plan runs one serialized plan in a Python child.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorn/core/store/data_store.hpp"
#include "vorn/core/store/local_data_store.hpp"
#include "vorn/host/failure_memo.hpp"
#include "vorn/runtime/filter_library.hpp"
#include "vorn/runtime/stream_executor.hpp"
#include "vorn/server/upload_table.hpp"
#include "vorn/worker/capabilities.hpp"
#include "vorn/worker/output_delivery.hpp"
#include "vorn/worker/plan_result.hpp"
#include "vorn/worker/serialized_plan.hpp"
#include "vorn/worker/worker_to_coordinator.hpp"

namespace vorn::server {

// Plans without requirements, and every stream, run under this interpreter
// (looked up on the search path).
inline constexpr std::string_view kDefaultPython = "python3";

// How long a failed environment is remembered: its requirements' plans run
// under the default interpreter until then, and the next one tries again.
inline constexpr std::chrono::minutes kEnvFailureMemory{10};

class Worker {
public:
    // The worker's directories ("vorn-envs-{id}", "vorn-uploads-{id}") are
    // made in `temp_root`: the system's temporary directory unless a test
    // gives another. Each is private (0700, ours, no link). When the name is
    // taken by something else, or the id cannot name a directory, a fresh
    // private directory is used instead and directory_error() says why: such
    // a worker refuses to serve.
    Worker(std::string worker_id, Capabilities capabilities,
           std::filesystem::path temp_root = std::filesystem::temp_directory_path());
    Worker(Worker&&) noexcept;
    Worker& operator=(Worker&&) noexcept;
    ~Worker();

    const std::string& worker_id() const;
    const Capabilities& capabilities() const;
    const std::shared_ptr<LocalDataStore>& local_store() const;
    FilterLibrary& library();
    // Every write into local_store() goes through here, so that the expiry
    // of stored values never deletes a value just written again.
    UploadTable& store_writes();
    // The base directory of the plans' Python environments.
    const std::filesystem::path& envs_dir() const;
    // Why a fixed directory could not be used (see the constructor).
    const std::optional<VornError>& directory_error() const;

    // The clock by which failed environments expire (tests move it on).
    void set_env_failure_clock(host::FailureMemo::Now now);

    // A second store that references are read from first, and that lets a
    // large referenced tensor be run in chunks. Absent unless set.
    void set_shared_store(std::shared_ptr<const DataStore> store);

    // Register { worker_id, capabilities }: the "/info" body and the answer to
    // a status request.
    WorkerToCoordinator registration_message() const;

    // Runs one plan; every failure comes back as PlanResult::Failed. The
    // caller holds the worker's mutex for the whole call.
    PlanResult execute_plan(const SerializedPlan& plan);

    // Inline below the reference threshold, else stored and referenced.
    OutputDelivery wrap_output(Value output);

    // Starts one Python child (`python`) holding `filters` and registers a
    // filter per node in the library, each with its sent state; with
    // `send_states` the states are loaded into the child too. An empty list
    // starts nothing. On failure nothing is registered.
    Status load_filters(const std::vector<SerializedFilter>& filters, const std::string& python, bool send_states);

    // A stream stage per node of `plan` (plan order) whose filter the library
    // holds, with the library's state for it (empty when none).
    std::vector<runtime::FittedFilter> stages_for(const ExecutionPlan& plan) const;

    // Opaque outside the worker's own files.
    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace vorn::server
