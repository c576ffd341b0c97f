// ServerState: what the router, every WebSocket session, every stream and the
// upload-expiry task share. Each table has its own mutex; the lock order is
// worker, then streams (see StreamTable: a stream's own lock, under which its
// child's is taken, is never held with them), and the upload table's mutex
// is never nested with another but its own holds' mutex (a leaf).
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vorn/host/envs/env_manager.hpp"
#include "vorn/server/stream_table.hpp"
#include "vorn/server/upload_table.hpp"
#include "vorn/server/worker.hpp"
#include "vorn/store/local_data_store.hpp"
#include "vorn/wire/json_writer.hpp"

namespace vorn::server {

struct ServerState {
    // Job environments in `job_envs_dir` (conda not used), job directories
    // under `work_root`.
    ServerState(Worker w, const std::filesystem::path& job_envs_dir, std::filesystem::path work_root,
                std::optional<std::string> token)
        : env_manager(job_envs_dir, false),
          work_root(std::move(work_root)),
          auth_token(std::move(token)),
          local_store(w.local_store()),
          worker(std::move(w)),
          registration_text(worker.registration_message().serialize()),
          registration_json(wire::to_text(worker.registration_message().to_json_document())),
          uploads(worker.store_writes()) {}

    // Job environments beside the work root, in "vorn-envs": "/tmp/vorn-work"
    // gives the usual "/tmp/vorn-envs".
    ServerState(Worker w, std::filesystem::path work_root, std::optional<std::string> token)
        : ServerState(std::move(w), work_root.parent_path() / "vorn-envs", work_root, std::move(token)) {}

    // Environments of Python jobs (plans have the worker's own).
    host::EnvManager env_manager;
    std::filesystem::path work_root;
    // Never written into a log, an error text or a stderr line.
    std::optional<std::string> auth_token;
    std::shared_ptr<LocalDataStore> local_store;

    // Held by a plan and a stream start; never across a socket write. Their
    // environments are prepared before, without it (prepare_environment).
    std::mutex worker_mutex;
    Worker worker;
    // The worker's id and capabilities never change, so its registration
    // message is built once: a status request and "/info" answer at once,
    // also while a plan holds the worker.
    const std::string registration_text;  // fields in declaration order
    const std::string registration_json;  // the "/info" body, keys sorted

    // The worker's own: its large outputs are written under the same lock.
    UploadTable& uploads;

    StreamTable streams;
};

}  // namespace vorn::server
