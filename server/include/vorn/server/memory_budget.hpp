// MemoryBudget: the bytes that request bodies, WebSocket messages and what
// decoding them builds may hold at once, shared by every request and
// connection of a server. Each holder reserves before it reads or decodes
// (a Reservation, which gives its bytes back when it goes).
//
// What cannot be reserved at once waits in one line, served in arrival order
// (a Place). A holder lines up only once it holds nothing that waits with
// it: what it had read is set aside on disk first. So everything the budget
// counts belongs to a holder that gets on without more of it (a message
// being read, decoded or worked on), and the first in line is served once
// those have given back enough: no two holders wait on each other, and
// whatever fits the whole budget is served in the end.
//
// Room that its holder can do without (values kept for reuse) is its
// keeper's: the budget asks the keeper to let go of it whenever a holder
// finds too little room to grow or lines up, before it is told no or waits.
//
// Reservations and places keep their budget alive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>

#include "vorn/core/mutex.hpp"

namespace vorn::server {

class MemoryBudget : public std::enable_shared_from_this<MemoryBudget> {
    struct Waiter;

public:
    class Place;

    // Bytes held by one request or message; moves, and releases what it
    // holds when it goes. An empty one holds nothing and belongs to no budget.
    class Reservation {
    public:
        Reservation() = default;
        Reservation(Reservation&& other) noexcept;
        Reservation& operator=(Reservation&& other) noexcept;
        Reservation(const Reservation&) = delete;
        Reservation& operator=(const Reservation&) = delete;
        ~Reservation();

        // Holds `bytes` more when the budget has them left, whoever waits;
        // for growth that cannot wait and cannot be set aside. False
        // (holding what it held) otherwise.
        bool grow(std::uint64_t bytes);
        // Holds `bytes` more only when nobody waits in line and the budget
        // has them left: nothing jumps the line.
        bool grow_in_turn(std::uint64_t bytes);
        // Holds the bytes `place` asked for once it is first in line and the
        // budget has them; `place` then leaves the line. False otherwise.
        bool take_turn(Place& place);
        // Holds `bytes` in all, more (when they are left, whoever waits) or
        // fewer; false (unchanged) when more are not left.
        bool resize(std::uint64_t bytes);
        // Gives back `bytes` (at most what it holds).
        void shrink(std::uint64_t bytes);
        void release() { shrink(bytes()); }
        std::uint64_t bytes() const;
        // The budget it holds bytes of; null for an empty one.
        MemoryBudget* budget() const { return budget_.get(); }

    private:
        friend class MemoryBudget;
        explicit Reservation(std::shared_ptr<MemoryBudget> budget);
        void take_from(Reservation& other) noexcept;
        void leave() noexcept;
        void link() VORN_REQUIRES(budget_->mutex_);
        void unlink() VORN_REQUIRES(budget_->mutex_);

        // Set while it is of no budget yet (made, or moved into), cleared
        // once it has left its budget: never while another thread reads it.
        std::shared_ptr<MemoryBudget> budget_;
        std::uint64_t bytes_ VORN_GUARDED_BY(budget_->mutex_) = 0;
        // Its place among the budget's live reservations.
        Reservation* prev_ VORN_GUARDED_BY(budget_->mutex_) = nullptr;
        Reservation* next_ VORN_GUARDED_BY(budget_->mutex_) = nullptr;
    };

    // A place in the line for room; leaves the line when it goes (the next
    // in line may then be served).
    class Place {
    public:
        Place() = default;
        Place(Place&&) noexcept = default;
        Place& operator=(Place&& other) noexcept;
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;
        ~Place() { leave(); }

        // The bytes it waits for; 0 once served (or for an empty place).
        std::uint64_t bytes() const;
        bool waiting() const { return waiter_ != nullptr; }
        void leave();

    private:
        friend class MemoryBudget;
        std::shared_ptr<MemoryBudget> budget_;
        std::shared_ptr<Waiter> waiter_;
    };

    // Use make(): a reservation holds on to its budget.
    explicit MemoryBudget(std::uint64_t capacity) : capacity_(capacity) {}
    static std::shared_ptr<MemoryBudget> make(std::uint64_t capacity) {
        return std::make_shared<MemoryBudget>(capacity);
    }

    // An empty reservation of this budget, to grow.
    Reservation open() { return Reservation(shared_from_this()); }
    // Joins the line for `bytes` (at most the capacity). `wake` is called
    // (on any thread, never under the budget's lock, possibly more than
    // once, possibly after the place has gone) whenever the place may be
    // served now; it should only post a try of take_turn.
    Place line_up(std::uint64_t bytes, std::function<void()> wake);

    std::uint64_t capacity() const { return capacity_; }
    std::uint64_t in_use() const;
    std::uint64_t free() const { return capacity_ - in_use(); }
    // The most held at once since the start.
    std::uint64_t peak() const;
    // Places in line now.
    std::size_t waiting() const;

    // What holds room it can do without: `let_go` is called (on any thread,
    // never under the budget's lock) to let go of all of it whenever a
    // reservation cannot grow for want of room, and whenever a place lines
    // up. It must not grow a reservation itself. An empty one removes it.
    void set_keeper(std::function<void()> let_go);

    // The count against what its live reservations hold, read at one moment.
    struct Audit {
        std::uint64_t in_use = 0;
        std::uint64_t held_by_reservations = 0;
        std::size_t reservations_holding = 0;
        std::size_t waiting = 0;
    };
    Audit audit() const;

private:
    // Shared, so that it is taken from under the lock without a copy that
    // could throw.
    using Wake = std::shared_ptr<const std::function<void()>>;
    struct Waiter {
        std::uint64_t bytes = 0;
        Wake wake;
    };

    // The wake of the first in line when it may be served.
    Wake wake_first_locked() const VORN_REQUIRES(mutex_);
    bool fits_locked(std::uint64_t bytes) const VORN_REQUIRES(mutex_) { return bytes <= capacity_ - in_use_; }
    // `r` is one of this budget's: its mutex is this one.
    void take_locked(Reservation& r, std::uint64_t bytes) VORN_REQUIRES(mutex_, r.budget_->mutex_);
    // Takes back `bytes` its reservation has let go of; the wake of the
    // first in line when it may be served now.
    Wake give_back_locked(std::uint64_t bytes) VORN_REQUIRES(mutex_);
    void leave(const std::shared_ptr<Waiter>& waiter) VORN_EXCLUDES(mutex_);
    // Has the keeper let go of what it holds; false when there is none.
    bool ask_keeper() VORN_EXCLUDES(mutex_);

    const std::uint64_t capacity_;
    mutable Mutex mutex_;
    std::uint64_t in_use_ VORN_GUARDED_BY(mutex_) = 0;
    std::uint64_t peak_ VORN_GUARDED_BY(mutex_) = 0;
    std::list<std::shared_ptr<Waiter>> line_ VORN_GUARDED_BY(mutex_);
    // The live reservations of this budget (those opened and not yet gone).
    Reservation* first_ VORN_GUARDED_BY(mutex_) = nullptr;
    Wake keeper_ VORN_GUARDED_BY(mutex_);
};

}  // namespace vorn::server
