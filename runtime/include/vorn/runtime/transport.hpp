// Transport: how the runtime runs work on a remote worker. The executor calls
// only `execute_node`, possibly from several branch threads at once, so an
// implementation must accept concurrent calls.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/compiler/execution_plan.hpp"
#include "vorn/core/error.hpp"
#include "vorn/core/value.hpp"

namespace vorn {

class FilterLibrary;

// States, gradients and the like, by node id.
using NodeValueMap = std::map<std::string, Value>;

// What a remote plan run gives back: its output and the fitted states by node id.
struct RemoteRun {
    Value output;
    NodeValueMap states;
};

class Transport {
public:
    virtual ~Transport() = default;

    // Runs the whole plan remotely: forward when `fit` is false, else fits the
    // plan's filters with the labels `y` and runs them.
    virtual Result<RemoteRun> execute(const ExecutionPlan& plan, const FilterLibrary& library, const Value& input,
                                      const Value* y, bool fit) = 0;
    virtual Result<NodeValueMap> get_state(const std::vector<std::string>& node_ids) = 0;
    virtual Status set_state(const NodeValueMap& states) = 0;
    virtual Result<NodeValueMap> get_gradients(const std::vector<std::string>& node_ids) = 0;
    virtual Status apply_gradients(const NodeValueMap& gradients) = 0;

    // Runs one node remotely and answers its output. The provided form runs
    // the one-step plan Execute{node_id} forward through `execute` with a new,
    // empty library, the input (empty when absent) and no labels, and drops
    // the returned states.
    virtual Result<Value> execute_node(std::string_view node_id, const Value* input);
};

using TransportPtr = std::shared_ptr<Transport>;

}  // namespace vorn
