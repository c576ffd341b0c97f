/*
 * Keeps filters and fitted states by node id and, once a bound is set, evicts the entries left
 * unused longest. A filter and a state under one id form one entry, with one size and one place in
 * the use order. Registering or setting either measures the entry again, touch only renews its
 * place, and nothing is evicted until trim is called. Lookups do not count as use.
 */
#include "vorn/runtime/filter_library.hpp"

#include "vorn/runtime/memory_cache.hpp"

namespace vorn {

namespace {

// What the library's own record of an entry holds: the id in both maps, the
// map nodes, the filter's handle and its object.
constexpr std::uint64_t kEntryOverhead = 256;

}  // namespace

void FilterLibrary::register_filter(std::string node_id, FilterPtr filter) {
    auto [it, fresh] = filters_.insert_or_assign(std::move(node_id), std::move(filter));
    if (bound_) used(it->first);
}

void FilterLibrary::set_state(std::string node_id, Value state) {
    set_shared_state(std::move(node_id), std::make_shared<const Value>(std::move(state)));
}

void FilterLibrary::set_shared_state(std::string node_id, std::shared_ptr<const Value> state) {
    // A null handle leaves any state already held in place, so states_ holds no null and used can
    // dereference its entries unchecked.
    if (!state) return;
    auto [it, fresh] = states_.insert_or_assign(std::move(node_id), std::move(state));
    if (bound_) used(it->first);
}

FilterPtr FilterLibrary::get(std::string_view node_id) const {
    auto it = filters_.find(node_id);
    return it == filters_.end() ? nullptr : it->second;
}

const Value* FilterLibrary::get_state(std::string_view node_id) const {
    auto it = states_.find(node_id);
    return it == states_.end() ? nullptr : it->second.get();
}

std::shared_ptr<const Value> FilterLibrary::shared_state(std::string_view node_id) const {
    auto it = states_.find(node_id);
    return it == states_.end() ? nullptr : it->second;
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

void FilterLibrary::set_bound(LibraryBound bound) {
    bound_ = std::move(bound);
    // An id with both a filter and a state is recorded twice here; the second record replaces the
    // first, so its bytes are not counted double.
    for (const auto& [id, filter] : filters_) used(id);
    for (const auto& [id, state] : states_) used(id);
}

void FilterLibrary::touch(std::string_view node_id) {
    if (!bound_) return;
    auto it = uses_.find(node_id);
    if (it == uses_.end()) return;
    by_use_.erase(it->second.order);
    it->second.order = ++next_use_;
    it->second.last = now();
    by_use_.emplace(it->second.order, it->first);
}

std::vector<std::string> FilterLibrary::trim() {
    std::vector<std::string> dropped;
    if (!bound_) return dropped;
    const auto cutoff = now() - bound_->max_idle;
    while (!by_use_.empty()) {
        const std::string& oldest = by_use_.begin()->second;
        // Stops only when both limits hold: with max_bytes 1000 and three entries of 400, the
        // oldest goes (1200 to 800) and the next stays if it was used within max_idle.
        if (held_bytes_ <= bound_->max_bytes && uses_.find(oldest)->second.last >= cutoff) break;
        // Copied before drop, which erases the by_use_ entry that oldest refers to.
        dropped.push_back(oldest);
        drop(dropped.back());
    }
    return dropped;
}

std::chrono::steady_clock::time_point FilterLibrary::now() const {
    return bound_ && bound_->clock ? bound_->clock() : std::chrono::steady_clock::now();
}

// Needs bound_ set, and the filter or state already stored so that it is measured. A
// five-character id counts 256 + 10 = 266 bytes before its filter and state.
void FilterLibrary::used(const std::string& id) {
    std::uint64_t bytes = kEntryOverhead + 2 * id.size();
    if (auto f = filters_.find(id); f != filters_.end() && f->second && bound_->filter_bytes)
        bytes += bound_->filter_bytes(*f->second);
    if (auto s = states_.find(id); s != states_.end()) bytes += MemoryCache::held_bytes_of(*s->second);
    auto [it, fresh] = uses_.try_emplace(id);
    Use& use = it->second;
    if (!fresh) {
        // The old order key and size must go before the new ones come in, or by_use_ would keep a
        // stale entry for this id.
        by_use_.erase(use.order);
        held_bytes_ -= use.bytes;
    }
    use.bytes = bytes;
    use.order = ++next_use_;
    use.last = now();
    held_bytes_ += bytes;
    by_use_.emplace(use.order, id);
}

void FilterLibrary::drop(const std::string& id) {
    auto it = uses_.find(id);
    if (it == uses_.end()) return;
    held_bytes_ -= it->second.bytes;
    by_use_.erase(it->second.order);
    filters_.erase(id);
    states_.erase(id);
    uses_.erase(it);
}

}  // namespace vorn
