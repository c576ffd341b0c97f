/*
 * Reads the predecessor lists and the optional output node out of a plan's metadata, and accepts
 * them only when they agree with the plan's own node order. Metadata that is no object, or lacks
 * the key, gives an empty optional; a key that is present but wrong gives an error, so callers can
 * tell "no graph" from "bad graph". The first fault found ends the reading, and no partly filled
 * graph is returned.
 */
#include "vorn/server/plan_graph.hpp"

#include <string>
#include <unordered_map>

namespace vorn::server {

namespace {

VornError malformed(std::string why) { return VornError::other("invalid \"predecessors\" in plan metadata: " + why); }

std::string quoted(std::string_view id) { return "'" + std::string(id) + "'"; }

}  // namespace

Result<std::optional<GraphInfo>> plan_predecessors(const SerializedPlan& plan) {
    if (!plan.metadata.is_object()) return std::optional<GraphInfo>{};
    const wire::Json* preds = plan.metadata.as_object().find(kPredecessorsKey);
    if (!preds) return std::optional<GraphInfo>{};
    if (!preds->is_object()) return std::unexpected(malformed("not an object"));

    // Plan order: a predecessor must run before the node that reads it.
    std::unordered_map<std::string_view, std::size_t> position;
    const std::vector<std::string_view> ids = plan.plan.node_ids();
    // try_emplace keeps the first index should an id occur twice.
    for (std::size_t i = 0; i < ids.size(); ++i) position.try_emplace(ids[i], i);

    GraphInfo info;
    for (const auto& [node, list] : preds->as_object()) {
        auto at = position.find(node);
        if (at == position.end()) return std::unexpected(malformed("unknown node " + quoted(node)));
        if (!list.is_array()) return std::unexpected(malformed("the entry of " + quoted(node) + " is not a list"));
        std::vector<std::string> names;
        for (const wire::Json& p : list.as_array()) {
            if (!p.is_string())
                return std::unexpected(malformed("the entry of " + quoted(node) + " holds a non-string"));
            auto from = position.find(p.as_string());
            if (from == position.end())
                return std::unexpected(
                    malformed("node " + quoted(node) + " lists unknown predecessor " + quoted(p.as_string())));
            // Equal positions are refused too, so a node cannot list itself. With the order a, b,
            // c, an entry of b that lists c compares 2 >= 1 and fails. Every accepted edge points
            // backwards, which rules out cycles.
            if (from->second >= at->second)
                return std::unexpected(malformed("node " + quoted(node) + " lists " + quoted(p.as_string()) +
                                                 ", which does not run before it"));
            names.push_back(p.as_string());
        }
        info.set(node, std::move(names));
    }
    // The loop above refuses names the plan lacks; this one refuses plan nodes the object lacks,
    // so a node without predecessors needs an explicit empty list.
    for (std::string_view id : ids) {
        if (!preds->as_object().find(id)) return std::unexpected(malformed("no entry for node " + quoted(id)));
    }
    if (const wire::Json* output = plan.metadata.as_object().find(kOutputKey)) {
        if (!output->is_string() || !position.contains(output->as_string()))
            return std::unexpected(VornError::other("invalid \"output\" in plan metadata: it names no node of the plan"));
        info.set_output(output->as_string());
    }
    return std::optional<GraphInfo>(std::move(info));
}

}  // namespace vorn::server
