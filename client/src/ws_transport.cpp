/*
 * Runs pipeline work on a remote worker by trading one message for one reply. Each operation wraps
 * its arguments in a coordinator message and passes it through `send_msg`, and a failed send ends
 * the operation with that error. `execute` and the two getters then check the reply's variant
 * before reading it. `execute` also needs a second step, since a successful plan result carries a
 * delivery that must still be resolved into a value.
 */
#include "vorn/client/ws_transport.hpp"

#include "vorn/client/refusal.hpp"
#include "vorn/core/util.hpp"

namespace vorn::client {

namespace {

std::unexpected<VornError> other(std::string text) { return std::unexpected(VornError::other(std::move(text))); }

// Puts the wanted variant's name beside an excerpt of what came: a `StateResult` answering
// `execute` gives "expected PlanResult, got: " and then the excerpt.
std::unexpected<VornError> unexpected_reply(std::string_view expected, const WorkerToCoordinator& reply) {
    return other("expected " + std::string(expected) + ", got: " + reply_excerpt(reply.fmt()));
}

}  // namespace

WsTransport::WsTransport(std::string url, std::optional<std::string> token, WorkerCallOptions options)
    : call_(std::move(url), std::move(token), std::move(options)) {}

// Accepts any message as the reply, so checking its variant is left to the callers.
Result<WorkerToCoordinator> WsTransport::send_msg(const CoordinatorToWorker& message) const {
    return call_.send(message, WorkerCall::Awaits::AnyMessage, kWorkerClosedWithoutResponse);
}

Result<Value> WsTransport::resolve_output(const OutputDelivery& output) const {
    return call_.fetch(output, kTransportDownload);
}

Result<RemoteRun> WsTransport::execute(const ExecutionPlan& plan, const FilterLibrary&, const Value& input,
                                       const Value* y, bool fit) {
    SerializedPlan serialized;
    serialized.plan_id = util::timestamp_id(kTransportPlanPrefix);
    serialized.plan = plan;
    serialized.input = InputSource::inline_value(input);
    // `y` counts only when fitting: a null `y` becomes a fit without targets, and a forward run
    // drops `y` even if one was passed.
    serialized.mode = fit ? ExecutionMode::fit(y ? std::optional<Value>(*y) : std::nullopt, std::nullopt)
                          : ExecutionMode::forward();
    serialized.metadata = wire::JsonObject{};
    VORN_TRY(WorkerToCoordinator reply,
             send_msg(CoordinatorToWorker{CoordinatorToWorker::AssignPlan{std::move(serialized)}}));
    if (!reply.is<WorkerToCoordinator::PlanResult>()) return unexpected_reply("PlanResult", reply);
    // A reference into `reply`, which must therefore outlive every use of `result`, `failed` and
    // `success`.
    const PlanResult& result = reply.as<WorkerToCoordinator::PlanResult>().result;
    if (const auto* failed = result.as_failed()) {
        return other(std::string(kRemotePrefix) + worker_text(failed->error, token()));
    }
    // Dereferenced without a test, so the failed case has to return first.
    const auto& success = *result.as_success();
    // If the output can't be fetched the whole call fails, and the states the worker returned are
    // dropped with it.
    VORN_TRY(Value output, resolve_output(success.output));
    return RemoteRun{std::move(output), success.states};
}
Result<NodeValueMap> WsTransport::get_state(const std::vector<std::string>& node_ids) {
    VORN_TRY(WorkerToCoordinator reply, send_msg(CoordinatorToWorker{CoordinatorToWorker::GetState{"", node_ids}}));
    if (!reply.is<WorkerToCoordinator::StateResult>()) return unexpected_reply("StateResult", reply);
    return reply.as<WorkerToCoordinator::StateResult>().states;
}

// The reply's content is not looked at here; its arrival without an error is the success.
Status WsTransport::set_state(const NodeValueMap& states) {
    VORN_CHECK(send_msg(CoordinatorToWorker{CoordinatorToWorker::SetState{"", states}}));
    return {};
}

Result<NodeValueMap> WsTransport::get_gradients(const std::vector<std::string>& node_ids) {
    VORN_TRY(WorkerToCoordinator reply,
             send_msg(CoordinatorToWorker{CoordinatorToWorker::GetGradients{"", node_ids}}));
    if (!reply.is<WorkerToCoordinator::GradientsResult>()) return unexpected_reply("GradientsResult", reply);
    return reply.as<WorkerToCoordinator::GradientsResult>().gradients;
}

Status WsTransport::apply_gradients(const NodeValueMap& gradients) {
    VORN_CHECK(send_msg(CoordinatorToWorker{CoordinatorToWorker::ApplyGradients{"", gradients}}));
    return {};
}

}  // namespace vorn::client
