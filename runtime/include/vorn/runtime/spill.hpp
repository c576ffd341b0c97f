// Spilling of large node outputs to the context's data store, and reading
// them back. Applies only to a context that carries both a store and a
// non-zero threshold; every other context keeps its outputs in memory.
#pragma once

#include <optional>
#include <string_view>

#include "vorn/core/cache_key.hpp"
#include "vorn/core/store_fwd.hpp"
#include "vorn/core/virtual_value.hpp"
#include "vorn/runtime/context.hpp"

namespace vorn {

// The slot a node output is stored in: materialized, or, when its estimated
// size (Value::size x 8 bytes) reaches the threshold and the store takes it, a
// reference by the key of (run id, node id). A failed put keeps it in memory.
VirtualValue make_slot(const Context& ctx, std::string_view node_id, Value output);

// The value a spilled slot refers to, or nothing when the store is missing or fails.
std::optional<Value> read_spilled(const CacheKey& key, const DataStorePtr& store);

}  // namespace vorn
