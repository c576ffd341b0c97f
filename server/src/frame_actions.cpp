#include "vorn/server/frame_actions.hpp"

#include <cstdint>
#include <mutex>
#include <span>
#include <variant>

#include "vorn/core/value_json.hpp"
#include "vorn/protocol/coordinator_to_worker.hpp"
#include "vorn/protocol/message_limits.hpp"
#include "vorn/protocol/stream_message.hpp"
#include "vorn/protocol/worker_to_coordinator.hpp"
#include "vorn/server/memory_release.hpp"
#include "vorn/server/python_jobs.hpp"
#include "vorn/server/server_log_target.hpp"
#include "vorn/server/server_state.hpp"
#include "vorn/server/stream_service.hpp"
#include "vorn/wire/log.hpp"
#include "vorn/wire/debug_text.hpp"

namespace vorn::server {

namespace {

std::vector<Reply> one_reply(Reply reply) {
    std::vector<Reply> replies;
    replies.push_back(std::move(reply));
    return replies;
}

std::vector<Reply> one_text(std::string_view text) { return one_reply(Reply{false, std::string(text)}); }

FrameAction immediate(std::string_view text) { return FrameAction{one_text(text), {}, false, false}; }

// Runs in the worker's queue, one plan at a time; the lock is still taken,
// since a job reads the worker id under it. Once the worker is its own, the
// plan takes all it was accepted with (its message, its input's hold, its
// room): a plan whose client went before then has let go of it already (see
// AcceptedWork) and is dropped. The reply is written before the lock is
// released and sent after. A stopping worker answers every plan, running or
// waiting, with a failure.
std::vector<Reply> run_plan(ServerState& state, AcceptedWork& accepted, const std::string& plan_id,
                            CancelToken& cancel) {
    const auto shutting_down = [&](std::uint64_t duration_ms) {
        return one_text(plan_result_text(state.worker.worker_id(), plan_id,
                                         PlanResult::failed(std::string(kWorkerShuttingDown), duration_ms)));
    };
    if (cancel.stopping()) return shutting_down(0);
    std::optional<AcceptedWork::Held> held;
    std::string text;
    {
        std::lock_guard lock(state.worker_mutex);
        if (cancel.stopping()) return shutting_down(0);
        held = accepted.start();
        if (!held) return {};
        // Its connection closed as it started: its answer has nowhere to go.
        if (cancel.cancelled()) {
            wire::log_event(wire::LogLevel::Info, kServerLogTarget,
                            "Plan " + wire::log_text(plan_id) + " dropped: its connection closed before it started");
            return {};
        }
        // A plan whose connection closes while it runs ends its children;
        // the hold on its input goes with it whichever way it ends.
        auto result =
            state.worker.execute_plan(std::get<SerializedPlan>(held->message), &cancel, std::move(held->input));
        // Failed as the stop killed its children: the child's error is no
        // answer. One that finished all the same keeps its result.
        if (const auto* f = result.as_failed(); f && cancel.stopping()) return shutting_down(f->duration_ms);
        text = plan_result_text(state.worker.worker_id(), plan_id, std::move(result));
    }
    // What the plan held (its message, its input, the child's replies) is
    // freed by now; its room is kept for its answer's text until written.
    MemoryBudget::Reservation room = std::move(held->room);
    held.reset();
    release_free_memory();
    return one_reply(answer_in_room(false, std::move(text), std::move(room)));
}

std::vector<Reply> run_job(ServerState& state, const PythonPipelineJob& job) {
    auto texts = run_python_job(state, job);
    if (texts.empty()) texts.emplace_back();
    std::vector<Reply> replies;
    replies.reserve(texts.size());
    for (auto& t : texts) replies.push_back(Reply{false, std::move(t)});
    return replies;
}

// The answer's bytes; one that would pass the client's message limit becomes
// a failed completion of its stream saying so. The answer is let go of once
// encoded, before its bytes are copied out: no more than two copies of its
// value are held at once.
std::string stream_answer_bytes(std::optional<StreamMessage> answer) {
    auto packed = answer->to_msgpack();
    if (packed.size() > kMessageLimitBytes) {
        // Its stream id is taken over, not copied: a peer's id may be long.
        std::string stream_id = std::visit([](auto& m) { return std::move(m.stream_id); }, answer->v);
        answer.reset();
        const auto why = too_large_text("stream answer", packed.size());
        wire::log_event(wire::LogLevel::Warn, kServerLogTarget, why);
        packed = {};
        packed = StreamMessage{StreamMessage::StreamComplete{std::move(stream_id), PlanResult::failed(why, 0)}}
                     .to_msgpack();
    }
    answer.reset();
    return std::string(packed.begin(), packed.end());
}

// A stream request that cannot be read but names its stream is answered
// with that stream's failure, the reader's text saying why, as a chunk
// whose filter fails is: its sender waits for an answer, and a chunk is
// never lost without one. Bytes that name no stream have nobody to answer.
// The answer names the stream by its whole id, the one name its sender
// knows it by (a client fails the stream whose id an answer names), and
// keeps the room of its message until written (see give_room), as every
// other answer does: a peer that names a long id and reads nothing holds
// that room, not memory beside the budget. The log quotes the id cut short.
FrameAction unreadable_stream_message(std::span<const std::uint8_t> data, const std::string& why) {
    using Kind = StreamMessage::Addressee::Kind;
    auto addressee = StreamMessage::addressee(data);
    // An answer sent back by a peer is no request: nobody waits for its own.
    if (!addressee || addressee->kind == Kind::ChunkResult || addressee->kind == Kind::Complete) {
        wire::log_event(wire::LogLevel::Warn, kServerLogTarget,
                        "Binary frame dropped: no stream message (" + std::to_string(data.size()) +
                            " bytes): " + wire::log_text(why));
        return {};
    }
    std::string what = addressee->kind == Kind::Begin ? "stream start"
                       : addressee->kind == Kind::End ? "stream end"
                       : addressee->chunk_index       ? "chunk " + std::to_string(*addressee->chunk_index)
                                                      : "chunk";
    std::string text = what + " refused, it cannot be read: " + why;
    wire::log_event(wire::LogLevel::Warn, kServerLogTarget,
                    "Stream " + wire::log_text(addressee->stream_id) + " failed: " + wire::log_text(text));
    std::string bytes = stream_answer_bytes(StreamMessage{
        StreamMessage::StreamComplete{std::move(addressee->stream_id), PlanResult::failed(std::move(text), 0)}});
    return FrameAction{one_reply(Reply{true, std::move(bytes)}), {}, false, false};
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
                Preparation prepare = environment_preparation(state, m.plan);
                // Held from here: the plan may wait long for its environment
                // and for the plans before it, and the store must not make
                // room with its input meanwhile.
                UploadTable::Hold input_held = state->worker.hold_input(m.plan);
                std::string plan_id = m.plan.plan_id;
                auto accepted = std::make_shared<AcceptedWork>(std::move(m.plan), std::move(input_held));
                return FrameAction{.blocking = [state, accepted, plan_id = std::move(plan_id)](
                                                   const std::shared_ptr<CancelToken>& cancel) {
                                       return run_plan(*state, *accepted, plan_id, *cancel);
                                   },
                                   .holds_worker = true,
                                   .prepare = std::move(prepare),
                                   .accepted = accepted};
            } else if constexpr (std::is_same_v<T, CoordinatorToWorker::AssignPythonJob>) {
                return FrameAction{{},
                                   [state, job = std::move(m.job)](const std::shared_ptr<CancelToken>&) {
                                       return run_job(*state, job);
                                   },
                                   false, false};
            } else if constexpr (std::is_same_v<T, CoordinatorToWorker::CancelPlan>) {
                return immediate(kCancelNotImplementedAnswer);
            } else if constexpr (std::is_same_v<T, CoordinatorToWorker::StatusRequest>) {
                return immediate(state->registration_text);
            } else if constexpr (std::is_same_v<T, CoordinatorToWorker::Ping>) {
                return immediate(kPongAnswer);
            } else if constexpr (std::is_same_v<T, CoordinatorToWorker::Shutdown>) {
                wire::log_event(wire::LogLevel::Info, kServerLogTarget, "Shutdown requested: " + wire::log_text(m.reason));
                return FrameAction{one_text(kShutdownAckAnswer), {}, false, true};
            } else {
                return immediate(kStateNotImplementedAnswer);
            }
        },
        decoded->v);
}

FrameAction binary_frame_action(const std::shared_ptr<ServerState>& state, std::string bytes,
                                StreamTable::ConnectionId connection) {
    const std::span data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    auto decoded = StreamMessage::deserialize(data);
    // The reader's text says where the bytes went wrong.
    if (!decoded) return unreadable_stream_message(data, decoded.error().message());
    StreamMessage message = std::move(*decoded);
    const bool announces = message.is<StreamMessage::ChunkData>();
    if (auto* chunk = std::get_if<StreamMessage::ChunkData>(&message.v)) {
        // The chunk's text for the stream's child is written here, where the
        // frame is decoded: a chunk that arrives while the one before it is
        // still in the child is decoded and written meanwhile, off the
        // stream's path. The child's command then copies the text as it is.
        // A tensor goes to the child as its floats' bytes, never as text.
        Value& value = chunk->value;
        if (!value.is_empty() && !value.is_tensor() && !value.json_text()) {
            value.keep_json_text(std::make_shared<const std::string>(value_to_json_text(value)));
        }
    }
    const bool starts_stream = message.is<StreamMessage::StreamBegin>();
    const bool runs_stream = message.is<StreamMessage::ChunkData>() || message.is<StreamMessage::StreamEnd>();
    Preparation prepare;
    // A stream start holds the input its plan names from here until its
    // stream ends, as a plan does.
    UploadTable::Hold input_held;
    if (starts_stream) {
        const SerializedPlan& plan = *message.as<StreamMessage::StreamBegin>().plan;
        prepare = environment_preparation(state, plan);
        input_held = state->worker.hold_input(plan);
    }
    // A chunk or an end let go of unrun ends its stream at once, with its
    // children (a chunk may be in the child already): its sender cannot know
    // how far the stream got, as when such work finds its client gone.
    AcceptedWork::Ends ends;
    if (runs_stream) {
        ends = [state, connection, stream_id = std::visit([](const auto& m) { return m.stream_id; }, message.v)] {
            end_stream_of_gone_client(*state, stream_id, connection);
        };
    }
    auto accepted = std::make_shared<AcceptedWork>(std::move(message), std::move(input_held), std::move(ends));
    std::function<bool()> announce;
    if (announces) {
        // Only reads the chunk, and only before the work takes it.
        announce = [state, accepted] {
            bool announced = false;
            accepted->look([&](AcceptedWork::Message& m) {
                announced = announce_chunk(std::get<StreamMessage>(m).as<StreamMessage::ChunkData>(), *state);
            });
            return announced;
        };
    }
    return FrameAction{.blocking = [state, accepted, connection](
                                       const std::shared_ptr<CancelToken>& cancel) -> std::vector<Reply> {
                           std::optional<AcceptedWork::Held> held = accepted->start();
                           if (!held) return {};
                           auto answer = handle_stream_message(std::move(std::get<StreamMessage>(held->message)),
                                                               *state, StreamSender{connection, cancel.get()},
                                                               std::move(held->input));
                           if (!answer) return {};
                           // Encoded within the message's room, which then
                           // stays with the answer until it has been written.
                           std::string bytes = stream_answer_bytes(std::move(answer));
                           MemoryBudget::Reservation room = std::move(held->room);
                           held.reset();
                           return one_reply(answer_in_room(true, std::move(bytes), std::move(room)));
                       },
                       .holds_worker = starts_stream,
                       .runs_stream = runs_stream,
                       .announce = std::move(announce),
                       .prepare = std::move(prepare),
                       .accepted = accepted};
}

void give_room(FrameAction& action, MemoryBudget::Reservation& room) {
    if (action.accepted) return action.accepted->keep_room(std::move(room));
    // A control message's answer sent at once is the worker's own text (a
    // pong, its registration) or quotes the message cut short: small, or
    // the worker's, never as long as a peer makes it.
    if (action.blocking || action.replies.empty() || !action.replies.back().binary) return;
    Reply& last = action.replies.back();
    last = answer_in_room(last.binary, std::move(last.payload), std::move(room));
}

std::string plan_result_text(const std::string& worker_id, const std::string& plan_id, PlanResult result) {
    const auto duration_ms = [&] {
        if (const auto* s = result.as_success()) return s->duration_ms;
        return result.as_failed()->duration_ms;
    }();
    auto text = WorkerToCoordinator{WorkerToCoordinator::PlanResult{worker_id, plan_id, std::move(result)}}.serialize();
    if (text.size() <= kMessageLimitBytes) return text;
    const auto why = too_large_text("plan result", text.size());
    text = {};
    wire::log_event(wire::LogLevel::Warn, kServerLogTarget, why);
    return WorkerToCoordinator{
        WorkerToCoordinator::PlanResult{worker_id, plan_id, PlanResult::failed(why, duration_ms)}}
        .serialize();
}

}  // namespace vorn::server
