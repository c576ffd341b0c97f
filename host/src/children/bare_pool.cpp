// The keeper's own pool: fork servers and Python children.
#include "bare_pool_impl.hpp"

namespace vorn::host {

Result<std::shared_ptr<ForkServer>> ProcessLaunch::start_server(const std::string& python,
                                                                const std::atomic<bool>* stop) {
    // Either step's failure returns early and lets go of this handle, so a caller only ever
    // receives a server that reported ready within the limit.
    VORN_TRY(std::shared_ptr<ForkServer> server, ForkServer::start(python));
    VORN_CHECK(server->ready(kForkServerStartLimit, stop));
    return server;
}

Result<PythonProcess> ProcessLaunch::fork(ForkServer& server, std::chrono::milliseconds limit) {
    return server.fork(limit);
}

bool ProcessLaunch::usable(const ForkServer& server) { return server.usable(); }

bool ProcessLaunch::silent(const ForkServer& server) { return server.silent(); }

std::string ProcessLaunch::failure(const ForkServer& server) {
    // A server can be retired without a recorded failure; the fallback still gives the log a
    // reason that names it.
    return server.failure().value_or(server.name() + " retired");
}

std::string ProcessLaunch::describe(const ForkServer& server) {
    return "fork server (" + server.python() + ", pid " + std::to_string(server.pid()) + ")";
}

void ProcessLaunch::end_now(ForkServer& server) { server.end_now(); }

Result<PythonProcess> ProcessLaunch::start(const std::string& python) {
    // The child dies with the thread that calls this, so call it only from a thread that outlives
    // the child's work.
    return PythonProcess::start(python, ChildLifetime::DieWithSpawningThread);
}

// Asking also reaps: a child that has ended is collected here, which is why it is taken by
// non-const reference.
std::optional<ExitStatus> ProcessLaunch::ended(PythonProcess& child) { return child.reap_if_ended(); }

bool ProcessLaunch::ended_by_worker(const PythonProcess& child) { return child.ended_with_its_server(); }

std::shared_ptr<ForkServer> ProcessLaunch::server_of(const PythonProcess& child) { return child.reaper(); }

pid_t ProcessLaunch::pid(const PythonProcess& child) { return child.pid(); }

std::optional<ExitStatus> ProcessLaunch::ended(ForkServer& server) { return server.reap_if_ended(); }

// Matches the header's extern template: the pool's members are compiled once, here, and users of
// the header link to them.
template class BasicBarePool<ProcessLaunch>;

}  // namespace vorn::host
