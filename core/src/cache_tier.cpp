/*
 * Gives each cache tier its name; a value outside the enum yields "Memory".
 */
#include "vorn/core/cache_store.hpp"

namespace vorn {

const char* cache_tier_name(CacheTier t) {
    switch (t) {
        case CacheTier::Memory: return "Memory";
        case CacheTier::Local: return "Local";
        case CacheTier::Remote: return "Remote";
    }
    return "Memory";
}

}  // namespace vorn
