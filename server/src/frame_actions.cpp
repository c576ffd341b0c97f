#include "vorn/server/frame_actions.hpp"

#include <cstdint>
#include <mutex>
#include <span>
#include <variant>

#include "vorn/server/server_log_target.hpp"
#include "vorn/server/python_jobs.hpp"
#include "vorn/server/server_state.hpp"
#include "vorn/server/stream_service.hpp"
#include "vorn/worker/coordinator_to_worker.hpp"
#include "vorn/worker/log.hpp"
#include "vorn/worker/stream_message.hpp"
#include "vorn/worker/worker_to_coordinator.hpp"

namespace vorn::server {

namespace {

std::vector<Reply> one_text(std::string_view text) { return {Reply{false, std::string(text)}}; }

FrameAction immediate(std::string_view text) { return FrameAction{one_text(text), {}, false}; }

// Runs the plan under the worker's lock; the reply is written before the lock
// is released and sent after.
std::vector<Reply> run_plan(ServerState& state, const SerializedPlan& plan) {
    std::string text;
    {
        std::lock_guard lock(state.worker_mutex);
        auto result = state.worker.execute_plan(plan);
        text = WorkerToCoordinator{WorkerToCoordinator::PlanResult{state.worker.worker_id(), plan.plan_id,
                                                                   std::move(result)}}
                   .serialize();
    }
    return one_text(text);
}

std::vector<Reply> status(ServerState& state) {
    std::string text;
    {
        std::lock_guard lock(state.worker_mutex);
        text = state.worker.registration_message().serialize();
    }
    return one_text(text);
}

std::vector<Reply> run_job(ServerState& state, const PythonPipelineJob& job) {
    auto texts = run_python_job(state, job);
    if (texts.empty()) texts.emplace_back();
    std::vector<Reply> replies;
    replies.reserve(texts.size());
    for (auto& t : texts) replies.push_back(Reply{false, std::move(t)});
    return replies;
}

}  // namespace

FrameAction text_frame_action(const std::shared_ptr<ServerState>& state, std::string text) {
    auto decoded = CoordinatorToWorker::deserialize(text);
    if (!decoded) return immediate(invalid_message_answer(decoded.error().message()));
    return std::visit(
        [&](auto& m) -> FrameAction {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, CoordinatorToWorker::Registered>) {
                return {};
            } else if constexpr (std::is_same_v<T, CoordinatorToWorker::AssignPlan>) {
                return FrameAction{{}, [state, plan = std::move(m.plan)] { return run_plan(*state, plan); }, false};
            } else if constexpr (std::is_same_v<T, CoordinatorToWorker::AssignPythonJob>) {
                return FrameAction{{}, [state, job = std::move(m.job)] { return run_job(*state, job); }, false};
            } else if constexpr (std::is_same_v<T, CoordinatorToWorker::CancelPlan>) {
                return immediate(kCancelNotImplementedAnswer);
            } else if constexpr (std::is_same_v<T, CoordinatorToWorker::StatusRequest>) {
                return FrameAction{{}, [state] { return status(*state); }, false};
            } else if constexpr (std::is_same_v<T, CoordinatorToWorker::Ping>) {
                return immediate(kPongAnswer);
            } else if constexpr (std::is_same_v<T, CoordinatorToWorker::Shutdown>) {
                worker::log_event(worker::LogLevel::Info, kServerLogTarget, "Shutdown requested: " + m.reason);
                return FrameAction{one_text(kShutdownAckAnswer), {}, true};
            } else {
                return immediate(kStateNotImplementedAnswer);
            }
        },
        decoded->v);
}

FrameAction binary_frame_action(const std::shared_ptr<ServerState>& state, std::string bytes) {
    return FrameAction{{},
                       [state, bytes = std::move(bytes)]() -> std::vector<Reply> {
                           const std::span data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
                           auto message = StreamMessage::deserialize(data);
                           if (!message) return {};
                           auto answer = handle_stream_message(std::move(*message), *state);
                           if (!answer) return {};
                           const auto packed = answer->to_msgpack();
                           return {Reply{true, std::string(packed.begin(), packed.end())}};
                       },
                       false};
}

}  // namespace vorn::server
