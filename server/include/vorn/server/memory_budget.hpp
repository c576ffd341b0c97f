// MemoryBudget: the bytes that request bodies, WebSocket messages and what
// decoding them builds may hold at once, shared by every request and
// connection of a server. Each holder reserves before it reads or decodes
// (a Reservation, which gives its bytes back when it goes); what cannot be
// reserved is refused, or waited for where waiting holds nothing up.
// Reservations keep their budget alive.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

namespace vorn::server {

class MemoryBudget : public std::enable_shared_from_this<MemoryBudget> {
public:
    // Bytes held by one request or message; moves, and releases what it
    // holds when it goes. An empty one holds nothing and belongs to no budget.
    class Reservation {
    public:
        Reservation() = default;
        Reservation(Reservation&& other) noexcept;
        Reservation& operator=(Reservation&& other) noexcept;
        Reservation(const Reservation&) = delete;
        Reservation& operator=(const Reservation&) = delete;
        ~Reservation() { release(); }

        // Holds `bytes` more; false (holding what it held) when the budget
        // has not that much left.
        bool grow(std::uint64_t bytes);
        // Holds `bytes` in all, more or fewer; false (unchanged) when more
        // are not left.
        bool resize(std::uint64_t bytes);
        // Gives back `bytes` (at most what it holds).
        void shrink(std::uint64_t bytes);
        void release() { shrink(bytes_); }
        std::uint64_t bytes() const { return bytes_; }
        // The budget it holds bytes of; null for an empty one.
        const MemoryBudget* budget() const { return budget_.get(); }

    private:
        friend class MemoryBudget;
        explicit Reservation(std::shared_ptr<MemoryBudget> budget) : budget_(std::move(budget)) {}
        std::shared_ptr<MemoryBudget> budget_;
        std::uint64_t bytes_ = 0;
    };

    // Use make(): a reservation holds on to its budget.
    explicit MemoryBudget(std::uint64_t capacity) : capacity_(capacity) {}
    static std::shared_ptr<MemoryBudget> make(std::uint64_t capacity) {
        return std::make_shared<MemoryBudget>(capacity);
    }

    // An empty reservation of this budget, to grow.
    Reservation open() { return Reservation(shared_from_this()); }

    std::uint64_t capacity() const { return capacity_; }
    std::uint64_t in_use() const;
    std::uint64_t free() const { return capacity_ - in_use(); }
    // The most held at once since the start.
    std::uint64_t peak() const;

private:
    bool take(std::uint64_t bytes);
    void give_back(std::uint64_t bytes);

    const std::uint64_t capacity_;
    mutable std::mutex mutex_;
    std::uint64_t in_use_ = 0;
    std::uint64_t peak_ = 0;
};

}  // namespace vorn::server
