// The filters a plan or stream brings run in one Python child of their own,
// each seen by the runtime as a SubprocessFilter of the worker's library.
#include "vorn/host/python_process.hpp"
#include "vorn/host/subprocess_filter.hpp"
#include "vorn/server/log_target.hpp"
#include "vorn/server/worker.hpp"
#include "vorn/worker/log.hpp"
#include "worker_state.hpp"

namespace vorn::server {

namespace {

void log(worker::LogLevel level, std::string message) { worker::log_event(level, kWorkerLogTarget, message); }

}  // namespace

Status Worker::load_filters(const std::vector<SerializedFilter>& filters, const std::string& python, bool send_states) {
    if (filters.empty()) return {};
    std::vector<host::ChildFilter> children;
    for (const SerializedFilter& f : filters)
        children.push_back(host::ChildFilter{f.node_id, f.pickled_filter, f.trainable});
    log(worker::LogLevel::Info, "Spawning Python process for " + std::to_string(filters.size()) + " filters");
    auto spawned = host::PythonProcess::spawn(python, children);
    if (!spawned) {
        log(worker::LogLevel::Error, "Failed to spawn Python process: " + spawned.error().message());
        return std::unexpected(std::move(spawned).error());
    }
    if (send_states) {
        for (const SerializedFilter& f : filters) {
            if (!f.state) continue;
            log(worker::LogLevel::Info, "Loading trained state from previous epoch");
            // A state the child cannot take leaves it with the filter as pickled.
            if (auto set = spawned->set_state(f.node_id, *f.state); !set)
                log(worker::LogLevel::Warn, "Failed to load state (will use fresh weights)");
        }
    }
    auto shared = std::make_shared<host::SharedPythonProcess>(std::move(*spawned));
    for (const SerializedFilter& f : filters) {
        auto filter = std::make_shared<host::SubprocessFilter>(f.node_id, shared, f.trainable, f.pickled_filter);
        // A state held under this id belongs to the filter registered there
        // before; another filter (another pickle) sent without a state must
        // not be handed it: a stateless filter gets None, as it does locally.
        const auto before = state_->library.config_hash(f.node_id);
        const bool other_filter = before && *before != filter->config_hash();
        state_->library.register_filter(f.node_id, std::move(filter));
        if (f.state) {
            state_->library.set_state(f.node_id, f.state->clone());
        } else if (other_filter && state_->library.get_state(f.node_id)) {
            state_->library.set_state(f.node_id, Value::empty());
        }
    }
    log(worker::LogLevel::Info, "Filters registered, Python process ready");
    return {};
}

}  // namespace vorn::server
