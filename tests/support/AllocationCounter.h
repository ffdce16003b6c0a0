#pragma once

// Counts the allocations made on this thread while a CountAllocations scope is open: the global
// operator new and, while a CountingPlatformScope is alive, the runtime's platform allocator;
// and the releases through the global operator delete.
// Linking this replaces the global operator new of the test executable.

#include <cstddef>

namespace test_support {

class CountAllocations {
public:
    CountAllocations();
    ~CountAllocations();
    CountAllocations(const CountAllocations&) = delete;
    CountAllocations& operator=(const CountAllocations&) = delete;
};

int allocationCount();
std::size_t allocationBytes();
int releaseCount();

// Routes the runtime's platform allocator through the counter while it is alive.
class CountingPlatformScope {
public:
    CountingPlatformScope();
    ~CountingPlatformScope();
    CountingPlatformScope(const CountingPlatformScope&) = delete;
    CountingPlatformScope& operator=(const CountingPlatformScope&) = delete;
};

}  // namespace test_support
