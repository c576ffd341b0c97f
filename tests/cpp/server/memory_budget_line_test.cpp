// The memory budget's line: what cannot be reserved at once waits for room
// in arrival order, nothing jumps the line, and the first in line is woken
// (outside the budget's lock) whenever it may be served. Without sockets.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "vorn/server/memory_budget.hpp"

namespace vorn::server::test {
namespace {

// Counts the wakes of each place; a wake also reads the budget, which would
// deadlock if the budget called it under its lock.
struct Wakes {
    std::shared_ptr<MemoryBudget> budget;
    std::map<int, int> count;
    std::function<void()> of(int id) {
        return [this, id] {
            ++count[id];
            (void)budget->in_use();
        };
    }
};

TEST(MemoryBudgetLine, NothingJumpsTheLineButGrowthThatCannotWait) {
    auto budget = MemoryBudget::make(100);
    Wakes wakes{budget};
    auto holder = budget->open();
    ASSERT_TRUE(holder.grow_in_turn(90));
    auto place = budget->line_up(20, wakes.of(1));
    EXPECT_EQ(wakes.count[1], 0) << "woken while it cannot be served";
    EXPECT_EQ(budget->waiting(), 1U);

    auto other = budget->open();
    EXPECT_FALSE(other.grow_in_turn(5)) << "took room while a place waits";
    EXPECT_TRUE(other.grow(5)) << "growth that cannot wait takes what is left";
    EXPECT_FALSE(other.grow(10));
    EXPECT_EQ(budget->in_use(), 95U);
    other.release();
    holder.shrink(80);
    EXPECT_GE(wakes.count[1], 1);
    auto served = budget->open();
    ASSERT_TRUE(served.take_turn(place));
    EXPECT_FALSE(place.waiting());
    EXPECT_EQ(served.bytes(), 20U);
    EXPECT_EQ(budget->waiting(), 0U);
    EXPECT_TRUE(other.grow_in_turn(5)) << "the line is empty again";
}

TEST(MemoryBudgetLine, PlacesAreServedInArrivalOrder) {
    auto budget = MemoryBudget::make(100);
    Wakes wakes{budget};
    auto holder = budget->open();
    ASSERT_TRUE(holder.grow(100));
    auto first = budget->line_up(60, wakes.of(1));
    auto second = budget->line_up(10, wakes.of(2));
    holder.shrink(30);
    // Room for the second, not the first: the second waits behind it.
    EXPECT_EQ(wakes.count[1], 0);
    EXPECT_EQ(wakes.count[2], 0);
    auto r2 = budget->open();
    EXPECT_FALSE(r2.take_turn(second)) << "served before the place in front of it";
    holder.shrink(40);
    EXPECT_EQ(wakes.count[1], 1);
    EXPECT_EQ(wakes.count[2], 0);
    auto r1 = budget->open();
    ASSERT_TRUE(r1.take_turn(first));
    // Serving the first wakes the second, which fits in what is left.
    EXPECT_EQ(wakes.count[2], 1);
    ASSERT_TRUE(r2.take_turn(second));
    EXPECT_EQ(budget->in_use(), 100U);
}

TEST(MemoryBudgetLine, AFirstPlaceThatLeavesWakesTheNext) {
    auto budget = MemoryBudget::make(100);
    Wakes wakes{budget};
    auto holder = budget->open();
    ASSERT_TRUE(holder.grow(50));
    std::optional<MemoryBudget::Place> big(budget->line_up(80, wakes.of(1)));
    auto small = budget->line_up(40, wakes.of(2));
    EXPECT_EQ(wakes.count[2], 0);
    big.reset();
    EXPECT_EQ(wakes.count[2], 1);
    EXPECT_EQ(budget->waiting(), 1U);
    // A place that comes first into an empty line and fits is woken at once.
    holder.release();
    auto r = budget->open();
    ASSERT_TRUE(r.take_turn(small));
    auto third = budget->line_up(10, wakes.of(3));
    EXPECT_EQ(wakes.count[3], 1);
}

TEST(MemoryBudgetLine, ReservationsThatMoveKeepTheCountAndTheirBytes) {
    auto budget = MemoryBudget::make(100);
    auto a = budget->open();
    ASSERT_TRUE(a.grow(30));
    MemoryBudget::Reservation b = std::move(a);
    EXPECT_EQ(a.bytes(), 0U);
    EXPECT_EQ(b.bytes(), 30U);
    auto c = budget->open();
    ASSERT_TRUE(c.grow(20));
    c = std::move(b);  // what c held goes back
    EXPECT_EQ(budget->in_use(), 30U);
    const auto audit = budget->audit();
    EXPECT_EQ(audit.held_by_reservations, 30U);
    EXPECT_EQ(audit.reservations_holding, 1U);
    { MemoryBudget::Reservation gone = std::move(c); }
    EXPECT_EQ(budget->in_use(), 0U);
}

// Room its holder can do without (values kept for reuse) is its keeper's,
// which the budget asks to let go of it whenever growth finds too little
// room or a place lines up: what needs the room takes it at once, or is
// woken by what the keeper gave back, instead of being refused or waiting.
TEST(MemoryBudgetLine, AKeeperLetsGoBeforeGrowthIsRefusedOrAPlaceWaits) {
    auto budget = MemoryBudget::make(100);
    Wakes wakes{budget};
    std::optional<MemoryBudget::Reservation> kept;
    int asked = 0;
    budget->set_keeper([&] {
        ++asked;
        kept.reset();
    });
    const auto keep = [&](std::uint64_t bytes) {
        kept.emplace(budget->open());
        EXPECT_TRUE(kept->grow(bytes));
    };

    keep(60);
    auto a = budget->open();
    EXPECT_TRUE(a.grow_in_turn(30));
    EXPECT_EQ(asked, 0) << "asked while there was room";
    EXPECT_TRUE(a.grow_in_turn(30)) << "growth in turn refused while kept room could go";
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(kept);
    a.release();

    keep(60);
    EXPECT_TRUE(a.grow(50)) << "growth that cannot wait refused while kept room could go";
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(budget->in_use(), 50U);

    keep(40);
    auto place = budget->line_up(30, wakes.of(1));
    EXPECT_EQ(asked, 3);
    EXPECT_GE(wakes.count[1], 1) << "not woken by the room the keeper gave back";
    auto served = budget->open();
    ASSERT_TRUE(served.take_turn(place));

    // Nothing left to give back: asked once, and refused.
    EXPECT_FALSE(a.grow(30));
    EXPECT_EQ(asked, 4);
    EXPECT_EQ(budget->in_use(), 80U);
    budget->set_keeper({});
    EXPECT_FALSE(a.grow(30));
    EXPECT_EQ(asked, 4);
}

// A seeded walk over reservations and places: after every step the count is
// what the live reservations hold, never past the capacity, the line holds
// the places still waiting, and only the first of them is ever served.
TEST(MemoryBudgetLine, RandomWalkKeepsTheCountAndTheOrder) {
    for (unsigned seed = 1; seed <= 16; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
        constexpr std::uint64_t kCapacity = 1000;
        auto budget = MemoryBudget::make(kCapacity);
        std::vector<MemoryBudget::Reservation> held;
        struct Waiting {
            MemoryBudget::Place place;
            std::uint64_t order;
        };
        std::vector<Waiting> line;
        std::uint64_t next_order = 0;
        int wakes = 0;
        for (int step = 0; step < 3000; ++step) {
            switch (pick(7)) {
                case 0: {
                    held.push_back(budget->open());
                    const std::uint64_t n = 1 + rng() % 400;
                    const bool waits = budget->waiting() > 0;
                    const bool took = held.back().grow_in_turn(n);
                    if (waits) {
                        EXPECT_FALSE(took);
                    }
                    break;
                }
                case 1:
                    if (!held.empty()) held[pick(held.size())].shrink(1 + rng() % 300);
                    break;
                case 2:
                    if (!held.empty()) held.erase(held.begin() + static_cast<std::ptrdiff_t>(pick(held.size())));
                    break;
                case 3:
                    line.push_back({budget->line_up(1 + rng() % kCapacity, [&wakes] { ++wakes; }), next_order++});
                    break;
                case 4: {
                    if (line.empty()) break;
                    const std::size_t i = pick(line.size());
                    held.push_back(budget->open());
                    const std::uint64_t asked = line[i].place.bytes();
                    const std::uint64_t free_before = budget->free();
                    if (held.back().take_turn(line[i].place)) {
                        EXPECT_EQ(i, 0U) << "a place served before the one in front of it";
                        EXPECT_LE(asked, free_before);
                        EXPECT_EQ(held.back().bytes(), asked);
                        line.erase(line.begin());
                    } else {
                        EXPECT_TRUE(i != 0 || asked > free_before);
                    }
                    break;
                }
                case 5:
                    if (!line.empty()) line.erase(line.begin() + static_cast<std::ptrdiff_t>(pick(line.size())));
                    break;
                case 6:
                    if (held.size() > 1) held[pick(held.size())] = std::move(held[pick(held.size())]);
                    break;
            }
            const auto audit = budget->audit();
            ASSERT_EQ(audit.in_use, audit.held_by_reservations) << "step " << step;
            ASSERT_LE(audit.in_use, kCapacity);
            ASSERT_EQ(audit.waiting, line.size());
            std::uint64_t sum = 0;
            for (const auto& r : held) sum += r.bytes();
            ASSERT_EQ(sum, audit.in_use);
        }
        held.clear();
        line.clear();
        EXPECT_EQ(budget->in_use(), 0U);
        EXPECT_EQ(budget->waiting(), 0U);
        EXPECT_GT(wakes, 0);
    }
}

}  // namespace
}  // namespace vorn::server::test
