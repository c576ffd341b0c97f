/*
 * Runs a worker server in the foreground: the address is split into host and port, the server is
 * started, and the calling thread then blocks until the server ends. Both public entry points lead
 * to the same helper and differ in whether a token goes into the server's state. A stop request is
 * the one ending that counts as success.
 */
#include "vorn/server/serve.hpp"

#include <charconv>
#include <optional>

#include "vorn/server/server_log_target.hpp"
#include "vorn/server/worker_server.hpp"
#include "vorn/wire/log.hpp"

namespace vorn::server {

namespace {

Status serve(std::string_view address, Worker worker, std::optional<std::string> token, std::stop_token stop,
             const OnListening& on_listening) {
    // The last colon splits, so a host may contain colons itself: "[::1]:8080" gives host "[::1]"
    // and port 8080.
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(VornError::other("invalid address: " + std::string(address)));
    ServerOptions options;
    options.host = std::string(address.substr(0, colon));
    const auto port_text = address.substr(colon + 1);
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), options.port);
    // The whole rest must be a number that fits the port's type: "80x" stops at the x, and an
    // empty port fails with an error code.
    if (ec != std::errc{} || end != port_text.data() + port_text.size()) {
        return std::unexpected(VornError::other("invalid address: " + std::string(address)));
    }
    // Noted now because the token is moved into the state below, and the log line still needs to
    // know.
    const bool authenticated = token.has_value();
    auto state = std::make_shared<ServerState>(std::move(worker), std::string(kJobEnvsDir), std::string(kJobWorkRoot),
                                               std::move(token));
    options.on_bound = on_listening;
    const std::string host = options.host;
    VORN_TRY(auto server, WorkerServer::start(std::move(state), std::move(options)));
    // The bound port, which differs from the one asked for when that was 0.
    wire::log_event(wire::LogLevel::Info, kServerLogTarget,
                      "Worker server listening on " + host + ":" + std::to_string(server->port()) +
                          (authenticated ? " (authenticated)" : ""));
    {
        // Runs at once when the stop came before the server was up.
        const std::stop_callback on_stop(stop, [&server] { server->stop(); });
        // Blocks until the server has ended. The callback goes out of scope before `server` does,
        // and its destructor waits for a call still running on another thread, so the captured
        // reference stays valid.
        server->wait();
    }
    if (stop.stop_requested()) return {};
    return std::unexpected(VornError::other("worker server stopped"));
}

}  // namespace

Status serve_worker(std::string_view address, Worker worker, std::stop_token stop, const OnListening& on_listening) {
    return serve(address, std::move(worker), std::nullopt, std::move(stop), on_listening);
}

Status serve_worker_authenticated(std::string_view address, Worker worker, std::string token, std::stop_token stop,
                                  const OnListening& on_listening) {
    return serve(address, std::move(worker), std::move(token), std::move(stop), on_listening);
}

}  // namespace vorn::server
