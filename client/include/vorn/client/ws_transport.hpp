// WsTransport: the runtime's Transport to one remote worker. Each operation
// opens a new WebSocket connection, sends one control message in a text
// frame and takes the first worker message that comes back as the answer; a
// plan output left on the worker is then fetched from its "/download" route.
// Nothing is kept between calls, so calls from several threads run side by
// side. It never calls into Python.
#pragma once

#include <optional>
#include <string>

#include "vorn/client/worker_call.hpp"
#include "vorn/protocol/coordinator_to_worker.hpp"
#include "vorn/protocol/worker_to_coordinator.hpp"
#include "vorn/runtime/transport.hpp"

namespace vorn::client {

inline constexpr std::string_view kTransportPlanPrefix = "remote";
inline constexpr std::string_view kWorkerClosedWithoutResponse = "worker closed without response";

class WsTransport final : public Transport {
public:
    // `url`: the worker's address as registered ("ws://" or "wss://" for any
    // call to connect); `token`: its access token.
    WsTransport(std::string url, std::optional<std::string> token, WorkerCallOptions options = {});

    Result<RemoteRun> execute(const ExecutionPlan& plan, const FilterLibrary& library, const Value& input,
                              const Value* y, bool fit) override;
    Result<NodeValueMap> get_state(const std::vector<std::string>& node_ids) override;
    Status set_state(const NodeValueMap& states) override;
    Result<NodeValueMap> get_gradients(const std::vector<std::string>& node_ids) override;
    Status apply_gradients(const NodeValueMap& gradients) override;

    // One message out, the first worker message back. A text frame that is no
    // worker message is passed over, unless it is the worker's refusal
    // ("remote: {error}"); any other item ends the call with "worker closed
    // without response".
    Result<WorkerToCoordinator> send_msg(const CoordinatorToWorker& message) const;

    // An inline output as it is; a referenced one downloaded: the status is
    // not examined and the body must be a value's JSON text ("HTTP download:
    // {}", "deserialize: {}", "download thread panicked").
    Result<Value> resolve_output(const OutputDelivery& output) const;

    const std::string& url() const { return call_.address(); }
    const std::optional<std::string>& token() const { return call_.token(); }

private:
    WorkerCall call_;
};

}  // namespace vorn::client
