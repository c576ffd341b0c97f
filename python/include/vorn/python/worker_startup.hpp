// What Worker.serve does on its serving thread: detect the machine, apply
// the limits and tags, build the worker state, listen on 0.0.0.0, write the
// start lines (naming the port bound), announce the worker to a coordinator
// when one is set, then serve until the process ends. Nothing here touches
// Python.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/core/error.hpp"
#include "vorn/protocol/capabilities.hpp"
#include "vorn/python/py_worker.hpp"

namespace vorn::python {

// The worker's id: the one given, else the host name (bytes that are not
// UTF-8 replaced), else "worker_" and the process id.
std::string startup_worker_id(const WorkerOptions& options);

// Detected capabilities lowered to the limits, the options' tags appended
// after the detected ones, each once.
Capabilities startup_capabilities(const WorkerOptions& options);

// {"address":"ws://0.0.0.0:<port>","capabilities":{...},"worker_id":"<id>"},
// every object with its keys sorted.
std::string registration_body(std::string_view worker_id, std::uint16_t port, const Capabilities& capabilities);

// One POST of the registration body to "<coordinator>/register" (with the
// token form-encoded in the query); the outcome goes to standard error as one
// line, and never stops the start-up. No text written names the token.
void register_with_coordinator(const std::string& coordinator, const std::optional<std::string>& token,
                               const std::string& body);

// What is wrong with `python`, the interpreter that will run the filters, for
// a worker running Python `own_version` ("3.12"): another minor version
// (filters travel as pickles made by clients, which run the worker's version),
// no cloudpickle, or no interpreter at all. One warning text each; none when
// all is well.
std::vector<std::string> child_python_warnings(const std::string& python, std::string_view own_version);

// The whole start-up; returns with the error that ended it, or with success
// once `stop` was requested and the server has stopped.
Status run_worker(const WorkerOptions& options, const std::string& worker_id, std::stop_token stop = {});

}  // namespace vorn::python
