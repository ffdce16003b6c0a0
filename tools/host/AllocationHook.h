#pragma once

// Counts the heap allocations a thread makes while counting is on for it. The harness defines
// the C allocation functions itself and passes each call on to the allocator it stands in front
// of (the C library's, or a sanitizer's), so allocations made by a loaded plug-in count too.

#include <cstdint>

namespace allocation_hook {

void countOnThisThread(bool on) noexcept;
// Allocations made while counting, apart from the dynamic loader's.
std::uint64_t count() noexcept;
// The dynamic loader's, made while counting: a thread's first use of a loaded module's
// thread_local variables.
std::uint64_t loaderCount() noexcept;

}  // namespace allocation_hook
