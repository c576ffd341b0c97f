/*
 * Describes a plan's outcome, Success or Failed told apart by "status", and derives both the JSON
 * document and the debug text from that one union.
 */
#include "vorn/protocol/plan_result.hpp"


namespace vorn {

const wire::Union<PlanResult::Variant>& plan_result_union() {
    using U = wire::Union<PlanResult::Variant>;
    using Success = PlanResult::Success;
    using Failed = PlanResult::Failed;
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid; concurrent first calls wait for the one initialization.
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

wire::Json PlanResult::to_json_document() const { return protocol::document_from_text(plan_result_union().to_json(v)); }

std::string PlanResult::debug() const { return plan_result_union().debug(v); }

}  // namespace vorn
