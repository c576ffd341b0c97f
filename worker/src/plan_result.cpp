/*
 * Describes PlanResult as a union of success and failure told apart by a "status" key, and builds
 * its JSON document by hand. The debug text comes from the union, but the document does not, so
 * key names and variant tags must be changed in both places together.
 */
#include "vorn/worker/plan_result.hpp"

#include "vorn/core/value_json.hpp"

namespace vorn {

const wire::Union<PlanResult::Variant>& plan_result_union() {
    using U = wire::Union<PlanResult::Variant>;
    using Success = PlanResult::Success;
    using Failed = PlanResult::Failed;
    static const U u = U::internal("PlanResult", "status", {
        U::with_fields<Success>(wire::Record<Success>("Success", {
            wire::field("output", &Success::output),
            wire::field("duration_ms", &Success::duration_ms),
            wire::defaulted("states", &Success::states),
        })),
        U::with_fields<Failed>(wire::Record<Failed>("Failed", {
            wire::field("error", &Failed::error),
            wire::field("duration_ms", &Failed::duration_ms),
        })),
    });
    return u;
}

wire::Json PlanResult::to_json_document() const {
    wire::JsonObject o;
    if (const auto* s = as_success()) {
        o.set("status", "Success");
        o.set("output", s->output.to_json_document());
        o.set("duration_ms", s->duration_ms);
        wire::JsonObject states;
        for (const auto& [id, value] : s->states) states.set(id, value_to_json_document(value));
        // Set even when there are no states, so a success document has this key in every case.
        o.set("states", std::move(states));
    } else {
        // With success ruled out, v must hold Failed; std::get throws std::bad_variant_access
        // otherwise.
        const Failed& f = std::get<Failed>(v);
        o.set("status", "Failed");
        o.set("error", f.error);
        o.set("duration_ms", f.duration_ms);
    }
    return o;
}

std::string PlanResult::debug() const { return plan_result_union().debug(v); }

}  // namespace vorn
