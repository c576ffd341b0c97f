/*
 * Brings a worker up and serves until the server returns. The capabilities are worked out first,
 * from the detected machine, the configured limits and the extra tags. Once the server listens, a
 * callback prints the start lines, probes the Python that filters will run under and, if a
 * coordinator is configured, registers there, in that order. A failed probe or registration is
 * only reported; a worker directory error or a server failure is what reaches the caller as a
 * status.
 */
#include "vorn/python/worker_startup.hpp"

#include <patchlevel.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "vorn/client/http_reason.hpp"
#include "vorn/client/redact.hpp"
#include "vorn/core/url_query.hpp"
#include "vorn/host/capabilities_summary.hpp"
#include "vorn/host/detect.hpp"
#include "vorn/host/process.hpp"
#include "vorn/host/resource_limits.hpp"
#include "vorn/server/log_target.hpp"
#include "vorn/server/serve.hpp"
#include "vorn/server/worker.hpp"
#include "vorn/store/file_io.hpp"
#include "vorn/store/http_client.hpp"
#include "vorn/wire/json_writer.hpp"
#include "vorn/wire/log.hpp"

namespace vorn::python {

namespace {

// One whole line to standard error, so lines of other threads never interleave inside it.
void say(const std::string& line) {
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    // An empty pattern matches at every position, so the loop below would never end.
    if (from.empty()) return text;
    // The search resumes after the inserted text, so a replacement that contains the pattern is
    // not expanded again.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The interpreter's minor version and path on two lines, then whether it
// imports cloudpickle (its exit status).
constexpr const char* kProbe =
    "import sys\n"
    "sys.stdout.write('%d.%d\\n%s\\n' % (sys.version_info[0], sys.version_info[1], sys.executable))\n"
    "sys.stdout.flush()\n"
    "import cloudpickle\n";

// Covers the whole probe, the cloudpickle import included.
constexpr std::chrono::seconds kProbeTimeout{30};

// "3.12": digits, one dot, digits.
bool looks_like_version(std::string_view text) {
    const std::size_t dot = text.find('.');
    // Refuses ".12" and "3.", where one side of the dot has no digits.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == text.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A second dot fails here too, so "3.12.1" is refused.
        if (i != dot && (text[i] < '0' || text[i] > '9')) return false;
    }
    return true;
}

// Taken from the Python headers this was built with, as major and minor only, the form the probe
// prints.
std::string own_python_version() { return std::to_string(PY_MAJOR_VERSION) + "." + std::to_string(PY_MINOR_VERSION); }

}  // namespace

// Runs the probe in the given interpreter and turns what it printed and how it exited into
// warnings; an empty list means that both the version and cloudpickle are fine. An interpreter
// that cannot be started yields a single warning, since there is nothing further to compare.
std::vector<std::string> child_python_warnings(const std::string& python, std::string_view own_version) {
    host::SpawnOptions spawn;
    spawn.argv = {python, "-c", kProbe};
    auto out = host::run_command(std::move(spawn), kProbeTimeout);
    if (!out) {
        return {"Filters will run under '" + python + "', which cannot be started: " + out.error().message() +
                "; every plan will fail"};
    }
    // A view into the probe's result, which must stay alive while the version and path are cut out
    // of it.
    std::string_view said(out->stdout_text);
    const std::size_t eol = said.find('\n');
    // Without a newline `eol` is npos, the largest size, so the minimum is 64 and at most that
    // much of unexpected output is quoted.
    const std::string version(said.substr(0, std::min(eol, std::size_t{64})));
    std::string path;
    if (eol != std::string_view::npos) {
        std::string_view rest = said.substr(eol + 1);
        path = std::string(rest.substr(0, std::min(rest.find('\n'), std::size_t{4096})));
    }
    const std::string named =
        "'" + python + "'" + (path.empty() ? std::string() : " (" + store::text_lossy(path) + ")");
    std::vector<std::string> warnings;
    // A plain text comparison: "3.11" against "3.12" warns, and so does a probe that printed
    // nothing.
    if (version != own_version) {
        const std::string what = looks_like_version(version) ? "Python " + version
                                 : version.empty()          ? std::string("of unknown version")
                                                            : "of unknown version (it said '" +
                                                                  store::text_lossy(version) + "')";
        warnings.push_back("Filters will run under " + named + ", " + what +
                           ", not this worker's Python " + std::string(own_version) +
                           ": clients must run the same minor version as the interpreter of their filters");
    }
    // The probe flushes its two lines before importing cloudpickle, so a failed import still
    // leaves the version and path to report. A timeout counts as a failed import, and this warning
    // can follow the one about the version.
    if (out->timed_out || !out->status.success()) {
        warnings.push_back("Filters will run under " + named +
                           ", which cannot import cloudpickle: every plan will fail to load its filters");
    }
    return warnings;
}

// A configured id wins, then the host name, and the process id serves only when the host name
// cannot be read.
std::string startup_worker_id(const WorkerOptions& options) {
    if (options.worker_id) return *options.worker_id;
    // Zero-filled and passed one byte short, so the name stays terminated even when gethostname
    // cuts it off without a terminator.
    char name[256] = {0};
    if (::gethostname(name, sizeof name - 1) == 0) return store::text_lossy(name);
    return "worker_" + std::to_string(::getpid());
}

Capabilities startup_capabilities(const WorkerOptions& options) {
    host::ResourceLimits limits{options.cpus, options.memory, options.gpus, options.max_concurrent};
    Capabilities caps = host::with_limits(host::detect_capabilities(), limits);
    // Adds only tags not yet present: with "gpu" already there, options of "gpu" and "lab" add
    // just "lab". Repeats within the options collapse the same way.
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

// Returns nothing on purpose of control flow: each outcome ends in one printed line, so a worker
// whose registration fails goes on serving.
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
            // The error text may quote the full URL, query included. The URL is swapped for its
            // bare form first, because masking the token beforehand could alter the URL and stop
            // it matching; redaction then covers the token elsewhere in the text.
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

Status run_worker(const WorkerOptions& options, const std::string& worker_id, std::stop_token stop) {
    Capabilities caps = startup_capabilities(options);
    // Keeps the failure path at the end from printing the start lines a second time.
    bool announced = false;
    // The start lines and the registration name the port bound, so that a
    // worker asked for port 0 says which one it serves on (a coordinator told
    // port 0 could never reach it); a worker that cannot serve names the one
    // it was given and does not register.
    const auto announce = [&](std::uint16_t port) {
        announced = true;
        say("Vorn worker '" + worker_id + "' starting on port " + std::to_string(port));
        say("Capabilities: " + host::capabilities_summary(caps));
        // The probe runs synchronously, so registration, which follows the announcement, can be
        // held up for as long as the probe's timeout.
        for (const std::string& warning :
             child_python_warnings(std::string(server::kDefaultPython), own_python_version())) {
            // Sent as log events, unlike the plain lines above, so an installed log sink receives
            // them.
            wire::log_event(wire::LogLevel::Warn, server::kWorkerLogTarget, warning);
        }
    };
    server::Worker worker(worker_id, caps);
    // Before a coordinator hears of a worker that will not serve.
    if (const auto& refused = worker.directory_error()) {
        // No port has been bound yet, so the start lines name the requested one.
        announce(options.port);
        return std::unexpected(*refused);
    }
    const auto on_listening = [&](std::uint16_t port) {
        announce(port);
        if (options.coordinator) {
            register_with_coordinator(*options.coordinator, options.token,
                                      registration_body(worker_id, port, caps));
        }
        if (options.token) say("Authentication enabled");
        // Accepted as any other token, but it guards nothing that a peer
        // would have to find out.
        if (options.token && options.token->empty()) {
            wire::log_event(wire::LogLevel::Warn, server::kWorkerLogTarget,
                            "The token is empty: any peer that presents an empty token is let in");
        }
    };
    const std::string address = "0.0.0.0:" + std::to_string(options.port);
    // The choice rests on whether a token is set, not on its content: an empty token still takes
    // the authenticated path.
    Status served = options.token ? server::serve_worker_authenticated(address, std::move(worker), *options.token,
                                                                      std::move(stop), on_listening)
                                  : server::serve_worker(address, std::move(worker), std::move(stop), on_listening);
    // Reached without an announcement when the server failed before listening. A failure after
    // that has already printed its start lines and only returns its status.
    if (!served && !announced) announce(options.port);
    return served;
}

}  // namespace vorn::python
