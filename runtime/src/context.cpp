/*
 * Holds node outputs and the order they were stored in, with branches that read through to the
 * context they came from. Storing writes only to the context it is called on, while lookups walk
 * parent_ from the nearest context outward, so a parent must outlive its branches, though not its
 * snapshots.
 */
#include "vorn/runtime/context.hpp"

namespace vorn {

void Context::store(std::string node_id, VirtualValue slot) {
    // The id is copied here first, because the next line moves it away.
    order.push_back(node_id);
    outputs.insert_or_assign(std::move(node_id), std::move(slot));
}

Context Context::snapshot() const {
    Context copy(*this);
    // A snapshot owns what it reads: the outputs of a branch's parent join it.
    for (const Context* p = parent_; p; p = p->parent_)
        for (const auto& [id, slot] : p->outputs) copy.outputs.try_emplace(id, slot);
    if (parent_) {
        std::vector<std::string> order_before;
        // Each farther parent goes in front, so the outermost context's ids come first.
        for (const Context* p = parent_; p; p = p->parent_) order_before.insert(order_before.begin(), p->order.begin(), p->order.end());
        copy.order.insert(copy.order.begin(), order_before.begin(), order_before.end());
    }
    copy.parent_ = nullptr;
    return copy;
}

Context Context::branch() const {
    Context b(events, run_id);
    b.graph_info = graph_info;
    b.transport = transport;
    b.data_store = data_store;
    b.spill_threshold = spill_threshold;
    b.kinds = kinds;
    b.interrupted = interrupted;
    b.stopped = stopped;
    b.parent_ = this;
    return b;
}

const VirtualValue* Context::slot(std::string_view node_id) const {
    for (const Context* c = this; c; c = c->parent_) {
        auto it = c->outputs.find(node_id);
        if (it != c->outputs.end()) return &it->second;
    }
    return nullptr;
}

const std::string* Context::last_id() const {
    for (const Context* c = this; c; c = c->parent_)
        if (!c->order.empty()) return &c->order.back();
    return nullptr;
}

const Value* Context::value(std::string_view node_id) const {
    const VirtualValue* s = slot(node_id);
    return s ? s->value() : nullptr;
}

}  // namespace vorn
