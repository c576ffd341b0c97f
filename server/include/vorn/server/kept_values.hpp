// The values the worker's store keeps for reuse (store::RecentValues), held
// to the worker's memory budget: each keeps the room its upload was decoded
// in (kept_room), and all of them give way when the budget wants that room
// (keep_values_within, which makes the store the budget's keeper). Their
// time limit is kept by the server's timer (see WorkerServer), not by the
// next write.
#pragma once

#include <memory>

#include "vorn/server/memory_budget.hpp"
#include "vorn/store/local_data_store.hpp"
#include "vorn/store/recent_values.hpp"

namespace vorn::server {

// `room` as a kept value's: wanted elsewhere while anything waits in its
// budget's line (the value is then not kept).
std::unique_ptr<store::KeptRoom> kept_room(MemoryBudget::Reservation room);

// Has `budget` ask the values `store` keeps to go when it finds too little
// room; nothing when the store keeps none. The budget does not keep the
// store alive.
void keep_values_within(MemoryBudget& budget, const std::shared_ptr<LocalDataStore>& store);

}  // namespace vorn::server
