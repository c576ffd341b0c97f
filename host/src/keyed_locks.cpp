/*
 * Gives each key its own mutex, kept in a shared table only while some guard holds it or some
 * caller waits for it.
 */
#include "vorn/host/keyed_locks.hpp"

namespace vorn::host {

KeyedLocks::Guard KeyedLocks::lock(const std::string& key) {
    std::map<std::string, Slot>::iterator slot;
    {
        std::lock_guard table(table_mutex_);
        slot = slots_.try_emplace(key).first;
        // Counted before the wait, so a leaving holder cannot erase the slot.
        ++slot->second.users;
    }
    slot->second.mutex.lock();
    return Guard(this, slot);
}

KeyedLocks::Guard::~Guard() {
    if (owner_ == nullptr) return;
    slot_->second.mutex.unlock();
    std::lock_guard table(owner_->table_mutex_);
    if (--slot_->second.users == 0) owner_->slots_.erase(slot_);
}

std::size_t KeyedLocks::active_keys() const {
    std::lock_guard table(table_mutex_);
    return slots_.size();
}

}  // namespace vorn::host
