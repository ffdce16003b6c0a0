#pragma once

// Counts the heap allocations a thread makes while counting is on for it. The harness defines
// the C allocation functions itself and passes each call on to the allocator it stands in front
// of (the C library's, or a sanitizer's), so allocations made by a loaded plug-in count too.

#include <cstdint>

namespace allocation_hook {

void countOnThisThread(bool on) noexcept;
// Every allocation made while counting, whoever made it: the dynamic loader's too (a thread's
// first use of a loaded module's thread_local variables allocates that thread's block for them).
std::uint64_t count() noexcept;

}  // namespace allocation_hook
