// EventBus: a broadcast channel of Events. A send never waits: each
// subscription has its own position in a ring of `capacity` events (rounded up
// to a power of two); one that falls more than `capacity` events behind loses
// the oldest ones and is told how many. Releasing the last handle to the bus
// closes it; subscriptions then drain what is held and report closed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "vorn/runtime/event.hpp"

namespace vorn {

namespace detail {
struct BusChannel;
}

// What one receive yields: the next event, a count of missed events, or the end.
struct RecvLagged {
    std::uint64_t missed = 0;
};
struct RecvClosed {};
// Only from the non-blocking and timed receives: nothing arrived yet.
struct RecvEmpty {};

using RecvResult = std::variant<Event, RecvLagged, RecvClosed, RecvEmpty>;

class Subscription {
public:
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription();

    // Waits for the next event (never yields RecvEmpty).
    RecvResult recv();
    // Does not wait: RecvEmpty when nothing is pending.
    RecvResult try_recv();
    // Waits at most `timeout`: RecvEmpty when it ran out.
    RecvResult recv_for(std::chrono::nanoseconds timeout);

private:
    friend class EventBus;
    Subscription(std::shared_ptr<detail::BusChannel> ch, std::uint64_t next);
    void release();

    std::shared_ptr<detail::BusChannel> ch_;
    std::uint64_t next_ = 0;
};

class EventBus {
public:
    // Capacity 0 is a programming error and is raised to 1.
    explicit EventBus(std::size_t capacity);
    EventBus(const EventBus&) = delete;
    EventBus& operator=(const EventBus&) = delete;
    ~EventBus();

    static std::shared_ptr<EventBus> make(std::size_t capacity = 256) {
        return std::make_shared<EventBus>(capacity);
    }

    // Hands the event to every current subscription and answers how many;
    // with none the event is dropped and 0 is answered. Never waits.
    std::size_t emit(Event event) const;
    Subscription subscribe() const;

    std::size_t capacity() const;
    std::size_t receiver_count() const;

private:
    std::shared_ptr<detail::BusChannel> ch_;
};

using EventBusPtr = std::shared_ptr<EventBus>;

}  // namespace vorn
