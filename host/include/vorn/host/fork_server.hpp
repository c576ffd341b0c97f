// ForkServer: one interpreter of the worker's that has run the child
// script's imports and loaded nothing else, and forks a new child for each
// plan on request. A fork costs a millisecond or two where starting an
// interpreter and importing cloudpickle costs tens of milliseconds, and each
// child is still a clean copy: nothing of one plan's child reaches another's.
//
// The server is tied to the thread that starts it (it gets SIGKILL when
// that thread ends) and each child to the server, so the worker's end takes
// every child with it. The server reaps its children and reports each one's
// wait status on a pipe of that child's; the worker signals a child through
// a pidfd, never by a pid that may have been reused.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/core/error.hpp"
#include "vorn/core/unique_fd.hpp"
#include "vorn/host/process.hpp"
#include "vorn/host/python_process.hpp"

namespace vorn::host {

// How long a fork request may wait for the server: its first answer comes
// after the interpreter's start and imports, which a loaded machine can
// stretch to seconds; a server that needs longer is taken for stuck.
inline constexpr std::chrono::seconds kForkAnswerTimeout{60};

class ForkServer : public std::enable_shared_from_this<ForkServer> {
public:
    // Starts `python` with the child script in its serving mode and returns
    // at once. Start it from a thread that lives as long as its children
    // should. Error: "failed to spawn python: {}".
    static Result<std::shared_ptr<ForkServer>> start(std::string_view python);

    // Ends the server (its children have ended: each holds the server).
    ~ForkServer();
    ForkServer(const ForkServer&) = delete;
    ForkServer& operator=(const ForkServer&) = delete;

    // A new child, waiting for its first command (LOAD); it holds this
    // server until it has been reaped. Errors: "fork server ({python})
    // ended ({how})" when the server has ended or ends before answering,
    // "fork server ({python}): {text}" for a refused fork or a broken answer.
    // A failed server is never asked again. The child imports `imports`
    // (module names) itself, as far as it can, before its first
    // command: the server never imports them.
    Result<PythonProcess> fork(std::chrono::milliseconds timeout = kForkAnswerTimeout);
    Result<PythonProcess> fork(const std::vector<std::string>& imports,
                               std::chrono::milliseconds timeout = kForkAnswerTimeout);

    // Whether a fork has succeeded: a server that fails before its first
    // one has an interpreter that cannot serve.
    bool served() const;
    // False once the server has failed: it is never asked again.
    bool usable() const;
    // The server's end when it has ended (it is reaped then), else nothing.
    std::optional<ExitStatus> reap_if_ended();
    const std::string& python() const { return python_; }
    pid_t pid() const { return server_.pid(); }

private:
    ForkServer(Process server, UniqueFd socket, std::string python);
    Result<PythonProcess> fork_locked(const std::vector<std::string>& imports, std::chrono::milliseconds timeout);
    VornError failed(std::string text);

    mutable std::mutex mutex_;  // one request in flight
    Process server_;
    UniqueFd socket_;
    std::string python_;
    bool served_ = false;
    std::optional<std::string> failure_;
};

}  // namespace vorn::host
