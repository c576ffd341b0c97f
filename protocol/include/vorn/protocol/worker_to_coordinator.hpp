// WorkerToCoordinator: what a worker sends a client or coordinator, one JSON
// document per WebSocket text frame, tagged by "type"; every variant starts
// with the sender's worker id. Also written as a document (the "/info" body,
// keys sorted at every level) and as a one-line debug text for error texts.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "vorn/core/value.hpp"
#include "vorn/core/value_msgpack.hpp"
#include "vorn/protocol/capabilities.hpp"
#include "vorn/protocol/event_codec.hpp"
#include "vorn/protocol/load_metrics.hpp"
#include "vorn/protocol/plan_result.hpp"
#include "vorn/wire/errors.hpp"
#include "vorn/wire/json.hpp"

namespace vorn {

struct WorkerToCoordinator {
    struct Register {
        std::string worker_id;
        Capabilities capabilities;
        friend bool operator==(const Register&, const Register&) = default;
    };
    struct Heartbeat {
        std::string worker_id;
        LoadMetrics load;
        friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
    };
    struct Event {
        std::string worker_id;
        std::string plan_id;
        vorn::Event event = vorn::Event::RunStarted{};
        friend bool operator==(const Event&, const Event&) = default;
    };
    struct PlanResult {
        std::string worker_id;
        std::string plan_id;
        vorn::PlanResult result;
        friend bool operator==(const PlanResult&, const PlanResult&) = default;
    };
    struct JobProgress {
        std::string worker_id;
        std::string job_id;
        std::string phase;
        std::uint32_t step = 0;
        std::uint32_t total = 0;
        wire::Json metrics;
        friend bool operator==(const JobProgress&, const JobProgress&) = default;
    };
    struct JobResult {
        std::string worker_id;
        std::string job_id;
        bool success = false;
        wire::Json metrics;
        std::string output;
        std::uint64_t duration_ms = 0;
        friend bool operator==(const JobResult&, const JobResult&) = default;
    };
    struct StateResult {
        std::string worker_id;
        std::string plan_id;
        std::map<std::string, Value> states;
        friend bool operator==(const StateResult&, const StateResult&) = default;
    };
    struct GradientsResult {
        std::string worker_id;
        std::string plan_id;
        std::map<std::string, Value> gradients;
        friend bool operator==(const GradientsResult&, const GradientsResult&) = default;
    };
    using Variant = std::variant<Register, Heartbeat, Event, PlanResult, JobProgress, JobResult, StateResult,
                                 GradientsResult>;

    Variant v = Register{};

    template <typename T>
    bool is() const { return std::holds_alternative<T>(v); }
    template <typename T>
    const T& as() const { return std::get<T>(v); }

    // Compact JSON text, "type" first, fields in declaration order.
    std::string serialize() const;
    // The same members as a document; written out, keys come in byte order.
    wire::Json to_json_document() const;
    static wire::WireResult<WorkerToCoordinator> deserialize(std::string_view text);
    // PlanResult { worker_id: "w", plan_id: "p", result: Failed { error: "x", duration_ms: 0 } }
    std::string fmt() const;

    friend bool operator==(const WorkerToCoordinator&, const WorkerToCoordinator&) = default;
};

const wire::Union<WorkerToCoordinator::Variant>& worker_to_coordinator_union();

}  // namespace vorn
