// The last steps of a worker's start-up: bind the address ("0.0.0.0:8080";
// port 0 lets the system pick one), call `on_listening` with the bound port,
// log that the server listens, build the shared state with the usual job
// directories ("/tmp/vorn-envs", "/tmp/vorn-work") and serve until the process
// ends (a Shutdown message ends it) or until `stop` is requested, which stops
// the server (WorkerServer::stop) and returns success. Otherwise each
// returns only with an error.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "vorn/core/error.hpp"
#include "vorn/server/worker.hpp"

namespace vorn::server {

inline constexpr std::string_view kJobEnvsDir = "/tmp/vorn-envs";
inline constexpr std::string_view kJobWorkRoot = "/tmp/vorn-work";

// Runs on the calling thread once the port is bound, before any connection
// is served (ServerOptions::on_bound).
using OnListening = std::function<void(std::uint16_t port)>;

Status serve_worker(std::string_view address, Worker worker, std::stop_token stop = {},
                    const OnListening& on_listening = {});
Status serve_worker_authenticated(std::string_view address, Worker worker, std::string token,
                                  std::stop_token stop = {}, const OnListening& on_listening = {});

}  // namespace vorn::server
