// The filter records that remote work ships: what node() captured for each
// node, with the state the graph holds for it now.
#include "vorn/python/graph_remote.hpp"

namespace vorn::python {

std::vector<SerializedFilter> filter_records(const PyGraph& g) {
    std::vector<SerializedFilter> records;
    for (const Node& node : g.graph.nodes) {
        auto pickled = g.pickles.find(node.id);
        if (pickled == g.pickles.end()) continue;
        SerializedFilter record;
        record.node_id = node.id;
        record.pickled_filter.assign(pickled->second.bytes.begin(), pickled->second.bytes.end());
        if (const Value* state = g.library.get_state(node.id)) record.state = state->clone();
        record.requirements = pickled->second.requirements;
        auto trainable = g.trainable.find(node.id);
        record.trainable = trainable == g.trainable.end() || trainable->second;
        records.push_back(std::move(record));
    }
    return records;
}

}  // namespace vorn::python
