// AcceptedWork: all that an accepted plan or stream message holds until its
// work starts: its decoded message, the hold on the stored input its plan
// names and its room in the worker's memory budget. Its session keeps one
// handle and the work it queued (behind the worker, on the streams' threads)
// another, and whichever comes first ends the wait:
//  - the work, as it starts, takes all of it (start()); from then on it owns
//    what it took, and a connection that ends cancels it as running work is
//    cancelled;
//  - the session, when its connection ends first, lets go of all of it at
//    once (let_go()), whatever queue the work still waits in, instead of
//    when its turn comes; the work then finds nothing and is dropped.
// What is let go of was never taken, so nothing goes under a reader.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "vorn/core/mutex.hpp"
#include "vorn/protocol/serialized_plan.hpp"
#include "vorn/protocol/stream_message.hpp"
#include "vorn/server/memory_budget.hpp"
#include "vorn/server/upload_table.hpp"

namespace vorn::server {

class AcceptedWork {
public:
    using Message = std::variant<SerializedPlan, StreamMessage>;

    struct Held {
        // First, so that it is given back last: it counts what the rest holds.
        MemoryBudget::Reservation room;
        UploadTable::Hold input;
        Message message;
    };

    // What else ends when the session lets go, before what it held goes: a
    // stream chunk's or end's stream, whose sender cannot know how far it got.
    using Ends = std::move_only_function<void()>;

    explicit AcceptedWork(Message message, UploadTable::Hold input = {}, Ends ends = {});
    AcceptedWork(const AcceptedWork&) = delete;
    AcceptedWork& operator=(const AcceptedWork&) = delete;

    // Keeps the room that decoding its message took in the budget (once:
    // its own message's); given back at once when let go of already.
    void keep_room(MemoryBudget::Reservation room);

    // For the work, as it starts: everything, or nothing once let go of.
    std::optional<Held> start();

    // For the session whose connection has ended: lets go of everything now,
    // saying so in the log, unless the work has started; whether it did.
    bool let_go();

    // Runs `look` on the message while no work has taken it (a chunk
    // announced ahead of its turn); false when it has gone.
    bool look(const std::function<void(Message&)>& look);

    // "Plan p", "Stream s's chunk 3": what the log calls it.
    const std::string& name() const { return name_; }

private:
    const std::string name_;
    Mutex mutex_;
    std::optional<Held> held_ VORN_GUARDED_BY(mutex_);
    bool started_ VORN_GUARDED_BY(mutex_) = false;
    Ends ends_ VORN_GUARDED_BY(mutex_);
};

}  // namespace vorn::server
