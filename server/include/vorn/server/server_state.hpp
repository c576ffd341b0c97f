// ServerState: what the router, every WebSocket session, every stream and the
// upload-expiry task share. Each table has its own mutex; the lock order is
// worker, then streams, then a child's own, and the upload table's mutex is
// never nested with another.
#pragma once

#include <chrono>
#include <filesystem>
#include <unordered_map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vorn/core/cache_key.hpp"
#include "vorn/core/store/local_data_store.hpp"
#include "vorn/server/stream_table.hpp"
#include "vorn/server/worker.hpp"

namespace vorn::server {

struct ServerState {
    ServerState(Worker w, std::filesystem::path work_root, std::optional<std::string> token)
        : work_root(std::move(work_root)),
          auth_token(std::move(token)),
          local_store(w.local_store()),
          worker(std::move(w)) {}

    std::filesystem::path work_root;
    std::optional<std::string> auth_token;
    std::shared_ptr<LocalDataStore> local_store;

    std::mutex worker_mutex;
    Worker worker;

    std::mutex uploads_mutex;
    std::unordered_map<CacheKey, std::chrono::steady_clock::time_point> temp_uploads;

    StreamTable streams;
};

}  // namespace vorn::server
