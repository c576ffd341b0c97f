// ServerState: what the router, every WebSocket session, every stream and the
// upload-expiry task share. Each table has its own mutex; the lock order is
// worker, then streams, then a child's own, and the upload table's mutex is
// never nested with another.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vorn/core/store/local_data_store.hpp"
#include "vorn/server/stream_table.hpp"
#include "vorn/server/upload_table.hpp"
#include "vorn/server/worker.hpp"

namespace vorn::server {

struct ServerState {
    ServerState(Worker w, std::filesystem::path work_root, std::optional<std::string> token,
                MonotonicClock clock = {})
        : work_root(std::move(work_root)),
          auth_token(std::move(token)),
          local_store(w.local_store()),
          worker(std::move(w)),
          uploads(std::move(clock)) {}

    std::filesystem::path work_root;
    // Never written into a log, an error text or a stderr line.
    std::optional<std::string> auth_token;
    std::shared_ptr<LocalDataStore> local_store;

    // Held by a plan, a stream start, a status request and "/info"; never
    // across a socket write.
    std::mutex worker_mutex;
    Worker worker;

    UploadTable uploads;

    StreamTable streams;
};

}  // namespace vorn::server
