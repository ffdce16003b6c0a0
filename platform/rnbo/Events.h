#pragma once

// Events that cross threads: what the patch reports to its listeners (parameter changes and
// outgoing messages) and the MIDI events a block carries in.

#include "platform/rnbo/Types.h"

#include <array>
#include <cstdint>
#include <memory>

namespace RNBO {

struct ParameterEvent {
    std::int64_t index = -1;  // -1: no parameter
    ParameterValue value = 0.0;
    MillisecondTime time = 0.0;
};

// A message the patch sent out ("valout", "listout", "bangout", "setup", ...). Lists longer than
// maxListLength are cut to that length (the patch's own lists are far shorter).
struct MessageEvent {
    static constexpr std::size_t maxListLength = 64;
    enum class Kind : std::uint8_t { Number, List, Bang };

    Kind kind = Kind::Bang;
    MessageTag tag = 0;
    ObjectTag objectId = 0;
    MillisecondTime time = 0.0;
    number value = 0.0;
    std::uint32_t listLength = 0;
    std::array<number, maxListLength> listItems{};
};

class EventHandler {
public:
    virtual ~EventHandler() = default;
    // Events are waiting: may be called from any thread, the audio thread included, so it must
    // neither block nor allocate (set a flag, trigger a poll).
    virtual void eventsAvailable() = 0;
    virtual void handleParameterEvent(const ParameterEvent&) {}
    virtual void handleMessageEvent(const MessageEvent&) {}
};

// A listener's queue of parameter and message events. drainEvents delivers them, in the order
// the patch produced them, to the handler on the calling thread. Deleting it unsubscribes.
class ParameterEventInterface {
public:
    enum Type { Asynchronous = 0 };
    virtual ~ParameterEventInterface() = default;
    virtual void drainEvents() = 0;
    // Events lost because the queue was full (the listener did not drain for a long time).
    virtual std::uint64_t getDroppedEventCount() const = 0;
};

using ParameterEventInterfaceUniquePtr = std::unique_ptr<ParameterEventInterface>;

struct MidiEvent {
    MillisecondTime time = 0.0;
    int port = 0;
    std::array<std::uint8_t, 3> bytes{};  // zero-padded
    std::uint8_t length = 0;
};

// A block's MIDI events with a fixed capacity: adding never allocates. Events are kept sorted by
// time; one at an equal time goes after the others. Longer messages (system exclusive) are dropped.
class MidiEventList {
public:
    static constexpr std::size_t capacity = 1024;

    bool add(MillisecondTime time, int port, const std::uint8_t* data, std::size_t length);
    void clear() noexcept { count = 0; }
    std::size_t size() const noexcept { return count; }
    bool empty() const noexcept { return count == 0; }
    const MidiEvent& operator[](std::size_t i) const noexcept { return events[i]; }
    const MidiEvent* begin() const noexcept { return events.data(); }
    const MidiEvent* end() const noexcept { return events.data() + count; }

private:
    std::array<MidiEvent, capacity> events{};
    std::size_t count = 0;
};

}  // namespace RNBO
