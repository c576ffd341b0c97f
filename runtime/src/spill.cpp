/*
 * Decides whether a node's output stays in memory or moves to the data store, and reads it back by
 * key. A missing store or a zero threshold turns spilling off.
 */
#include "vorn/runtime/spill.hpp"

#include "vorn/core/store/data_ref.hpp"
#include "vorn/core/store/data_store.hpp"

namespace vorn {

VirtualValue make_slot(const Context& ctx, std::string_view node_id, Value output) {
    if (!ctx.data_store || ctx.spill_threshold == 0) return VirtualValue::materialized(std::move(output));
    // Counts 8 bytes per unit of size(); an estimate equal to the threshold already spills.
    const std::uint64_t estimate = output.size() * 8;
    if (estimate < ctx.spill_threshold) return VirtualValue::materialized(std::move(output));
    const CacheKey key = CacheKey::from_parts({std::string_view(ctx.run_id), node_id});
    // A store that refuses the value only costs memory: the output stays here.
    if (!ctx.data_store->put(key, output)) return VirtualValue::materialized(std::move(output));
    return VirtualValue::cached(infer_schema(output), key);
}

std::optional<Value> read_spilled(const CacheKey& key, const DataStorePtr& store) {
    if (!store) return std::nullopt;
    Result<Value> v = store->get(DataRef::cached(key));
    // A failed read looks the same as having no store: the caller just gets nothing.
    if (!v) return std::nullopt;
    return std::move(*v);
}

}  // namespace vorn
