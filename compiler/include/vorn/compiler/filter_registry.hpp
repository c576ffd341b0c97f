// FilterRegistry: what the compiler asks about the filter of a node, by node
// id. The runtime's filter library implements it. An absent answer is no
// error: the node is left out of the scan or rewrite that asked.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "vorn/core/cache_key.hpp"
#include "vorn/core/filter.hpp"

namespace vorn {

class FilterRegistry {
public:
    virtual ~FilterRegistry() = default;
    virtual std::optional<FilterMeta> meta(std::string_view node_id) const = 0;
    virtual std::optional<Hash32> config_hash(std::string_view node_id) const = 0;
};

}  // namespace vorn
