#include "vorn/runtime/context.hpp"

namespace vorn {

void Context::store(std::string node_id, VirtualValue slot) {
    order.push_back(node_id);
    outputs.insert_or_assign(std::move(node_id), std::move(slot));
}

Context Context::snapshot() const { return Context(*this); }

const VirtualValue* Context::slot(std::string_view node_id) const {
    auto it = outputs.find(node_id);
    return it == outputs.end() ? nullptr : &it->second;
}

const Value* Context::value(std::string_view node_id) const {
    const VirtualValue* s = slot(node_id);
    return s ? s->value() : nullptr;
}

}  // namespace vorn
