#include "vorn/server/memory_budget.hpp"

#include <algorithm>
#include <utility>

namespace vorn::server {

namespace {

// A wake only posts a try: one that fails (out of memory for the post) is
// dropped, and the place is served at a later wake or its own deadline.
// It is called where nothing may throw (a reservation going).
void notify(const std::shared_ptr<const std::function<void()>>& wake) noexcept {
    if (!wake || !*wake) return;
    try {
        (*wake)();
    } catch (...) {
    }
}

}  // namespace

// ---- Reservation ----

MemoryBudget::Reservation::Reservation(std::shared_ptr<MemoryBudget> budget) : budget_(std::move(budget)) {
    MutexLock lock(budget_->mutex_);
    link();
}

MemoryBudget::Reservation::Reservation(Reservation&& other) noexcept { take_from(other); }

MemoryBudget::Reservation& MemoryBudget::Reservation::operator=(Reservation&& other) noexcept {
    if (this != &other) {
        leave();
        take_from(other);
    }
    return *this;
}

MemoryBudget::Reservation::~Reservation() { leave(); }

// Takes `other`'s bytes and its place among the budget's reservations;
// `other` is left empty, of no budget. Both are of one budget, whose mutex
// is held (the analysis cannot tell that theirs is one).
void MemoryBudget::Reservation::take_from(Reservation& other) noexcept VORN_NO_THREAD_SAFETY_ANALYSIS {
    if (!other.budget_) return;
    budget_ = other.budget_;
    MutexLock lock(budget_->mutex_);
    bytes_ = std::exchange(other.bytes_, 0);
    other.unlink();
    link();
    other.budget_.reset();
}

// Gives back what it holds and leaves its budget's reservations.
void MemoryBudget::Reservation::leave() noexcept {
    if (!budget_) return;
    release();
    {
        MutexLock lock(budget_->mutex_);
        unlink();
    }
    budget_.reset();
}

// Under the budget's mutex, which is its neighbours' too: all of them are
// this budget's (the analysis cannot tell whose mutex a neighbour's is).
void MemoryBudget::Reservation::link() VORN_NO_THREAD_SAFETY_ANALYSIS {
    prev_ = nullptr;
    next_ = budget_->first_;
    if (next_) next_->prev_ = this;
    budget_->first_ = this;
}

// As link().
void MemoryBudget::Reservation::unlink() VORN_NO_THREAD_SAFETY_ANALYSIS {
    if (prev_) prev_->next_ = next_;
    else if (budget_ && budget_->first_ == this) budget_->first_ = next_;
    if (next_) next_->prev_ = prev_;
    prev_ = next_ = nullptr;
}

bool MemoryBudget::Reservation::grow(std::uint64_t bytes) {
    if (bytes == 0) return true;
    if (!budget_) return false;
    // Once more after the keeper has let go, if there is one.
    for (bool asked = false;; asked = true) {
        {
            MutexLock lock(budget_->mutex_);
            if (budget_->fits_locked(bytes)) {
                budget_->take_locked(*this, bytes);
                return true;
            }
        }
        if (asked || !budget_->ask_keeper()) return false;
    }
}

bool MemoryBudget::Reservation::grow_in_turn(std::uint64_t bytes) {
    if (bytes == 0) return true;
    if (!budget_) return false;
    for (bool asked = false;; asked = true) {
        {
            MutexLock lock(budget_->mutex_);
            if (!budget_->line_.empty()) return false;
            if (budget_->fits_locked(bytes)) {
                budget_->take_locked(*this, bytes);
                return true;
            }
        }
        if (asked || !budget_->ask_keeper()) return false;
    }
}

bool MemoryBudget::Reservation::take_turn(Place& place) {
    if (!budget_ || !place.waiter_ || place.budget_ != budget_) return false;
    Wake wake;
    {
        MutexLock lock(budget_->mutex_);
        auto& line = budget_->line_;
        if (line.empty() || line.front() != place.waiter_ || !budget_->fits_locked(place.waiter_->bytes)) return false;
        budget_->take_locked(*this, place.waiter_->bytes);
        line.pop_front();
        wake = budget_->wake_first_locked();
    }
    place.waiter_.reset();
    place.budget_.reset();
    notify(wake);
    return true;
}

bool MemoryBudget::Reservation::resize(std::uint64_t bytes) {
    const std::uint64_t held = this->bytes();
    if (bytes > held) return grow(bytes - held);
    shrink(held - bytes);
    return true;
}

void MemoryBudget::Reservation::shrink(std::uint64_t bytes) {
    if (bytes == 0 || !budget_) return;
    Wake wake;
    {
        MutexLock lock(budget_->mutex_);
        bytes = std::min(bytes, bytes_);
        if (bytes == 0) return;
        bytes_ -= bytes;
        wake = budget_->give_back_locked(bytes);
    }
    notify(wake);
}

std::uint64_t MemoryBudget::Reservation::bytes() const {
    if (!budget_) return 0;
    MutexLock lock(budget_->mutex_);
    return bytes_;
}

// ---- Place ----

MemoryBudget::Place& MemoryBudget::Place::operator=(Place&& other) noexcept {
    if (this != &other) {
        leave();
        budget_ = std::move(other.budget_);
        waiter_ = std::move(other.waiter_);
    }
    return *this;
}

std::uint64_t MemoryBudget::Place::bytes() const { return waiter_ ? waiter_->bytes : 0; }

void MemoryBudget::Place::leave() {
    if (waiter_) budget_->leave(waiter_);
    waiter_.reset();
    budget_.reset();
}

// ---- MemoryBudget ----

MemoryBudget::Place MemoryBudget::line_up(std::uint64_t bytes, std::function<void()> wake) {
    Place place;
    place.budget_ = shared_from_this();
    place.waiter_ = std::make_shared<Waiter>(
        Waiter{std::min(bytes, capacity_), std::make_shared<const std::function<void()>>(std::move(wake))});
    Wake first;
    {
        MutexLock lock(mutex_);
        line_.push_back(place.waiter_);
        if (line_.size() == 1) first = wake_first_locked();
    }
    notify(first);
    // What the keeper gives back wakes the first in line.
    if (!first) ask_keeper();
    return place;
}

void MemoryBudget::set_keeper(std::function<void()> let_go) {
    Wake keeper;
    if (let_go) keeper = std::make_shared<const std::function<void()>>(std::move(let_go));
    MutexLock lock(mutex_);
    keeper_.swap(keeper);
}

bool MemoryBudget::ask_keeper() {
    Wake keeper;
    {
        MutexLock lock(mutex_);
        keeper = keeper_;
    }
    if (!keeper || !*keeper) return false;
    try {
        (*keeper)();
    } catch (...) {
        // Out of memory as it let go, say: what it still holds stays counted.
    }
    return true;
}

MemoryBudget::Wake MemoryBudget::wake_first_locked() const {
    if (line_.empty() || !fits_locked(line_.front()->bytes)) return {};
    return line_.front()->wake;
}

void MemoryBudget::take_locked(Reservation& r, std::uint64_t bytes) {
    in_use_ += bytes;
    r.bytes_ += bytes;
    peak_ = std::max(peak_, in_use_);
}

MemoryBudget::Wake MemoryBudget::give_back_locked(std::uint64_t bytes) {
    in_use_ -= bytes;
    return wake_first_locked();
}

void MemoryBudget::leave(const std::shared_ptr<Waiter>& waiter) {
    Wake wake;
    {
        MutexLock lock(mutex_);
        const bool first = !line_.empty() && line_.front() == waiter;
        line_.remove(waiter);
        if (first) wake = wake_first_locked();
    }
    notify(wake);
}

std::uint64_t MemoryBudget::in_use() const {
    MutexLock lock(mutex_);
    return in_use_;
}

std::uint64_t MemoryBudget::peak() const {
    MutexLock lock(mutex_);
    return peak_;
}

std::size_t MemoryBudget::waiting() const {
    MutexLock lock(mutex_);
    return line_.size();
}

// The reservations it walks are all this budget's: their mutex is this one
// (the analysis cannot tell).
MemoryBudget::Audit MemoryBudget::audit() const VORN_NO_THREAD_SAFETY_ANALYSIS {
    MutexLock lock(mutex_);
    Audit a;
    a.in_use = in_use_;
    a.waiting = line_.size();
    for (const Reservation* r = first_; r; r = r->next_) {
        a.held_by_reservations += r->bytes_;
        if (r->bytes_ > 0) ++a.reservations_holding;
    }
    return a;
}

}  // namespace vorn::server
