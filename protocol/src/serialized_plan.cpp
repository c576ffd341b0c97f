/*
 * Holds the wire record of a plan, in which filters and mode are declared defaulted, mode with an
 * explicit ExecutionMode::forward() as its default value.
 */
#include "vorn/protocol/serialized_plan.hpp"

namespace vorn {

const wire::Record<SerializedPlan>& serialized_plan_record() {
    using P = SerializedPlan;
    static const wire::Record<P> r("SerializedPlan", {
        wire::field("plan_id", &P::plan_id),
        wire::field("plan", &P::plan),
        wire::field("input", &P::input),
        wire::defaulted("filters", &P::filters),
        wire::defaulted("mode", &P::mode, ExecutionMode::forward()),
        wire::field("metadata", &P::metadata),
    });
    return r;
}

}  // namespace vorn
