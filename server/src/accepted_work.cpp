/*
 * Holds one received plan or stream message, with its input hold and memory room, until exactly
 * one side takes it: start() hands it to the run, or let_go() drops it and calls the end callback.
 * Both empty the same optional under the mutex, so whichever comes second finds nothing.
 */
#include "vorn/server/accepted_work.hpp"

#include <utility>

#include "vorn/server/server_log_target.hpp"
#include "vorn/wire/debug_text.hpp"
#include "vorn/wire/log.hpp"

namespace vorn::server {

namespace {

// The final return names whichever stream alternative the tests above leave over.
std::string name_of(const AcceptedWork::Message& message) {
    if (const auto* plan = std::get_if<SerializedPlan>(&message)) return "Plan " + wire::log_text(plan->plan_id);
    return std::visit(
        [](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            const std::string stream = "Stream " + wire::log_text(m.stream_id);
            if constexpr (std::is_same_v<T, StreamMessage::StreamBegin>) return stream + "'s start";
            if constexpr (std::is_same_v<T, StreamMessage::ChunkData>) {
                return stream + "'s chunk " + std::to_string(m.chunk_index);
            }
            if constexpr (std::is_same_v<T, StreamMessage::StreamEnd>) return stream + "'s end";
            return stream + "'s answer";
        },
        std::get<StreamMessage>(message).v);
}

}  // namespace

// The name must be built before the message is moved from, so name_ has to be initialized, and
// thus declared, before held_.
AcceptedWork::AcceptedWork(Message message, UploadTable::Hold input, Ends ends)
    : name_(name_of(message)), held_(Held{{}, std::move(input), std::move(message)}), ends_(std::move(ends)) {}

void AcceptedWork::keep_room(MemoryBudget::Reservation room) {
    MutexLock lock(mutex_);
    // Let go of already: `room` goes on return, as the rest went.
    if (held_) held_->room = std::move(room);
}

// Empty when let_go() came first; the caller then has nothing to run. Clearing ends_ means the
// callback cannot fire for started work.
std::optional<AcceptedWork::Held> AcceptedWork::start() {
    MutexLock lock(mutex_);
    started_ = true;
    ends_ = {};
    return std::exchange(held_, std::nullopt);
}

bool AcceptedWork::let_go() {
    // Taken out under the lock and let go of outside it, on return: its
    // input's hold, its message, then its room.
    std::optional<Held> gone;
    Ends ends;
    {
        MutexLock lock(mutex_);
        if (started_ || !held_) return false;
        gone = std::exchange(held_, std::nullopt);
        ends = std::move(ends_);
    }
    wire::log_event(wire::LogLevel::Info, kServerLogTarget, name_ + " dropped: its connection closed before it started");
    // Called without the mutex, while `gone` still holds the room and input.
    if (ends) ends();
    return true;
}

// `look` runs under the mutex, so a concurrent start() or let_go() cannot take the message away
// meanwhile.
bool AcceptedWork::look(const std::function<void(Message&)>& look) {
    MutexLock lock(mutex_);
    if (!held_) return false;
    look(held_->message);
    return true;
}

}  // namespace vorn::server
