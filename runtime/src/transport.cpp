/*
 * Runs a single node by building a plan from its id and handing that to the general execute().
 */
#include "vorn/runtime/transport.hpp"

#include "vorn/runtime/filter_library.hpp"

namespace vorn {

Result<Value> Transport::execute_node(std::string_view node_id, const Value* input) {
    const ExecutionPlan plan = ExecutionPlan::execute(std::string(node_id));
    // A null input runs as the empty value.
    const Value in = input ? input->clone() : Value::empty();
    const FilterLibrary library;
    VORN_TRY(RemoteRun run, execute(plan, library, in, nullptr, false));
    // Returning a member would not move it implicitly.
    return std::move(run.output);
}

}  // namespace vorn
