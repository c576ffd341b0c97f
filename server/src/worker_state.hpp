// The fields behind a Worker, shared by the files that implement it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "env_builds.hpp"
#include "vorn/host/envs/env_manager.hpp"
#include "vorn/host/envs/failure_memo.hpp"
#include "vorn/runtime/event_bus.hpp"
#include "vorn/runtime/memory_cache.hpp"
#include "vorn/server/worker.hpp"

namespace vorn::server {

struct Worker::State {
    explicit State(host::ChildKeeperOptions children) : keeper(children) {}

    // First, so it is destroyed last: its thread ends the children that the
    // fields below let go of.
    host::ChildKeeper keeper;
    std::string worker_id;
    Capabilities capabilities;
    std::filesystem::path envs_dir;
    std::optional<VornError> directory_error;
    // Made at the first plan that names packages: it asks the default
    // interpreter for its pickler's version, which plans without
    // requirements never need. Builds run outside the worker's mutex, so it
    // is made under a mutex of its own.
    std::mutex env_manager_mutex;
    std::optional<host::EnvManager> env_manager;
    // Each build's time limit, given to the manager when it is made.
    std::chrono::milliseconds env_build_limit = host::kBuildTimeLimit;
    EnvBuilds env_builds{kMaxEnvBuildsAtOnce};
    // Requirements whose environment failed lately, by their hash: their
    // plans take the default interpreter at once instead of failing the
    // same build again on every call.
    host::FailureMemo env_failures{kEnvFailureMemory};
    // Plan runs announce their steps here; nobody subscribes, so they are dropped.
    EventBusPtr events = EventBus::make(256);
    std::shared_ptr<MemoryCache> cache = MemoryCache::make_default();
    FilterLibrary library;
    // The bytes the library and the cache may hold together.
    std::uint64_t library_max_bytes = kLibraryMaxBytes;
    std::shared_ptr<LocalDataStore> local_store;
    UploadTable store_writes;
    std::shared_ptr<const DataStore> shared_store;
};

}  // namespace vorn::server
