#include "vorn/runtime/spill.hpp"

namespace vorn {

VirtualValue make_slot(const Context& ctx, std::string_view node_id, Value output) {
    (void)node_id;
    (void)ctx;
    return VirtualValue::materialized(std::move(output));
}

std::optional<Value> read_spilled(const CacheKey& key, const DataStorePtr& store) {
    (void)key;
    (void)store;
    return std::nullopt;
}

}  // namespace vorn
