#pragma once

// A queue of fixed capacity that any number of threads may push to and pop from, lock-free and
// without allocating after construction (Dmitry Vyukov's bounded queue). Each cell carries a
// sequence number that says whose turn it is: a pusher's when it equals the position, a popper's
// when it is one past it.
//
// Positions count every push since construction, so they put the items in one order: items leave
// in it, and a popper never passes an item whose pusher has claimed its place but not yet written
// it.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace RNBO {

template <typename T, std::size_t Capacity>
class BoundedQueue {
    static_assert(Capacity >= 2 && (Capacity & (Capacity - 1)) == 0, "the capacity is a power of two");

public:
    BoundedQueue()
    {
        for (std::size_t i = 0; i < Capacity; ++i)
            cells[i].sequence.store(i, std::memory_order_relaxed);
    }

    // False when the queue is full.
    bool tryPush(const T& item) noexcept
    {
        std::size_t position = pushPosition.load(std::memory_order_relaxed);
        for (;;) {
            Cell& cell = cells[position & (Capacity - 1)];
            const std::size_t sequence = cell.sequence.load(std::memory_order_acquire);
            const auto difference = static_cast<std::intptr_t>(sequence) - static_cast<std::intptr_t>(position);
            if (difference == 0) {
                if (pushPosition.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
                    cell.item = item;
                    cell.sequence.store(position + 1, std::memory_order_release);
                    return true;
                }
            } else if (difference < 0) {
                return false;
            } else {
                position = pushPosition.load(std::memory_order_relaxed);
            }
        }
    }

    // False when the queue is empty.
    bool tryPop(T& item) noexcept
    {
        std::size_t position = popPosition.load(std::memory_order_relaxed);
        for (;;) {
            Cell& cell = cells[position & (Capacity - 1)];
            const std::size_t sequence = cell.sequence.load(std::memory_order_acquire);
            const auto difference = static_cast<std::intptr_t>(sequence) - static_cast<std::intptr_t>(position + 1);
            if (difference == 0) {
                if (popPosition.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
                    item = cell.item;
                    cell.sequence.store(position + Capacity, std::memory_order_release);
                    return true;
                }
            } else if (difference < 0) {
                return false;
            } else {
                position = popPosition.load(std::memory_order_relaxed);
            }
        }
    }

    // How many pushes have claimed a place so far (some may still be writing their item).
    std::size_t claimedCount() const noexcept { return pushPosition.load(std::memory_order_acquire); }
    // How many pops have taken an item so far.
    std::size_t takenCount() const noexcept { return popPosition.load(std::memory_order_acquire); }

private:
    struct Cell {
        std::atomic<std::size_t> sequence{0};
        T item{};
    };

    std::array<Cell, Capacity> cells;
    alignas(64) std::atomic<std::size_t> pushPosition{0};
    alignas(64) std::atomic<std::size_t> popPosition{0};
};

}  // namespace RNBO
