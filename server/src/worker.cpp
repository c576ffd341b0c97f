#include "vorn/server/worker.hpp"

#include <algorithm>
#include <any>

#include "vorn/host/children/subprocess_filter.hpp"
#include "vorn/host/envs/build_lock.hpp"
#include "vorn/host/private_dir.hpp"
#include "vorn/server/log_target.hpp"
#include "vorn/wire/log.hpp"
#include "vorn/wire/debug_text.hpp"
#include "worker_state.hpp"

namespace vorn::server {

namespace {

// The worker's store holds uploads, which expire within the hour, and large
// outputs, fetched right after their plan. Neither is flushed to the disk
// before its rename: the rename alone keeps every reader from a half-written
// file, and a crash of the machine ends the worker and the plans that would
// name those files. A file the disk never got whole after such a crash is
// refused as no stored value, never misread. A flush costs every upload and
// every large output a wait for the disk to take its whole text.
//
// A plan names its input upload right after sending it: the decoded upload
// is kept for that one read. A few at a time, of at most 128 MiB of stored
// text in all (a decoded value takes at most about as much memory as its
// text; a tensor's floats far less), and for a minute: an upload no plan
// names by then is read from its file like any other.
//
// The directory is judged again at every write, as at start-up: one removed
// since is made again, one that became a link or another user's is refused.
LocalDataStore::Options worker_store_options() {
    LocalDataStore::Options options;
    options.durability = store::Durability::Unsynced;
    options.recent = store::RecentValues::Limits{4, std::size_t{128} << 20, std::chrono::minutes(1)};
    options.open_dir = [](const std::filesystem::path& dir) { return host::open_private_dir(dir); };
    return options;
}

// One of the worker's fixed directories, what stood in its way logged.
host::WorkerDir worker_dir(const std::filesystem::path& root, std::string_view prefix, std::string_view worker_id) {
    host::WorkerDir dir = host::private_worker_dir(root, prefix, worker_id);
    if (dir.refused) wire::log_event(wire::LogLevel::Warn, kWorkerLogTarget, dir.refused->message());
    if (dir.failed) wire::log_event(wire::LogLevel::Error, kWorkerLogTarget, dir.failed->message());
    return dir;
}

// What a shipped filter holds: its pickled form, its node id and interpreter.
std::uint64_t shipped_filter_bytes(Filter& filter) {
    std::any self = filter.as_any();
    auto* const* shipped = std::any_cast<host::SubprocessFilter*>(&self);
    if (!shipped) return 0;
    const host::SubprocessFilter& f = **shipped;
    return f.pickled().size() + f.node_id().size() + f.python().size() + sizeof(host::SubprocessFilter);
}

// A worker killed while it built an environment left that build halfway in
// its directory (a hundred megabytes or more), and a worker that starts
// again builds anew beside it: what no running worker of this id is building
// goes now. Complete environments stay.
void remove_abandoned_builds(const std::filesystem::path& envs_dir) {
    for (const std::string& name : host::remove_abandoned_builds(envs_dir)) {
        wire::log_event(wire::LogLevel::Info, kWorkerLogTarget,
                        "Removed an environment build left halfway by an earlier run: " + name);
    }
}

}  // namespace

namespace {

// The templates' memory is an eighth of the worker's, as announced (a
// `memory` given at start-up lowers it), unless the caller set it.
host::ChildKeeperOptions with_template_budget(host::ChildKeeperOptions children, const Capabilities& capabilities) {
    if (children.template_budget_bytes == 0 && capabilities.ram_bytes > 0)
        children.template_budget_bytes = std::max<std::uint64_t>(1, capabilities.ram_bytes / host::kTemplateBudgetShare);
    return children;
}

}  // namespace

Worker::Worker(std::string worker_id, Capabilities capabilities, std::filesystem::path temp_root,
               host::ChildKeeperOptions children)
    : state_(std::make_unique<State>(with_template_budget(children, capabilities))) {
    auto envs = worker_dir(temp_root, "vorn-envs-", worker_id);
    auto store = worker_dir(temp_root, "vorn-uploads-", worker_id);
    state_->directory_error = store.refused ? store.refused : envs.refused;
    if (!envs.refused && !envs.failed) remove_abandoned_builds(envs.path);
    state_->envs_dir = std::move(envs.path);
    state_->local_store = std::make_shared<LocalDataStore>(std::move(store.path), worker_store_options());
    state_->worker_id = std::move(worker_id);
    state_->capabilities = std::move(capabilities);
    set_library_bound(LibraryBound{kLibraryMaxBytes, kLibraryMaxIdle, {}, {}});
}
Worker::Worker(Worker&&) noexcept = default;
Worker& Worker::operator=(Worker&&) noexcept = default;
Worker::~Worker() = default;

const std::string& Worker::worker_id() const { return state_->worker_id; }
const Capabilities& Worker::capabilities() const { return state_->capabilities; }
const std::shared_ptr<LocalDataStore>& Worker::local_store() const { return state_->local_store; }
FilterLibrary& Worker::library() { return state_->library; }
UploadTable& Worker::store_writes() { return state_->store_writes; }
const host::ChildKeeper& Worker::children() const { return state_->keeper; }
const std::filesystem::path& Worker::envs_dir() const { return state_->envs_dir; }
const std::optional<VornError>& Worker::directory_error() const { return state_->directory_error; }

void Worker::set_env_failure_clock(host::FailureMemo::Now now) {
    state_->env_failures.set_clock(std::move(now));
}

void Worker::set_env_build_limit(std::chrono::milliseconds limit) {
    std::lock_guard lock(state_->env_manager_mutex);
    state_->env_build_limit = limit;
}

void Worker::set_library_bound(LibraryBound bound) {
    if (!bound.filter_bytes) bound.filter_bytes = shipped_filter_bytes;
    state_->library_max_bytes = bound.max_bytes;
    state_->library.set_bound(std::move(bound));
}

std::size_t Worker::trim_library() {
    State& s = *state_;
    const std::vector<std::string> dropped = s.library.trim();
    // The cache's states are copies the library mostly holds too: kept only
    // within what the library leaves of the bound, they cost a refit at worst.
    const std::uint64_t in_library = s.library.held_bytes();
    s.cache->shrink_to(in_library < s.library_max_bytes ? s.library_max_bytes - in_library : 0);
    if (!dropped.empty()) {
        wire::log_event(wire::LogLevel::Info, kWorkerLogTarget,
                          "Filter library: dropped " + std::to_string(dropped.size()) +
                              " nodes not used lately (first: " + wire::log_text(dropped.front()) + "); " +
                              std::to_string(held_state_bytes()) + " bytes held");
    }
    return dropped.size();
}

std::uint64_t Worker::held_state_bytes() const { return state_->library.held_bytes() + state_->cache->held_bytes(); }

void Worker::set_shared_store(std::shared_ptr<const DataStore> store) { state_->shared_store = std::move(store); }

WorkerToCoordinator Worker::registration_message() const {
    return WorkerToCoordinator{WorkerToCoordinator::Register{state_->worker_id, state_->capabilities}};
}

// The child is given the state once (and decodes it once) and each chunk's
// FORWARD names it, so a fitted model of megabytes is not carried, copied
// and unpickled with every chunk. The run's share of the state goes, as the
// child holds it now. A node whose child refuses to hold it sends it with
// each chunk, and fails (or not) there as it would have.
void Worker::hold_chunk_states(const ExecutionPlan& plan, RunFilters& run) {
    for (std::string_view id : plan.node_ids()) {
        const Value* state = run.library.get_state(id);
        FilterPtr filter = run.library.get(id);
        if (!state || state->is_empty() || !filter) continue;
        if (filter->meta().stream_mode.kind != StreamMode::Kind::Independent) continue;
        std::any self = filter->as_any();
        auto* const* child = std::any_cast<host::SubprocessFilter*>(&self);
        if (!child || !(*child)->process() || (*child)->holds_state()) continue;
        auto holding = (*child)->holding(*state);
        if (!holding) {
            wire::log_event(wire::LogLevel::Debug, kWorkerLogTarget,
                            "Node " + wire::log_text(id) + " sends its state with each chunk: " +
                                wire::log_text(holding.error().message()));
            continue;
        }
        run.library.register_filter(std::string(id), std::move(*holding));
        run.library.set_state(std::string(id), Value::empty());
    }
}

std::vector<runtime::FittedFilter> Worker::stages_for(const ExecutionPlan& plan, const RunFilters& run) {
    std::vector<runtime::FittedFilter> stages;
    for (std::string_view id : plan.node_ids()) {
        FilterPtr filter = run.library.get(id);
        if (!filter) continue;  // a node the library does not hold is left out of the stream
        const Value* state = run.library.get_state(id);
        stages.push_back(runtime::FittedFilter{std::string(id), state ? state->clone() : Value::empty(), filter});
    }
    return stages;
}

}  // namespace vorn::server
