/*
 * Inserts one MIDI message of up to three bytes into a fixed-capacity list, keeping it sorted by
 * time without allocating.
 */
#include "platform/rnbo/Events.h"

#include <algorithm>
#include <cmath>

namespace RNBO {

bool MidiEventList::add(MillisecondTime time, int port, const std::uint8_t* data, std::size_t length)
{
    if (count == capacity || data == nullptr || length == 0 || length > 3 || !std::isfinite(time))
        return false;

    MidiEvent event;
    event.time = time;
    event.port = port;
    event.length = static_cast<std::uint8_t>(length);
    std::copy_n(data, length, event.bytes.begin());

    auto* first = events.data();
    // upper_bound places the new event after any event with an equal time, so adding two events at
    // time 5 puts the second at index 1.
    auto* position = std::upper_bound(first, first + count, time, [](MillisecondTime t, const MidiEvent& e) { return t < e.time; });
    std::move_backward(position, first + count, first + count + 1);
    *position = event;
    ++count;
    return true;
}

}  // namespace RNBO
