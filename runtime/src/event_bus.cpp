#include "vorn/runtime/event_bus.hpp"

#include <atomic>
#include <bit>
#include <vector>

namespace vorn {

namespace detail {

// One ring position: the event sent at sequence `pos`, and how many of the
// subscriptions that existed at that send have not received it yet.
struct BusSlot {
    std::uint64_t pos = 0;
    std::size_t remaining = 0;
    std::optional<Event> event;
};

struct BusChannel {
    explicit BusChannel(std::size_t cap) : slots(cap), mask(cap - 1) {
        // A slot that was never written must not look like sequence 0.
        for (std::size_t i = 0; i < slots.size(); ++i) slots[i].pos = static_cast<std::uint64_t>(i) - cap;
    }

    mutable std::mutex mu;
    std::condition_variable cv;
    std::vector<BusSlot> slots;
    std::uint64_t mask;
    std::uint64_t tail = 0;  // sequence number of the next send
    std::atomic<std::size_t> receivers{0};
    bool closed = false;

    std::uint64_t cap() const { return slots.size(); }
};

}  // namespace detail

using detail::BusChannel;

EventBus::EventBus(std::size_t capacity)
    : ch_(std::make_shared<BusChannel>(std::bit_ceil(capacity == 0 ? std::size_t{1} : capacity))) {}

EventBus::~EventBus() {
    {
        std::lock_guard lock(ch_->mu);
        ch_->closed = true;
    }
    ch_->cv.notify_all();
}

std::size_t EventBus::capacity() const { return ch_->slots.size(); }

std::size_t EventBus::receiver_count() const { return ch_->receivers.load(std::memory_order_acquire); }

std::size_t EventBus::emit(Event event) const {
    // Without subscribers the event is dropped; no lock is needed to learn
    // that, and a subscriber made concurrently would not have seen it anyway.
    if (ch_->receivers.load(std::memory_order_acquire) == 0) return 0;
    std::size_t count = 0;
    {
        std::lock_guard lock(ch_->mu);
        count = ch_->receivers.load(std::memory_order_relaxed);
        if (count == 0) return 0;
        auto& slot = ch_->slots[ch_->tail & ch_->mask];
        slot.pos = ch_->tail;
        slot.remaining = count;
        slot.event = std::move(event);
        ++ch_->tail;
    }
    ch_->cv.notify_all();
    return count;
}

Subscription EventBus::subscribe() const {
    std::lock_guard lock(ch_->mu);
    ch_->receivers.fetch_add(1, std::memory_order_acq_rel);
    return Subscription(ch_, ch_->tail);
}

Subscription::Subscription(std::shared_ptr<BusChannel> ch, std::uint64_t next) : ch_(std::move(ch)), next_(next) {}

Subscription::Subscription(Subscription&& other) noexcept : ch_(std::move(other.ch_)), next_(other.next_) {}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        release();
        ch_ = std::move(other.ch_);
        next_ = other.next_;
    }
    return *this;
}

Subscription::~Subscription() { release(); }

void Subscription::release() {
    if (!ch_) return;
    {
        std::lock_guard lock(ch_->mu);
        // Give up the claim on every event still held for this subscription.
        const std::uint64_t start = ch_->tail > ch_->cap() && next_ < ch_->tail - ch_->cap() ? ch_->tail - ch_->cap()
                                                                                             : next_;
        for (std::uint64_t p = start; p < ch_->tail; ++p) {
            auto& slot = ch_->slots[p & ch_->mask];
            if (slot.pos != p || slot.remaining == 0) continue;
            if (--slot.remaining == 0) slot.event.reset();
        }
        ch_->receivers.fetch_sub(1, std::memory_order_acq_rel);
    }
    ch_.reset();
}

namespace {

// One attempt under the lock: an event, a lag report, closed, or nothing yet.
RecvResult take(BusChannel& ch, std::uint64_t& next) {
    auto& slot = ch.slots[next & ch.mask];
    if (slot.pos != next) {
        if (next >= ch.tail) {
            if (ch.closed) return RecvClosed{};
            return RecvEmpty{};
        }
        // Overwritten: move to the oldest event still held.
        const std::uint64_t oldest = ch.tail - ch.cap();
        const std::uint64_t missed = oldest - next;
        next = oldest;
        return RecvLagged{missed};
    }
    Event out = slot.remaining == 1 ? std::move(*slot.event) : *slot.event;
    if (--slot.remaining == 0) slot.event.reset();
    ++next;
    return out;
}

}  // namespace

RecvResult Subscription::try_recv() {
    if (!ch_) return RecvClosed{};
    std::lock_guard lock(ch_->mu);
    return take(*ch_, next_);
}

RecvResult Subscription::recv() {
    if (!ch_) return RecvClosed{};
    std::unique_lock lock(ch_->mu);
    for (;;) {
        RecvResult r = take(*ch_, next_);
        if (!std::holds_alternative<RecvEmpty>(r)) return r;
        ch_->cv.wait(lock);
    }
}

RecvResult Subscription::recv_for(std::chrono::nanoseconds timeout) {
    if (!ch_) return RecvClosed{};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(ch_->mu);
    for (;;) {
        RecvResult r = take(*ch_, next_);
        if (!std::holds_alternative<RecvEmpty>(r)) return r;
        if (ch_->cv.wait_until(lock, deadline) == std::cv_status::timeout) return take(*ch_, next_);
    }
}

}  // namespace vorn
