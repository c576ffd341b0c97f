#include "vorn/client/plan_exchange.hpp"

#include "vorn/client/redact.hpp"
#include "vorn/client/refusal.hpp"
#include "vorn/core/cache_key.hpp"
#include "vorn/core/value_json.hpp"
#include "vorn/worker/coordinator_to_worker.hpp"
#include "vorn/worker/worker_to_coordinator.hpp"

namespace vorn::client {

Result<InputSource> prepare_input(const Value& x, const DataStore* store, const WorkerEntry& worker,
                                  const TransferOptions& options) {
    std::string text = value_to_json_text(x);
    if (store) {
        VORN_TRY(DataRef ref, store->put(CacheKey::hash_data(text), x));
        return InputSource::reference(std::move(ref));
    }
    if (travels_inline(text.size())) return InputSource::inline_value(x);
    VORN_TRY(DataRef ref, http_upload(http_base(worker.address) + "/upload", std::move(text), worker.token, options));
    return InputSource::reference(std::move(ref));
}

Result<PlanResult> exchange_plan(const WorkerEntry& worker, const SerializedPlan& plan,
                                 const ExchangeOptions& options) {
    VORN_TRY(WsClient ws, WsClient::connect(ws_url(worker.address, worker.token), options.ws));
    VORN_CHECK(ws.send_text(CoordinatorToWorker{CoordinatorToWorker::AssignPlan{plan}}.serialize()));
    for (;;) {
        auto item = ws.read();
        if (!item || item->kind != WsItem::Kind::Text) {
            ws.drop();
            return std::unexpected(VornError::other(std::string(kWorkerClosedWithoutResult)));
        }
        if (auto message = WorkerToCoordinator::deserialize(item->data)) {
            if (!message->is<WorkerToCoordinator::PlanResult>()) continue;
            ws.close();
            return message->as<WorkerToCoordinator::PlanResult>().result;
        }
        if (auto refusal = refusal_text(item->data)) {
            ws.drop();
            return std::unexpected(VornError::other(std::string(kRemotePrefix) + redact_urls(*refusal)));
        }
    }
}

Result<RemoteRun> run_plan_on_worker(const WorkerEntry& worker, const SerializedPlan& plan,
                                     const ExchangeOptions& options) {
    VORN_TRY(PlanResult result, exchange_plan(worker, plan, options));
    if (const auto* failed = result.as_failed()) {
        return std::unexpected(VornError::other(std::string(kRemotePrefix) + redact_urls(failed->error)));
    }
    auto& success = std::get<PlanResult::Success>(result.v);
    VORN_TRY(Value output, resolve_output(success.output, worker.address, worker.token, options.http));
    return RemoteRun{std::move(output), std::move(success.states)};
}

}  // namespace vorn::client
