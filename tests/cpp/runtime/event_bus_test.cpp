/*
 * Checks how events travel from a bus to its subscriptions. Each subscription reads at its own
 * position, so a slow or dropped one neither holds back the sender nor disturbs the others. A
 * reader that falls further behind than the capacity gets a lag count and goes on from the oldest
 * event still held. Once the bus is released, what is queued can still be read before closed is
 * reported. The last test runs several senders against one reader.
 */
#include "vorn/runtime/event_bus.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "runtime_test_filters.hpp"

namespace vorn {
namespace {

Event failed(std::string id) { return Event::NodeFailed{"r", std::move(id), "boom"}; }

// Works only on a result that holds an event: on empty, lagged or closed, `std::get` throws and
// the test fails there.
std::string node_of(const RecvResult& r) { return std::get<Event>(r).as<Event::NodeFailed>().node_id; }

TEST(EventBus, EmitWithoutSubscriberDropsTheEvent) {
    EventBus bus(256);
    // `emit` returns how many subscriptions the event went to. With none the event is not kept, so
    // the subscription made afterwards finds nothing.
    EXPECT_EQ(bus.emit(failed("a")), 0U);
    Subscription sub = bus.subscribe();
    EXPECT_TRUE(std::holds_alternative<RecvEmpty>(sub.try_recv()));
}

TEST(EventBus, SubscriptionReceivesEventsInSendingOrder) {
    EventBus bus(256);
    Subscription sub = bus.subscribe();
    for (const char* id : {"a", "b", "c"}) EXPECT_EQ(bus.emit(failed(id)), 1U);
    EXPECT_EQ(node_of(sub.recv()), "a");
    EXPECT_EQ(node_of(sub.recv()), "b");
    EXPECT_EQ(node_of(sub.recv()), "c");
    EXPECT_TRUE(std::holds_alternative<RecvEmpty>(sub.try_recv()));
}

TEST(EventBus, EverySubscriptionGetsItsOwnCopy) {
    EventBus bus(256);
    Subscription one = bus.subscribe();
    Subscription two = bus.subscribe();
    EXPECT_EQ(bus.emit(failed("a")), 2U);
    EXPECT_EQ(bus.emit(failed("b")), 2U);
    for (Subscription* s : {&one, &two}) {
        EXPECT_EQ(node_of(s->recv()), "a");
        EXPECT_EQ(node_of(s->recv()), "b");
    }
}

TEST(EventBus, CapacityIsRoundedUpToAPowerOfTwo) {
    EXPECT_EQ(EventBus(256).capacity(), 256U);
    EXPECT_EQ(EventBus::make()->capacity(), 256U);  // what every owner makes
    // 100 lies between 64 and 128 and goes up to 128; 256 and 1 are powers of two already and
    // stay.
    EXPECT_EQ(EventBus(100).capacity(), 128U);
    EXPECT_EQ(EventBus(1).capacity(), 1U);
}

TEST(EventBus, SlowSubscriptionLearnsHowManyItMissedAndGoesOnWithTheOldestHeld) {
    EventBus bus(256);
    Subscription sub = bus.subscribe();
    for (int i = 1; i <= 300; ++i) bus.emit(failed(std::to_string(i)));
    RecvResult r = sub.recv();
    ASSERT_TRUE(std::holds_alternative<RecvLagged>(r));
    // 300 events were sent and 256 are held, so 300 - 256 = 44 were lost and the next one read is
    // number 45.
    EXPECT_EQ(std::get<RecvLagged>(r).missed, 44U);
    for (int i = 45; i <= 300; ++i) ASSERT_EQ(node_of(sub.recv()), std::to_string(i));
    EXPECT_TRUE(std::holds_alternative<RecvEmpty>(sub.try_recv()));
}

TEST(EventBus, ReleasingTheBusLetsSubscriptionsDrainThenReportClosed) {
    auto bus = EventBus::make();
    Subscription sub = bus->subscribe();
    bus->emit(failed("a"));
    bus->emit(failed("b"));
    // The subscription outlives the bus here, so the queued events must not go away with it.
    bus.reset();
    EXPECT_EQ(node_of(sub.recv()), "a");
    EXPECT_EQ(node_of(sub.recv()), "b");
    EXPECT_TRUE(std::holds_alternative<RecvClosed>(sub.recv()));
}

TEST(EventBus, DroppedSubscriptionDoesNotDisturbTheOthers) {
    EventBus bus(4);
    Subscription keep = bus.subscribe();
    {
        Subscription gone = bus.subscribe();
        bus.emit(failed("a"));
    }
    // "a" was still unread by `gone` when it was destroyed; only `keep` counts now, and it still
    // has "a" to read.
    EXPECT_EQ(bus.receiver_count(), 1U);
    EXPECT_EQ(bus.emit(failed("b")), 1U);
    EXPECT_EQ(node_of(keep.recv()), "a");
    EXPECT_EQ(node_of(keep.recv()), "b");
}

TEST(EventBus, LateSubscriptionSeesOnlyLaterEvents) {
    EventBus bus(8);
    Subscription early = bus.subscribe();
    bus.emit(failed("a"));
    Subscription late = bus.subscribe();
    bus.emit(failed("b"));
    EXPECT_EQ(node_of(late.recv()), "b");
    EXPECT_EQ(node_of(early.recv()), "a");
}

TEST(EventBus, TimedReceiveReportsEmptyWhenNothingArrives) {
    EventBus bus(8);
    Subscription sub = bus.subscribe();
    // The bus is still alive, so a timeout reports empty and not closed.
    EXPECT_TRUE(std::holds_alternative<RecvEmpty>(sub.recv_for(std::chrono::milliseconds(1))));
}

// Many senders never wait for a slow reader; the reader sees each sender's
// events in that sender's order, possibly after a lag report.
TEST(EventBus, ConcurrentSendersKeepTheirOwnOrder) {
    auto bus = EventBus::make(64);
    Subscription sub = bus->subscribe();
    constexpr int kSenders = 4;
    constexpr int kEach = 2000;
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s)
        senders.emplace_back([&, s] {
            // The run id carries the sender's number and the node id its position in that sender's
            // sequence, which lets the reader check each sender apart.
            for (int i = 0; i < kEach; ++i) bus->emit(Event::NodeFailed{std::to_string(s), std::to_string(i), ""});
        });
    // Starts at -1 so that a sender's first event, number 0, passes the greater-than check. Only
    // the reader thread touches it, so it needs no lock.
    std::vector<int> last(kSenders, -1);
    std::uint64_t received = 0;
    std::uint64_t missed = 0;
    std::thread reader([&] {
        // Each of the 4 * 2000 = 8000 events is either received or counted as missed. The loop
        // relies on that sum: a lag count that is too low would leave it waiting for events that
        // never come.
        while (received + missed < kSenders * kEach) {
            RecvResult r = sub.recv();
            if (auto* lag = std::get_if<RecvLagged>(&r)) {
                missed += lag->missed;
                continue;
            }
            const auto& e = std::get<Event>(r).as<Event::NodeFailed>();
            const int s = std::stoi(e.run_id);
            const int i = std::stoi(e.node_id);
            // Greater, not exactly one more, because a lag may have skipped some of this sender's
            // events.
            EXPECT_GT(i, last[s]);
            last[s] = i;
            ++received;
        }
    });
    for (auto& t : senders) t.join();
    reader.join();
    EXPECT_EQ(received + missed, static_cast<std::uint64_t>(kSenders * kEach));
}

}  // namespace
}  // namespace vorn
