#include "vorn/python/worker_startup.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "vorn/client/http_reason.hpp"
#include "vorn/client/redact.hpp"
#include "vorn/core/store/file_io.hpp"
#include "vorn/core/store/http_client.hpp"
#include "vorn/core/url_query.hpp"
#include "vorn/host/capabilities_summary.hpp"
#include "vorn/host/detect.hpp"
#include "vorn/host/resource_limits.hpp"
#include "vorn/server/serve.hpp"
#include "vorn/server/worker.hpp"
#include "vorn/wire/json_writer.hpp"

namespace vorn::python {

namespace {

// One whole line to standard error, so lines of other threads never interleave inside it.
void say(const std::string& line) {
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    if (from.empty()) return text;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

}  // namespace

std::string startup_worker_id(const WorkerOptions& options) {
    if (options.worker_id) return *options.worker_id;
    char name[256] = {0};
    if (::gethostname(name, sizeof name - 1) == 0) return store::text_lossy(name);
    return "worker_" + std::to_string(::getpid());
}

Capabilities startup_capabilities(const WorkerOptions& options) {
    host::ResourceLimits limits{options.cpus, options.memory, options.gpus, options.max_concurrent};
    Capabilities caps = host::with_limits(host::detect_capabilities(), limits);
    for (const std::string& tag : options.tags) {
        if (std::find(caps.tags.begin(), caps.tags.end(), tag) == caps.tags.end()) caps.tags.push_back(tag);
    }
    return caps;
}

std::string registration_body(std::string_view worker_id, std::uint16_t port, const Capabilities& capabilities) {
    wire::JsonObject body;
    body.set("address", wire::Json("ws://0.0.0.0:" + std::to_string(port)));
    body.set("capabilities", capabilities.to_json_document());
    body.set("worker_id", wire::Json(worker_id));
    return wire::to_text(wire::Json(std::move(body)));
}

void register_with_coordinator(const std::string& coordinator, const std::optional<std::string>& token,
                               const std::string& body) {
    const std::string bare_url = coordinator + "/register";
    const std::string url = token ? with_query(bare_url, {{"token", *token}}) : bare_url;
    // Registration waits as long as the coordinator takes.
    const store::HttpClient client(store::HttpClientOptions{.connect_timeout_seconds = 0, .timeout_seconds = 0});
    auto response = client.send(store::HttpRequest{
        "POST", url, {store::HttpHeader{"Content-Type", "application/json"}}, body});
    if (!response) {
        std::string why = response.error().text();
        if (token) {
            why = replace_all(std::move(why), url, bare_url);
            why = client::redact(why, token);
        }
        say("Could not reach coordinator: " + why);
    } else if (response->ok()) {
        say("Registered with coordinator at " + coordinator);
    } else {
        say("Coordinator registration failed: " + client::status_with_reason(response->status));
    }
}

Status run_worker(const WorkerOptions& options, const std::string& worker_id) {
    Capabilities caps = startup_capabilities(options);
    say("Vorn worker '" + worker_id + "' starting on port " + std::to_string(options.port));
    say("Capabilities: " + host::capabilities_summary(caps));
    server::Worker worker(worker_id, caps);
    const std::string address = "0.0.0.0:" + std::to_string(options.port);
    if (options.coordinator) {
        register_with_coordinator(*options.coordinator, options.token,
                                  registration_body(worker_id, options.port, caps));
    }
    if (!options.token) return server::serve_worker(address, std::move(worker));
    say("Authentication enabled");
    return server::serve_worker_authenticated(address, std::move(worker), *options.token);
}

}  // namespace vorn::python
