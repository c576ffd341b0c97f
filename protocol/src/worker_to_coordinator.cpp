/*
 * Turns a worker's messages into JSON text and back, and into a JSON document, through one union
 * whose variants are told apart by "type". serialize and deserialize are the two directions of the
 * text form. to_json_document builds on serialize, parsing its text again and then replacing one
 * field for heartbeats, so a change to the union shows up in both forms. The union is a local
 * static that the methods share by const reference.
 */
#include "vorn/protocol/worker_to_coordinator.hpp"

#include "vorn/protocol/wire_support.hpp"

namespace vorn {

const wire::Union<WorkerToCoordinator::Variant>& worker_to_coordinator_union() {
    using U = wire::Union<WorkerToCoordinator::Variant>;
    using M = WorkerToCoordinator;
    // Every variant carries worker_id as its first field. M::PlanResult is the nested message that
    // adds the worker and plan ids to a result, not the vorn::PlanResult type with its own union.
    static const U u = U::internal("WorkerToCoordinator", "type", {
        U::with_fields<M::Register>(wire::Record<M::Register>("Register", {
            wire::field("worker_id", &M::Register::worker_id),
            wire::field("capabilities", &M::Register::capabilities),
        })),
        U::with_fields<M::Heartbeat>(wire::Record<M::Heartbeat>("Heartbeat", {
            wire::field("worker_id", &M::Heartbeat::worker_id),
            wire::field("load", &M::Heartbeat::load),
        })),
        U::with_fields<M::Event>(wire::Record<M::Event>("Event", {
            wire::field("worker_id", &M::Event::worker_id),
            wire::field("plan_id", &M::Event::plan_id),
            wire::field("event", &M::Event::event),
        })),
        U::with_fields<M::PlanResult>(wire::Record<M::PlanResult>("PlanResult", {
            wire::field("worker_id", &M::PlanResult::worker_id),
            wire::field("plan_id", &M::PlanResult::plan_id),
            wire::field("result", &M::PlanResult::result),
        })),
        U::with_fields<M::JobProgress>(wire::Record<M::JobProgress>("JobProgress", {
            wire::field("worker_id", &M::JobProgress::worker_id),
            wire::field("job_id", &M::JobProgress::job_id),
            wire::field("phase", &M::JobProgress::phase),
            wire::field("step", &M::JobProgress::step),
            wire::field("total", &M::JobProgress::total),
            wire::field("metrics", &M::JobProgress::metrics),
        })),
        U::with_fields<M::JobResult>(wire::Record<M::JobResult>("JobResult", {
            wire::field("worker_id", &M::JobResult::worker_id),
            wire::field("job_id", &M::JobResult::job_id),
            wire::field("success", &M::JobResult::success),
            wire::field("metrics", &M::JobResult::metrics),
            wire::field("output", &M::JobResult::output),
            wire::field("duration_ms", &M::JobResult::duration_ms),
        })),
        U::with_fields<M::StateResult>(wire::Record<M::StateResult>("StateResult", {
            wire::field("worker_id", &M::StateResult::worker_id),
            wire::field("plan_id", &M::StateResult::plan_id),
            wire::field("states", &M::StateResult::states),
        })),
        U::with_fields<M::GradientsResult>(wire::Record<M::GradientsResult>("GradientsResult", {
            wire::field("worker_id", &M::GradientsResult::worker_id),
            wire::field("plan_id", &M::GradientsResult::plan_id),
            wire::field("gradients", &M::GradientsResult::gradients),
        })),
    });
    return u;
}

std::string WorkerToCoordinator::serialize() const { return worker_to_coordinator_union().to_json(v); }

wire::WireResult<WorkerToCoordinator> WorkerToCoordinator::deserialize(std::string_view text) {
    // Text the union refuses comes back as its error; the message is built only from a variant
    // that was read in full.
    WIRE_TRY(Variant v, worker_to_coordinator_union().from_json(text));
    return WorkerToCoordinator{std::move(v)};
}

std::string WorkerToCoordinator::fmt() const { return worker_to_coordinator_union().debug(v); }

wire::Json WorkerToCoordinator::to_json_document() const {
    // Going through the text gives the document the same tag and field names as serialize, at the
    // cost of a write and a parse on each call.
    wire::Json doc = protocol::document_from_text(serialize());
    // Load figures are widened to 64 bits in the document form.
    if (const auto* hb = std::get_if<Heartbeat>(&v); hb && doc.is_object()) {
        doc.as_object().set("load", hb->load.to_json_document());
    }
    return doc;
}

}  // namespace vorn
