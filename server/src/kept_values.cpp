#include "vorn/server/kept_values.hpp"

#include <utility>

namespace vorn::server {

namespace {

class BudgetRoom final : public store::KeptRoom {
public:
    explicit BudgetRoom(MemoryBudget::Reservation room) : room_(std::move(room)) {}
    bool wanted_elsewhere() const override {
        const MemoryBudget* budget = room_.budget();
        return budget && budget->waiting() > 0;
    }

private:
    MemoryBudget::Reservation room_;
};

}  // namespace

std::unique_ptr<store::KeptRoom> kept_room(MemoryBudget::Reservation room) {
    return std::make_unique<BudgetRoom>(std::move(room));
}

void keep_values_within(MemoryBudget& budget, const std::shared_ptr<LocalDataStore>& store) {
    if (!store || !store->recent()) return;
    // Weak: the values' rooms keep the budget alive, which must not keep
    // their store alive in turn.
    budget.set_keeper([weak = std::weak_ptr<LocalDataStore>(store)] {
        if (const auto kept = weak.lock()) kept->recent()->let_go();
    });
}

}  // namespace vorn::server
