// The cache key of a trainable node's fitted state. Without labels it is
// CacheKey::for_state(config hash, data key of the input). A fit with labels
// depends on them too, so its key also takes the labels' data key (and a fixed
// marker, so that it cannot meet any two- or three-part key of another use).
//
// Every input has a data key of its own: its JSON text is always written, and
// inputs holding NaN or infinities, which that text writes as null, are keyed
// by a text that spells them out. No two different inputs share a state.
#pragma once

#include <string_view>

#include "vorn/core/cache_key.hpp"
#include "vorn/core/value.hpp"

namespace vorn {

inline constexpr std::string_view kLabelledStateMarker = "vorn:labelled-state";

CacheKey state_cache_key(const Hash32& config_hash, const Value& x, const Value* y);

}  // namespace vorn
