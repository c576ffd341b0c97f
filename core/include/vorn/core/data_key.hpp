// The data key of a value: the key its fitted states and stored copies are
// found under. For values without non-finite numbers it is the hash of the
// value's compact JSON text. That text writes NaN and both infinities as null,
// so values holding them get a distinct two-part key that spells them out and
// cannot collide with the single-part key of any text.
#pragma once

#include "vorn/core/cache_key.hpp"
#include "vorn/core/value.hpp"

namespace vorn {

CacheKey data_key(const Value& v);

// Whether the value holds a NaN or an infinity (tensor entries, or floats
// inside a JSON document).
bool has_non_finite(const Value& v);

}  // namespace vorn
