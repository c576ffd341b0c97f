/*
 * Builds a state's key from the config hash and x's data key; a given y adds its own data key and
 * kLabelledStateMarker.
 */
#include "vorn/runtime/state_key.hpp"

#include "vorn/core/data_key.hpp"

namespace vorn {

CacheKey state_cache_key(const Hash32& config_hash, const Value& x, const Value* y) {
    const CacheKey data = data_key(x);
    if (!y) return CacheKey::for_state(config_hash, data.bytes());
    const CacheKey labels = data_key(*y);
    return CacheKey::from_parts(
        {as_bytes_view(config_hash), as_bytes_view(data.bytes()), as_bytes_view(labels.bytes()), kLabelledStateMarker});
}

}  // namespace vorn
