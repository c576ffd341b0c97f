// A plan's output travels inside the answer while its JSON text stays below
// the reference threshold; a larger one is left in the worker's local store
// and named by a reference that the client fetches from "/download". A store
// whose disk has no room for it fails the plan, saying why.
#include "vorn/core/cache_key.hpp"
#include "vorn/core/value_json.hpp"
#include "vorn/server/log_target.hpp"
#include "vorn/server/worker.hpp"
#include "vorn/wire/log.hpp"
#include "worker_state.hpp"

namespace vorn::server {

Result<OutputDelivery> Worker::wrap_output(Value output) {
    // Encoded once: the text that is measured is the one hashed, stored and,
    // by "/download", sent as it is.
    const std::string text = value_to_json_text(output);
    if (travels_inline(text.size())) return OutputDelivery::inline_value(std::move(output));
    auto ref = state_->store_writes.store_output(*state_->local_store, CacheKey::hash_data(text), text);
    if (ref) return OutputDelivery::reference(std::move(*ref));
    // A disk without room fails the plan with the reason: sent inline
    // instead, an output this large could pass what its client reads in one
    // message, and the worker would hold it whole once more to send it.
    if (ref.error().no_room) {
        return std::unexpected(VornError::other(std::string(kOutputNotStored) + ref.error().error.message()));
    }
    // A store that refuses for another reason only makes the answer large.
    wire::log_event(wire::LogLevel::Warn, kWorkerLogTarget,
                    "Failed to store large output, sending it inline: " + ref.error().error.message());
    return OutputDelivery::inline_value(std::move(output));
}

}  // namespace vorn::server
