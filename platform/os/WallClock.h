#pragma once

// The wall clock shared by the shell and the editor: both compare times taken from it.

#include <cstdint>

namespace os {

// Milliseconds since the Unix epoch (1970-01-01 00:00:00 UTC) of the system clock: seconds x 1000
// plus the milliseconds of the current second.
std::int64_t wallClockMillis() noexcept;

}  // namespace os
