/*
 * Reads the system clock, which jumps when the time is set, as whole milliseconds.
 */
#include "platform/os/WallClock.h"

#include <chrono>

namespace os {

std::int64_t wallClockMillis() noexcept
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace os
