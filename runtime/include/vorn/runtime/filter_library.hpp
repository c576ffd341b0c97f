// FilterLibrary: for one owner (a graph, a worker), the filter of every node
// and the fitted state of every node that has one, both keyed by node id. The
// two maps are independent. No lock of its own: the owner serialises
// register/set_state/touch/trim; lookups may run on many threads at once.
//
// A library may be given a bound (a worker's is; a graph's is not): then the
// filter and state of each node id count as one entry of some bytes, last
// used when it was set or touched, and trim() drops the least recently used
// entries until the bytes held are within the bound, and every entry idle for
// longer than the bound's idle time. Lookups never count as a use: they stay
// read-only and safe on many threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vorn/compiler/filter_registry.hpp"
#include "vorn/core/filter.hpp"
#include "vorn/core/string_hash.hpp"
#include "vorn/core/value.hpp"

namespace vorn {

struct LibraryBound {
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    std::uint64_t max_bytes = 0;
    std::chrono::steady_clock::duration max_idle{};
    // The bytes a filter holds besides the library's own record of it (a
    // shipped filter's pickled form); empty: nothing.
    std::function<std::uint64_t(Filter&)> filter_bytes;
    // Reads the time; empty: std::chrono::steady_clock (tests move it by hand).
    Clock clock;
};

class FilterLibrary final : public FilterRegistry {
public:
    FilterLibrary() = default;

    // Stores the filter under the id, replacing (and releasing) an earlier one.
    // An owned filter (std::unique_ptr) becomes shared here.
    void register_filter(std::string node_id, FilterPtr filter);
    void set_state(std::string node_id, Value state);
    // Stores a state another library holds too, without a copy (null: none
    // is stored). Stored states never change: a new one replaces the old.
    void set_shared_state(std::string node_id, std::shared_ptr<const Value> state);

    // A further handle on the registered filter, or null.
    FilterPtr get(std::string_view node_id) const;
    // A view of the stored state, valid until the next change of this id; or null.
    const Value* get_state(std::string_view node_id) const;
    // A share of the stored state, alive for as long as the caller keeps it; or null.
    std::shared_ptr<const Value> shared_state(std::string_view node_id) const;

    // The registry answers: asked of the filter afresh on every call.
    std::optional<FilterMeta> meta(std::string_view node_id) const override;
    std::optional<Hash32> config_hash(std::string_view node_id) const override;

    // From now on the library counts its entries against `bound` (entries
    // already held count from here). Nothing is dropped until trim().
    void set_bound(LibraryBound bound);
    // Counts as a use of the id's entry, when there is one (bounded only).
    void touch(std::string_view node_id);
    // Drops, with its filter and state, every entry idle for longer than the
    // bound's idle time, then the least recently used ones while the bytes
    // held pass the bound. Returns the ids dropped; nothing when unbounded.
    std::vector<std::string> trim();
    // The bytes the bounded library counts: each entry's id, filter (the
    // bound's filter_bytes and the library's record) and state (what its
    // value holds in memory). 0 when unbounded.
    std::uint64_t held_bytes() const { return held_bytes_; }

private:
    struct Use {
        std::uint64_t bytes = 0;
        std::uint64_t order = 0;  // key in by_use_
        std::chrono::steady_clock::time_point last{};
    };

    std::unordered_map<std::string, FilterPtr, StringHash, std::equal_to<>> filters_;
    std::unordered_map<std::string, std::shared_ptr<const Value>, StringHash, std::equal_to<>> states_;

    std::optional<LibraryBound> bound_;
    std::unordered_map<std::string, Use, StringHash, std::equal_to<>> uses_;
    std::map<std::uint64_t, std::string> by_use_;  // least recently used first
    std::uint64_t next_use_ = 0;
    std::uint64_t held_bytes_ = 0;

    std::chrono::steady_clock::time_point now() const;
    // The entry of `id` measured afresh and made the most recently used.
    void used(const std::string& id);
    void drop(const std::string& id);
};

}  // namespace vorn
