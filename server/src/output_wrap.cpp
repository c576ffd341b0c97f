// A plan's output travels inside the answer while its JSON text stays below
// the reference threshold; a larger one is left in the worker's local store
// and named by a reference that the client fetches from "/download".
#include "vorn/core/cache_key.hpp"
#include "vorn/core/value_json.hpp"
#include "vorn/server/log_target.hpp"
#include "vorn/server/worker.hpp"
#include "vorn/wire/log.hpp"
#include "worker_state.hpp"

namespace vorn::server {

OutputDelivery Worker::wrap_output(Value output) {
    // Encoded once: the text that is measured is the one hashed, stored and,
    // by "/download", sent as it is.
    const std::string text = value_to_json_text(output);
    if (travels_inline(text.size())) return OutputDelivery::inline_value(std::move(output));
    auto ref = state_->store_writes.store_text(*state_->local_store, CacheKey::hash_data(text), text);
    if (!ref) {
        // Delivery never fails: a store that refuses only makes the answer large.
        wire::log_event(wire::LogLevel::Warn, kWorkerLogTarget,
                          "Failed to store large output, sending it inline: " + ref.error().message());
        return OutputDelivery::inline_value(std::move(output));
    }
    return OutputDelivery::reference(std::move(*ref));
}

}  // namespace vorn::server
