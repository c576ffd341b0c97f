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
// Reservations and places keep their budget alive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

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
        void link();
        void unlink();

        std::shared_ptr<MemoryBudget> budget_;
        // Under the budget's mutex, as are the links of the live ones.
        std::uint64_t bytes_ = 0;
        Reservation* prev_ = nullptr;
        Reservation* next_ = nullptr;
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

    // Under the mutex: the wake of the first in line when it may be served.
    Wake wake_first_locked() const;
    bool fits_locked(std::uint64_t bytes) const { return bytes <= capacity_ - in_use_; }
    void take_locked(Reservation& r, std::uint64_t bytes);
    void give_back(Reservation& r, std::uint64_t bytes);
    void leave(const std::shared_ptr<Waiter>& waiter);

    const std::uint64_t capacity_;
    mutable std::mutex mutex_;
    std::uint64_t in_use_ = 0;
    std::uint64_t peak_ = 0;
    std::list<std::shared_ptr<Waiter>> line_;
    // The live reservations of this budget (those opened and not yet gone).
    Reservation* first_ = nullptr;
};

}  // namespace vorn::server
