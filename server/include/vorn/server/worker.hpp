// Worker: the state of one served worker process. Its identity and
// capabilities, the filter library every plan and stream shares, a cache, an
// event bus nobody listens to, the environment manager for plans and the local
// store behind "/upload" and "/download". Lives in the server state behind one
// mutex; execute_plan runs one serialized plan in a Python child.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorn/core/store/data_store.hpp"
#include "vorn/host/children/child_keeper.hpp"
#include "vorn/host/requirement_set.hpp"
#include "vorn/host/envs/failure_memo.hpp"
#include "vorn/host/process.hpp"
#include "vorn/protocol/capabilities.hpp"
#include "vorn/protocol/output_delivery.hpp"
#include "vorn/protocol/plan_result.hpp"
#include "vorn/protocol/serialized_plan.hpp"
#include "vorn/protocol/worker_to_coordinator.hpp"
#include "vorn/runtime/filter_library.hpp"
#include "vorn/runtime/stream_executor.hpp"
#include "vorn/server/upload_table.hpp"
#include "vorn/store/local_data_store.hpp"

namespace vorn::server {

// Plans and streams without requirements run under this interpreter (looked
// up on the search path).
inline constexpr std::string_view kDefaultPython = "python3";

// The start of a plan's error when its output, too large to travel inline,
// found no room on the worker's disk; the store's reason follows.
inline constexpr std::string_view kOutputNotStored = "the plan's output could not be stored for download: ";

// How long a failed environment is remembered: its requirements' plans run
// under the default interpreter until then, and the next one tries again.
inline constexpr std::chrono::minutes kEnvFailureMemory{10};

// Environments are built outside the worker's lock, at most this many at
// once: each costs a venv and pip runs, up to host::kBuildTimeLimit.
inline constexpr std::size_t kMaxEnvBuildsAtOnce = 2;

// The interpreter a plan or stream runs its filters with; when their
// environment could not be prepared (now or lately), the default one and
// the reason why.
struct RunPython {
    std::string path;
    std::optional<std::string> fallback_reason;
};

// The worker's filter library keeps each node's filter (its pickled form)
// and fitted state for later plans and streams that name the node without
// sending it. Without a bound it grew for the worker's whole life (3 GB
// after 2,000 fits of distinct nodes); past these it drops the least
// recently used nodes. Our client sends every node's filter and state with
// each plan, so it never needs what was dropped; a peer that names a dropped
// node without sending it gets a failure naming the node. The runner's cache
// of fitted states keeps a copy of each state it fits, besides the
// library's: it counts against the same bound, and has what the library
// leaves of it (without that the worker held twice the bound).
inline constexpr std::uint64_t kLibraryMaxBytes = std::uint64_t{1} << 30;
inline constexpr std::chrono::hours kLibraryMaxIdle{1};
class CancelToken;

// The filters of one plan or stream run: for each of its nodes the filter the
// worker's library holds, those that run in Python loaded into children
// started for this run alone, each with the library's state for its node.
// The children end once the run and every stage taken from it are let go of;
// the library keeps the filters (their pickled bytes) and states, never a child.
struct RunFilters {
    FilterLibrary library;
    // A signal per child of the run, to end them when its client has gone.
    std::vector<host::ChildSignal> children;
};

class Worker {
public:
    // The worker's directories ("vorn-envs-{id}", "vorn-uploads-{id}") are
    // made in `temp_root`: the system's temporary directory unless a test
    // gives another. Each is private (0700, ours, no link). When the name is
    // taken by something else, or the id cannot name a directory, a fresh
    // private directory is used instead and directory_error() says why: such
    // a worker refuses to serve.
    Worker(std::string worker_id, Capabilities capabilities,
           std::filesystem::path temp_root = std::filesystem::temp_directory_path(),
           host::ChildKeeperOptions children = {});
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
    // Starts, hands out and ends the Python children of plans and streams.
    const host::ChildKeeper& children() const;
    // The base directory of the plans' Python environments.
    const std::filesystem::path& envs_dir() const;
    // Why a fixed directory could not be used (see the constructor).
    const std::optional<VornError>& directory_error() const;

    // The clock by which failed environments expire (tests move it on).
    void set_env_failure_clock(host::FailureMemo::Now now);
    // Bounds each environment build by `limit` instead of
    // host::kBuildTimeLimit (tests: a short one); before the first plan
    // with requirements.
    void set_env_build_limit(std::chrono::milliseconds limit);

    // Bounds the filter library by `bound` instead of kLibraryMaxBytes and
    // kLibraryMaxIdle (tests: small bounds, a clock moved by hand); a shipped
    // filter's pickled bytes count unless the bound says otherwise.
    void set_library_bound(LibraryBound bound);
    // Drops what the library's bound says (see FilterLibrary::trim), then
    // the cache's least recently used fitted states beyond what the library
    // leaves of the bound; the caller holds the worker's mutex. Returns how
    // many nodes were dropped from the library.
    std::size_t trim_library();
    // What the bound counts: the library's entries and the cache's states.
    std::uint64_t held_state_bytes() const;

    // A second store that references are read from first, and that lets a
    // large referenced tensor be run in chunks. Absent unless set.
    void set_shared_store(std::shared_ptr<const DataStore> store);

    // Register { worker_id, capabilities }: the "/info" body and the answer to
    // a status request.
    WorkerToCoordinator registration_message() const;

    // Runs one plan; every failure comes back as PlanResult::Failed. The
    // caller holds the worker's mutex for the whole call. The plan's
    // children end before it returns (off its path) or, once `cancel` is
    // cancelled, at once: the plan then fails with the child's error.
    // `input_held` is the hold the plan took on its input when it was
    // accepted (hold_input); it goes as the plan ends. Without one, the
    // plan takes it as it starts.
    PlanResult execute_plan(const SerializedPlan& plan, CancelToken* cancel = nullptr,
                            UploadTable::Hold input_held = {});

    // A hold on the plan's input when it is a value of the worker's own
    // store (an upload): the store does not evict it while the hold lives.
    // Taken when a plan or stream is accepted, before it waits for the
    // worker; safe without the worker's mutex.
    UploadTable::Hold hold_input(const SerializedPlan& plan);

    // Inline below the reference threshold, else stored and referenced (and
    // inline when the store fails for another reason than room). Fails with
    // kOutputNotStored and the store's reason when its disk has no room.
    Result<OutputDelivery> wrap_output(Value output);

    // The filters of a run of `plan`: its serialized filters are loaded into
    // a child of `python` (with `send_states`, their states too) and, once
    // every child has started, registered in the library with their states;
    // the library's Python filters of its other nodes are loaded into a new
    // child of the interpreter they came with, their bytes states set in it
    // as when they were fitted. On failure nothing is registered.
    Result<RunFilters> prepare_run(const SerializedPlan& plan, const std::string& python, bool send_states);

    // What `filters` require, together (empty when they name nothing).
    static host::RequirementSet requirements_of(const std::vector<SerializedFilter>& filters);

    // The interpreter for filters with these requirements (from
    // requirements_of): the default one for none, else their environment's,
    // keyed by the requirements, built now unless it is ready (the default
    // one with the reason when it cannot be, and for a while after). Needs
    // no worker mutex: plans and stream starts call prepare_environment
    // before they take it, and then find the environment ready here. One
    // build per environment at a time, at most kMaxEnvBuildsAtOnce at
    // once. Fails only once `cancel` is cancelled: the build (or the wait
    // for it) is given up, its running command killed, and nothing is
    // remembered of it.
    // `run_id` names the plan or stream in the log.
    Result<RunPython> run_python(const host::RequirementSet& requirements, const std::string& run_id,
                                 CancelToken* cancel = nullptr);

    // run_python ahead of a run, without the worker's mutex: the run then
    // finds its environment ready (or its failure remembered). Fails only
    // once `cancel` is cancelled.
    Status prepare_environment(const host::RequirementSet& requirements, const std::string& run_id,
                               CancelToken* cancel);

    // Waits until no environment build runs; false when one still did at
    // `deadline`. A build given up (its run cancelled) has removed what it
    // built by the time it is no longer running.
    bool wait_for_builds(std::chrono::steady_clock::time_point deadline);

    // A run's error with, when it ran on the default interpreter because its
    // environment could not be prepared, the gist of why: run without its
    // packages, it fails with "No module named ...", and its client is told.
    static std::string with_fallback_reason(std::string error, const RunPython& python);

    // A stream stage per node of `plan` (plan order) whose filter `run`
    // holds, with its state (empty when none).
    static std::vector<runtime::FittedFilter> stages_for(const ExecutionPlan& plan, const RunFilters& run);
    // Before a run's nodes run chunk by chunk (a stream, or a large stored
    // input): each independent node of a Python child is forwarded every
    // chunk with the one state the run began with, so that state goes into
    // its child once (HOLD_STATE) and leaves `run`, whose filter forwards an
    // empty state (or none) with the held one. A node whose state changes
    // from chunk to chunk (an evolving one) keeps sending it, as does one
    // whose child refuses to hold it.
    static void hold_chunk_states(const ExecutionPlan& plan, RunFilters& run);

    // Opaque outside the worker's own files.
    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace vorn::server
