// FilterLibrary: for one owner (a graph, a worker), the filter of every node
// and the fitted state of every node that has one, both keyed by node id. The
// two maps are independent. No lock of its own: the owner serialises
// register/set_state; lookups may run on many threads at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "vorn/compiler/filter_registry.hpp"
#include "vorn/core/filter.hpp"
#include "vorn/core/string_hash.hpp"
#include "vorn/core/value.hpp"

namespace vorn {

class FilterLibrary final : public FilterRegistry {
public:
    FilterLibrary() = default;

    // Stores the filter under the id, replacing (and releasing) an earlier one.
    // An owned filter (std::unique_ptr) becomes shared here.
    void register_filter(std::string node_id, FilterPtr filter);
    void set_state(std::string node_id, Value state);

    // A further handle on the registered filter, or null.
    FilterPtr get(std::string_view node_id) const;
    // A view of the stored state, valid until the next change of this id; or null.
    const Value* get_state(std::string_view node_id) const;

    // The registry answers: asked of the filter afresh on every call.
    std::optional<FilterMeta> meta(std::string_view node_id) const override;
    std::optional<Hash32> config_hash(std::string_view node_id) const override;

private:
    std::unordered_map<std::string, FilterPtr, StringHash, std::equal_to<>> filters_;
    std::unordered_map<std::string, Value, StringHash, std::equal_to<>> states_;
};

}  // namespace vorn
