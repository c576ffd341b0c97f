#include "vorn/client/ws_transport.hpp"

#include "joined_thread.hpp"
#include "vorn/client/redact.hpp"
#include "vorn/client/refusal.hpp"
#include "vorn/client/worker_entry.hpp"
#include "vorn/core/store/data_ref_wire.hpp"
#include "vorn/core/store/http_client.hpp"
#include "vorn/core/url_query.hpp"
#include "vorn/core/util.hpp"
#include "vorn/core/value_json.hpp"

namespace vorn::client {

namespace {

std::unexpected<VornError> other(std::string text) { return std::unexpected(VornError::other(std::move(text))); }

std::unexpected<VornError> unexpected_reply(std::string_view expected, const WorkerToCoordinator& reply) {
    return other("expected " + std::string(expected) + ", got: " + reply.fmt());
}

}  // namespace

WsTransport::WsTransport(std::string url, std::optional<std::string> token, WsTransportOptions options)
    : url_(std::move(url)), token_(std::move(token)), options_(std::move(options)) {}

Result<WorkerToCoordinator> WsTransport::send_msg(const CoordinatorToWorker& message) const {
    VORN_TRY(WsClient ws, WsClient::connect(ws_url(url_, token_), options_.ws));
    VORN_CHECK(ws.send_text(message.serialize()));
    for (;;) {
        auto item = ws.read();
        if (!item || item->kind != WsItem::Kind::Text) {
            ws.drop();
            return other(std::string(kWorkerClosedWithoutResponse));
        }
        if (auto reply = WorkerToCoordinator::deserialize(item->data)) {
            ws.close();
            return std::move(*reply);
        }
        if (auto refusal = refusal_text(item->data)) {
            ws.drop();
            return other(std::string(kRemotePrefix) + redact_urls(*refusal));
        }
    }
}

Result<Value> WsTransport::resolve_output(const OutputDelivery& output) const {
    if (const auto* in = std::get_if<OutputDelivery::Inline>(&output.v)) return in->value;
    const DataRef& ref = std::get<OutputDelivery::Reference>(output.v).data_ref;
    std::string url = http_base(url_) + "/download";
    const std::string ref_json = data_ref_to_json_text(ref);
    url = token_ ? with_query(std::move(url), {{"ref", ref_json}, {"token", *token_}})
                 : with_query(std::move(url), {{"ref", ref_json}});
    store::HttpClientOptions settings;
    settings.connect_timeout_seconds = options_.http.timeout_seconds;
    settings.timeout_seconds = options_.http.timeout_seconds;
    settings.ca_file = options_.http.extra_ca_file;
    auto job = [url = std::move(url), token = token_, settings = std::move(settings)]() -> Result<Value> {
        const store::HttpClient client(settings);
        store::HttpRequest request;
        request.method = "GET";
        request.url = url;
        auto response = client.send(request);
        if (!response) return other("HTTP download: " + redact(response.error().message(), token));
        // The status is not examined: an error answer carries no value text.
        auto value = value_from_json_text(response->body);
        if (!value) return other("deserialize: " + value.error().message());
        return std::move(*value);
    };
    return detail::run_joined<Value>(std::move(job), "download thread panicked");
}

Result<RemoteRun> WsTransport::execute(const ExecutionPlan& plan, const FilterLibrary&, const Value& input,
                                       const Value* y, bool fit) {
    SerializedPlan serialized;
    serialized.plan_id = util::timestamp_id(kTransportPlanPrefix);
    serialized.plan = plan;
    serialized.input = InputSource::inline_value(input);
    serialized.mode = fit ? ExecutionMode::fit(y ? std::optional<Value>(*y) : std::nullopt, std::nullopt)
                          : ExecutionMode::forward();
    serialized.metadata = wire::JsonObject{};
    VORN_TRY(WorkerToCoordinator reply,
             send_msg(CoordinatorToWorker{CoordinatorToWorker::AssignPlan{std::move(serialized)}}));
    if (!reply.is<WorkerToCoordinator::PlanResult>()) return unexpected_reply("PlanResult", reply);
    const PlanResult& result = reply.as<WorkerToCoordinator::PlanResult>().result;
    if (const auto* failed = result.as_failed()) return other(std::string(kRemotePrefix) + redact_urls(failed->error));
    const auto& success = *result.as_success();
    VORN_TRY(Value output, resolve_output(success.output));
    return RemoteRun{std::move(output), success.states};
}

Result<NodeValueMap> WsTransport::get_state(const std::vector<std::string>& node_ids) {
    VORN_TRY(WorkerToCoordinator reply, send_msg(CoordinatorToWorker{CoordinatorToWorker::GetState{"", node_ids}}));
    if (!reply.is<WorkerToCoordinator::StateResult>()) return unexpected_reply("StateResult", reply);
    return reply.as<WorkerToCoordinator::StateResult>().states;
}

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
