/*
 * Maps the messages sent to a worker to and from JSON text, and builds the error answer for text
 * that could not be read as one. One union, built on first use and shared by reference, drives
 * both directions, so serialize and deserialize cannot disagree on a tag or field name. The tag
 * sits under "type" beside the variant's own fields.
 */
#include "vorn/protocol/coordinator_to_worker.hpp"

#include "vorn/wire/json_writer.hpp"

namespace vorn {

const wire::Union<CoordinatorToWorker::Variant>& coordinator_to_worker_union() {
    using U = wire::Union<CoordinatorToWorker::Variant>;
    using M = CoordinatorToWorker;
    // The names here are also matched as literals by control_message_values, which looks for the
    // tag "AssignPlan" and its field "plan". Renaming either here alone would make that search
    // find no values.
    static const U u = U::internal("CoordinatorToWorker", "type", {
        U::with_fields<M::Registered>(wire::Record<M::Registered>("Registered", {
            wire::field("worker_id", &M::Registered::worker_id),
        })),
        U::with_fields<M::AssignPlan>(wire::Record<M::AssignPlan>("AssignPlan", {
            wire::field("plan", &M::AssignPlan::plan),
        })),
        U::with_fields<M::AssignPythonJob>(wire::Record<M::AssignPythonJob>("AssignPythonJob", {
            wire::field("job", &M::AssignPythonJob::job),
        })),
        U::with_fields<M::CancelPlan>(wire::Record<M::CancelPlan>("CancelPlan", {
            wire::field("plan_id", &M::CancelPlan::plan_id),
        })),
        U::unit<M::StatusRequest>("StatusRequest"),
        U::unit<M::Ping>("Ping"),
        U::with_fields<M::Shutdown>(wire::Record<M::Shutdown>("Shutdown", {
            wire::field("reason", &M::Shutdown::reason),
        })),
        U::with_fields<M::GetState>(wire::Record<M::GetState>("GetState", {
            wire::field("plan_id", &M::GetState::plan_id),
            wire::field("node_ids", &M::GetState::node_ids),
        })),
        U::with_fields<M::SetState>(wire::Record<M::SetState>("SetState", {
            wire::field("plan_id", &M::SetState::plan_id),
            wire::field("states", &M::SetState::states),
        })),
        U::with_fields<M::GetGradients>(wire::Record<M::GetGradients>("GetGradients", {
            wire::field("plan_id", &M::GetGradients::plan_id),
            wire::field("node_ids", &M::GetGradients::node_ids),
        })),
        U::with_fields<M::ApplyGradients>(wire::Record<M::ApplyGradients>("ApplyGradients", {
            wire::field("plan_id", &M::ApplyGradients::plan_id),
            wire::field("gradients", &M::ApplyGradients::gradients),
        })),
    });
    return u;
}

std::string CoordinatorToWorker::serialize() const { return coordinator_to_worker_union().to_json(v); }

wire::WireResult<CoordinatorToWorker> CoordinatorToWorker::deserialize(std::string_view text) {
    // A failed read returns its error from here, so no partly read message reaches the caller.
    WIRE_TRY(Variant v, coordinator_to_worker_union().from_json(text));
    return CoordinatorToWorker{std::move(v)};
}

std::string invalid_message_answer(std::string_view error_text) {
    std::string out = R"({"error": )";
    std::string text = "invalid message: ";
    text.append(error_text);
    // The error text may quote a peer's input, so it is written as an escaped JSON string: bad "x"
    // gives {"error": "invalid message: bad \"x\""}.
    wire::write_string(out, text);
    out.push_back('}');
    return out;
}

}  // namespace vorn
