// Graph.fit, local: every node once in topological order, on this thread with
// the interpreter lock held. Trainable filters take their state from the
// graph's cache or are fitted (and the state cached), then run forward so that
// their output feeds the next nodes. Every node is announced on the bus.
#include <chrono>
#include <map>

#include "vorn/core/util.hpp"
#include "vorn/core/value_json.hpp"
#include "vorn/python/args.hpp"
#include "vorn/python/convert.hpp"
#include "vorn/python/errors.hpp"
#include "vorn/python/graph_dispatch.hpp"
#include "vorn/python/py_graph.hpp"
#include "vorn/runtime/event.hpp"
#include "vorn/runtime/graph_info.hpp"
#include "vorn/runtime/state_key.hpp"

namespace vorn::python {

namespace {

// The input of a node from its predecessors' outputs (see the fit's contract):
// none gives x; one gives its output (x when it has none yet); several give a
// JSON object of the outputs present, keyed by predecessor id.
Value node_input(const std::vector<std::string>& preds, const std::map<std::string, Value, std::less<>>& outputs,
                 const Value& x) {
    if (preds.empty()) return x.clone();
    if (preds.size() == 1) {
        auto it = outputs.find(preds.front());
        return it != outputs.end() ? it->second.clone() : x.clone();
    }
    wire::JsonObject merged;
    for (const std::string& p : preds) {
        auto it = outputs.find(p);
        if (it != outputs.end()) merged.set(p, value_to_json_document(it->second));
    }
    return Value::json(wire::Json(std::move(merged)));
}

// Fits one trainable node through the cache: a cached state is taken as is,
// else the filter is fitted and its state kept. Labels are part of the key when
// given, so a state fitted on other labels is never reused.
Result<Value> fitted_state(Filter& filter, CacheStore& cache, const Value& input, const Value* y) {
    std::optional<CacheKey> key = state_cache_key(filter.config_hash(), input, y);
    if (key) {
        auto hit = cache.get(*key);
        if (hit && *hit) return std::move(**hit);
    }
    VORN_TRY(Value state, filter.fit(input, y));
    if (key) (void)cache.put(*key, state);  // a failed store only costs a later refit
    return state;
}

Status fit_local(PyGraph& g, const Value& x, const Value* y) {
    VORN_CHECK(g.graph.validate());
    VORN_TRY(auto order, g.graph.topological_sort());
    GraphInfo info = GraphInfo::from_graph(g.graph);
    std::string run_id = util::timestamp_id("graph_fit");
    std::map<std::string, Value, std::less<>> outputs;

    for (std::string_view id_view : order) {
        std::string id(id_view);
        FilterPtr filter = g.library.get(id);
        if (!filter) return std::unexpected(VornError::other("filter not found: " + id));
        g.events->emit(Event::NodeStarted{run_id, id, filter->meta().kind});
        Value input = node_input(info.predecessors(id), outputs, x);
        FilterMeta meta = filter->meta();
        auto started = std::chrono::steady_clock::now();
        Value output;
        if (meta.kind == FilterKind::Trainable) {
            VORN_TRY(Value state, fitted_state(*filter, *g.cache, input, y));
            VORN_TRY(output, filter->forward(input, state));
            g.library.set_state(id, std::move(state));
        } else {
            VORN_TRY(output, filter->forward(input, Value::empty()));
        }
        auto elapsed = std::chrono::steady_clock::now() - started;
        g.events->emit(Event::NodeCompleted{run_id, id, TimeSpan::from(elapsed), output.fmt()});
        outputs.insert_or_assign(std::move(id), std::move(output));
    }
    return {};
}

}  // namespace

void graph_fit(PyGraph& g, py::handle x_obj, py::handle y_obj, py::handle batch_size) {
    ExclusiveBorrow borrow(g.borrow);
    // Only a worker uses the batch size; it is checked all the same.
    (void)arg_opt_size(batch_size, "batch_size");
    if (goes_remote(g)) return fit_remote(g, x_obj, y_obj, batch_size);
    Value x = unwrap(to_value(x_obj));
    std::optional<Value> y;
    if (!y_obj.is_none()) y = unwrap(to_value(y_obj));
    unwrap(fit_local(g, x, y ? &*y : nullptr));
    g.fitted = true;
}

}  // namespace vorn::python
