/*
 * Gets a value ready as a plan's input and runs a serialized plan on one worker. An input becomes
 * a reference in the given store, an inline value or an HTTP upload, tried in that order. A run
 * uses one WorkerCall twice: first to exchange the plan for its result, then to fetch the output
 * that a successful result names.
 */
#include "vorn/client/plan_exchange.hpp"

#include "vorn/client/refusal.hpp"
#include "vorn/core/cache_key.hpp"
#include "vorn/core/value_json.hpp"
#include "vorn/protocol/coordinator_to_worker.hpp"
#include "vorn/protocol/worker_to_coordinator.hpp"

namespace vorn::client {

Result<InputSource> prepare_input(const Value& x, const DataStore* store, const WorkerEntry& worker,
                                  const TransferOptions& options) {
    std::string text = value_to_json_text(x);
    // A given store is used whatever the value's size. The key is the hash of the JSON text, so
    // values with equal text get equal keys.
    if (store) {
        VORN_TRY(DataRef ref, store->put(CacheKey::hash_data(text), x));
        return InputSource::reference(std::move(ref));
    }
    if (travels_inline(text.size())) return InputSource::inline_value(x);
    VORN_TRY(DataRef ref, http_upload(http_base(worker.address) + "/upload", std::move(text), worker.token, options));
    return InputSource::reference(std::move(ref));
}

namespace {

Result<PlanResult> send_plan(const WorkerCall& call, const SerializedPlan& plan) {
    VORN_TRY(WorkerToCoordinator reply, call.send(CoordinatorToWorker{CoordinatorToWorker::AssignPlan{plan}},
                                                  WorkerCall::Awaits::PlanResult, kWorkerClosedWithoutResult));
    // std::get throws on any other alternative, so this relies on send returning only the reply
    // kind it was told to await.
    return std::move(std::get<WorkerToCoordinator::PlanResult>(reply.v).result);
}

}  // namespace

Result<PlanResult> exchange_plan(const WorkerEntry& worker, const SerializedPlan& plan,
                                 const WorkerCallOptions& options) {
    return send_plan(WorkerCall(worker, options), plan);
}

Result<RemoteRun> run_plan_on_worker(const WorkerEntry& worker, const SerializedPlan& plan,
                                     const WorkerCallOptions& options) {
    const WorkerCall call(worker, options);
    VORN_TRY(PlanResult result, send_plan(call, plan));
    // Must come before the std::get below, which throws when the result is not a Success.
    if (const auto* failed = result.as_failed()) {
        return std::unexpected(
            VornError::other(std::string(kRemotePrefix) + worker_text(failed->error, worker.token)));
    }
    auto& success = std::get<PlanResult::Success>(result.v);
    VORN_TRY(Value output, call.fetch(success.output, kPlanDownload));
    return RemoteRun{std::move(output), std::move(success.states)};
}

}  // namespace vorn::client
