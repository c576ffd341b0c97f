// Context: the whole state of one plan run: its id, every node output stored
// so far and the order they were stored in, the bus its events go to, where
// each node takes its input from, and the optional transport and data store.
// Used by one thread at a time; each parallel branch works on a branch context
// that reads the outputs stored before the fork in place and keeps its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vorn/core/filter.hpp"
#include "vorn/core/store_fwd.hpp"
#include "vorn/core/string_hash.hpp"
#include "vorn/core/value.hpp"
#include "vorn/core/virtual_value.hpp"
#include "vorn/runtime/event_bus.hpp"
#include "vorn/runtime/graph_info.hpp"
#include "vorn/runtime/transport.hpp"

namespace vorn {

class Context {
public:
    using OutputMap = std::unordered_map<std::string, VirtualValue, StringHash, std::equal_to<>>;
    using KindMap = std::unordered_map<std::string, FilterKind, StringHash, std::equal_to<>>;

    Context(EventBusPtr events, std::string run_id) : run_id(std::move(run_id)), events(std::move(events)) {}

    Context(Context&&) = default;
    Context& operator=(Context&&) = default;

    Context with_transport(TransportPtr t) && {
        transport = std::move(t);
        return std::move(*this);
    }
    Context with_graph_info(GraphInfo info) && {
        graph_info = std::move(info);
        return std::move(*this);
    }

    // Appends the id to `order` and stores the value, replacing an earlier slot.
    void set(std::string node_id, Value value) { store(std::move(node_id), VirtualValue::materialized(std::move(value))); }
    // The storing step every output goes through.
    void store(std::string node_id, VirtualValue slot);

    // A copy: its own order and slot map, whose slots share the (immutable)
    // values they hold; handles shared. Costs what the outputs count.
    Context snapshot() const;

    // A context for one parallel branch: it reads every output stored here
    // in place (nothing is copied, so a branch costs the same after a long
    // chain as after a short one) and keeps what it stores to itself; its
    // `order` and `outputs` hold only its own stores. This context must
    // outlive the branch and store nothing while the branch runs (the
    // executor waits for every branch before it stores their outputs).
    // Handles shared.
    Context branch() const;

    // The slot of an id, or null: the own stores first, then those the
    // context was branched from.
    const VirtualValue* slot(std::string_view node_id) const;
    // The value of a materialized slot, or null.
    const Value* value(std::string_view node_id) const;
    // The id stored last (own stores first, then those branched from), or null.
    const std::string* last_id() const;
    // Whether the context this one was branched from (or its own) holds the id.
    bool inherited(std::string_view node_id) const { return parent_ && parent_->slot(node_id) != nullptr; }

    std::string run_id;
    std::vector<std::string> order;
    OutputMap outputs;
    EventBusPtr events;
    GraphInfo graph_info;
    TransportPtr transport;
    DataStorePtr data_store;
    std::uint64_t spill_threshold = 0;  // bytes; 0 never spills
    // The kinds of the run's filters, when the caller has read their metadata
    // already (once per run); a node without an entry is asked by the executor.
    std::shared_ptr<const KindMap> kinds;
    // The user's interrupt (Ctrl-C) for a run whose caller waits outside its
    // language's reach. While parallel branches run, the waiting thread asks
    // `interrupted` about every kInterruptPoll; once it says true, `stopped`
    // is set and no further node starts in any branch (running filters finish
    // first), and the run fails with "interrupted". Branches share `stopped`.
    std::function<bool()> interrupted;
    std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
    static constexpr std::chrono::milliseconds kInterruptPoll{100};

private:
    Context(const Context&) = default;

    // The context a branch reads the outputs before its fork from; null for
    // a run's own context and for a snapshot.
    const Context* parent_ = nullptr;
};

}  // namespace vorn
