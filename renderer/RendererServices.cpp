/*
 * Holds the installed resource lookup and log sink in atomics and buffers audio-thread rows in a
 * fixed 64-slot lock-free queue. postRendererLog copies a row into a slot. flushRendererLog drains
 * the slots to the sink. writeRendererLog drains the queue before writing its own row, so queued
 * rows come out first.
 */
#include "renderer/RendererServices.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdio>

namespace RNBO {

namespace {

std::atomic<RendererResourceLookup> installedLookup{nullptr};
std::atomic<RendererLogSink> installedSink{nullptr};

// Fixed arrays keep queueing free of allocation; snprintf cuts a message to 95 characters and a
// category to 15, each followed by NUL.
struct QueuedRow {
    int level = 0;
    std::array<char, 96> message{};
    std::array<char, 16> category{};
};

// A bounded queue for any number of producers and consumers: each slot's sequence number tells
// whether it is free for the producer of a position or filled for its consumer. Producers claim a
// position with one compare-exchange and never wait; a full queue drops the row.
class RowQueue {
public:
    RowQueue()
    {
        // Slot i starts with sequence i, marking it free for the producer of position i.
        for (std::size_t i = 0; i < capacity; ++i)
            slots[i].sequence.store(i, std::memory_order_relaxed);
    }

    bool push(const char* message, int level, const char* category) noexcept
    {
        std::size_t position = tail.load(std::memory_order_relaxed);
        for (;;) {
            // Positions grow without bound and wrap onto slots: position 70 uses slot 6, which is
            // free when its sequence is 70.
            Slot& slot = slots[position % capacity];
            const std::size_t sequence = slot.sequence.load(std::memory_order_acquire);
            if (sequence == position) {
                // On failure compare_exchange_weak reloads position with the current tail, so the
                // loop retries there; a spurious failure just retries.
                if (tail.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
                    slot.row.level = level;
                    std::snprintf(slot.row.message.data(), slot.row.message.size(), "%s", message);
                    std::snprintf(slot.row.category.data(), slot.row.category.size(), "%s", category);
                    // The release store publishes the copied row; sequence position + 1 marks the
                    // slot filled for the consumer of that position.
                    slot.sequence.store(position + 1, std::memory_order_release);
                    return true;
                }
            } else if (sequence < position) {
                return false;
            } else {
                // Another producer already claimed this position; start again from the current
                // tail.
                position = tail.load(std::memory_order_relaxed);
            }
        }
    }

    bool pop(QueuedRow& row) noexcept
    {
        std::size_t position = head.load(std::memory_order_relaxed);
        for (;;) {
            Slot& slot = slots[position % capacity];
            const std::size_t sequence = slot.sequence.load(std::memory_order_acquire);
            if (sequence == position + 1) {
                if (head.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
                    row = slot.row;
                    // position + capacity frees the slot for the producer one lap later, e.g. 6
                    // becomes 70.
                    slot.sequence.store(position + capacity, std::memory_order_release);
                    return true;
                }
            } else if (sequence < position + 1) {
                return false;
            } else {
                position = head.load(std::memory_order_relaxed);
            }
        }
    }

private:
    static constexpr std::size_t capacity = 64;
    struct Slot {
        std::atomic<std::size_t> sequence{0};
        QueuedRow row;
    };
    std::array<Slot, capacity> slots;
    std::atomic<std::size_t> tail{0};
    std::atomic<std::size_t> head{0};
};

RowQueue queuedRows;

}  // namespace

// Either argument may be null, which turns the matching service off.
void setRendererServices(RendererResourceLookup lookup, RendererLogSink sink) noexcept
{
    installedLookup.store(lookup);
    installedSink.store(sink);
}

const char* findRendererResource(const char* name, int& size)
{
    size = 0;
    const RendererResourceLookup lookup = installedLookup.load();
    if (lookup == nullptr || name == nullptr)
        return nullptr;
    const char* data = lookup(name, size);
    // A zero or negative size is treated as not found, so callers see null with size 0.
    if (data == nullptr || size <= 0) {
        size = 0;
        return nullptr;
    }
    return data;
}

void flushRendererLog()
{
    const RendererLogSink sink = installedSink.load();
    QueuedRow row;
    // Rows are popped even with no sink, so the queue empties and those rows are discarded.
    while (queuedRows.pop(row))
        if (sink != nullptr)
            sink(row.message.data(), row.level, row.category.data());
}

void writeRendererLog(const char* message, int level, const char* category)
{
    // Rows the audio thread queued earlier go first, so that the log keeps the order of events.
    flushRendererLog();
    if (const RendererLogSink sink = installedSink.load())
        sink(message, level, category);
}

void postRendererLog(const char* message, int level, const char* category) noexcept
{
    // A full queue makes push return false; the row is then lost and the caller is not told.
    queuedRows.push(message, level, category);
}

}  // namespace RNBO
