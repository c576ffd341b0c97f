// CoordinatorToWorker: what a client or coordinator sends a worker, one JSON
// document per WebSocket text frame, tagged by "type":
// {"type":"Shutdown","reason":""}. Also the worker's fixed answers that are
// no WorkerToCoordinator message, byte for byte.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorn/core/value.hpp"
#include "vorn/core/value_msgpack.hpp"
#include "vorn/protocol/python_job.hpp"
#include "vorn/protocol/serialized_plan.hpp"
#include "vorn/wire/errors.hpp"

namespace vorn {

struct CoordinatorToWorker {
    struct Registered {
        std::string worker_id;
        friend bool operator==(const Registered&, const Registered&) = default;
    };
    struct AssignPlan {
        SerializedPlan plan;
        friend bool operator==(const AssignPlan&, const AssignPlan&) = default;
    };
    struct AssignPythonJob {
        PythonPipelineJob job;
        friend bool operator==(const AssignPythonJob&, const AssignPythonJob&) = default;
    };
    struct CancelPlan {
        std::string plan_id;
        friend bool operator==(const CancelPlan&, const CancelPlan&) = default;
    };
    struct StatusRequest {
        friend bool operator==(const StatusRequest&, const StatusRequest&) = default;
    };
    struct Ping {
        friend bool operator==(const Ping&, const Ping&) = default;
    };
    struct Shutdown {
        std::string reason;
        friend bool operator==(const Shutdown&, const Shutdown&) = default;
    };
    struct GetState {
        std::string plan_id;
        std::vector<std::string> node_ids;
        friend bool operator==(const GetState&, const GetState&) = default;
    };
    struct SetState {
        std::string plan_id;
        std::map<std::string, Value> states;
        friend bool operator==(const SetState&, const SetState&) = default;
    };
    struct GetGradients {
        std::string plan_id;
        std::vector<std::string> node_ids;
        friend bool operator==(const GetGradients&, const GetGradients&) = default;
    };
    struct ApplyGradients {
        std::string plan_id;
        std::map<std::string, Value> gradients;
        friend bool operator==(const ApplyGradients&, const ApplyGradients&) = default;
    };
    using Variant = std::variant<Registered, AssignPlan, AssignPythonJob, CancelPlan, StatusRequest, Ping, Shutdown,
                                 GetState, SetState, GetGradients, ApplyGradients>;

    Variant v = Ping{};

    template <typename T>
    bool is() const { return std::holds_alternative<T>(v); }
    template <typename T>
    const T& as() const { return std::get<T>(v); }

    // Compact JSON text, "type" first.
    std::string serialize() const;
    // One JSON document; errors met while scanning the text (syntax, the
    // document's kind, the tag) carry " at line {} column {}".
    static wire::WireResult<CoordinatorToWorker> deserialize(std::string_view text);

    friend bool operator==(const CoordinatorToWorker&, const CoordinatorToWorker&) = default;
};

const wire::Union<CoordinatorToWorker::Variant>& coordinator_to_worker_union();

// The worker's fixed answers, sent as they stand.
inline constexpr std::string_view kCancelNotImplementedAnswer = R"({"status": "cancel_not_implemented"})";
inline constexpr std::string_view kPongAnswer = R"({"type":"Pong"})";
inline constexpr std::string_view kShutdownAckAnswer = R"({"type":"ShutdownAck"})";
inline constexpr std::string_view kStateNotImplementedAnswer =
    R"({"error":"get_state/set_state/get_gradients/apply_gradients not yet implemented for SubprocessFilter"})";
// {"error": "invalid message: {reader's error text}"}, the text escaped as a JSON string.
std::string invalid_message_answer(std::string_view error_text);

}  // namespace vorn
