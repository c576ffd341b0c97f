#include "vorn/runtime/filter_library.hpp"

namespace vorn {

void FilterLibrary::register_filter(std::string node_id, FilterPtr filter) {
    filters_.insert_or_assign(std::move(node_id), std::move(filter));
}

void FilterLibrary::set_state(std::string node_id, Value state) {
    states_.insert_or_assign(std::move(node_id), std::move(state));
}

FilterPtr FilterLibrary::get(std::string_view node_id) const {
    auto it = filters_.find(node_id);
    return it == filters_.end() ? nullptr : it->second;
}

const Value* FilterLibrary::get_state(std::string_view node_id) const {
    auto it = states_.find(node_id);
    return it == states_.end() ? nullptr : &it->second;
}

std::optional<FilterMeta> FilterLibrary::meta(std::string_view node_id) const {
    auto it = filters_.find(node_id);
    if (it == filters_.end() || !it->second) return std::nullopt;
    return it->second->meta();
}

std::optional<Hash32> FilterLibrary::config_hash(std::string_view node_id) const {
    auto it = filters_.find(node_id);
    if (it == filters_.end() || !it->second) return std::nullopt;
    return it->second->config_hash();
}

}  // namespace vorn
