// Running a whole serialized plan on one chosen worker: the input made ready
// for the trip (put in the data store, uploaded, or kept inline), the
// AssignPlan message sent over a new WebSocket connection, the wait for the
// first PlanResult, and the output fetched back when it was left on the
// worker. Blocking, on the calling thread; no Python objects.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vorn/client/http_transfers.hpp"
#include "vorn/client/worker_call.hpp"
#include "vorn/client/worker_entry.hpp"
#include "vorn/core/store/data_store.hpp"
#include "vorn/protocol/plan_result.hpp"
#include "vorn/protocol/serialized_plan.hpp"
#include "vorn/runtime/transport.hpp"

namespace vorn::client {

inline constexpr std::string_view kDispatchPlanPrefix = "remote_plan";
inline constexpr std::string_view kWorkerClosedWithoutResult = "worker closed without result";

// With a data store: every input goes there (key: the hash of its compact
// JSON text) and travels as a reference. Without one: an input whose compact
// JSON text reaches 10 MiB is uploaded to `worker` first, a smaller one
// travels inline.
Result<InputSource> prepare_input(const Value& x, const DataStore* store, const WorkerEntry& worker,
                                  const TransferOptions& options = {});

// Sends the plan and waits for the first PlanResult, whatever plan id it
// names: other messages and texts that are no message are passed over, a
// worker's refusal ends the wait with "remote: {error}", anything else with
// "worker closed without result" (WorkerCall::send), followed by the reason
// the worker closed the connection with, when it gave one. The connection is
// closed with a close frame after a result and dropped otherwise.
Result<PlanResult> exchange_plan(const WorkerEntry& worker, const SerializedPlan& plan,
                                 const WorkerCallOptions& options = {});

// exchange_plan, then: Failed gives "remote: {error}" (cut to a few KiB);
// Success gives the output (downloaded from the worker when referenced) and
// the states.
Result<RemoteRun> run_plan_on_worker(const WorkerEntry& worker, const SerializedPlan& plan,
                                     const WorkerCallOptions& options = {});

}  // namespace vorn::client
