/*
 * Replaces the global operator new and delete, and wraps the runtime's platform allocator. While
 * the calling thread's flag is on, each allocation adds one to a count and its size to a byte
 * total, and each release of a non-null pointer adds one to a release count. CountAllocations
 * turns the flag on and off for its own thread. CountingPlatformScope points the platform at the
 * counting allocator, then back to nullptr. Nothing here resets the totals, so a test compares
 * them before and after.
 */
#include "tests/support/AllocationCounter.h"

#include "platform/rnbo/Platform.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Per thread, so allocations made by other threads while a scope is open are not counted.
thread_local bool counting = false;
std::atomic<int> allocations{0};
std::atomic<std::size_t> allocatedBytes{0};
std::atomic<int> releases{0};

void count(std::size_t bytes) noexcept
{
    if (counting) {
        allocations.fetch_add(1);
        allocatedBytes.fetch_add(bytes);
    }
}

void* countedAllocation(std::size_t bytes)
{
    count(bytes);
    // A zero-byte request asks for one byte, because malloc may return null for zero and that
    // would be taken for failure.
    if (void* p = std::malloc(bytes != 0 ? bytes : 1))
        return p;
    throw std::bad_alloc();
}

class CountingPlatform final : public RNBO::PlatformInterfaceStdLib {
public:
    void* malloc(std::size_t bytes) override
    {
        count(bytes);
        return PlatformInterfaceStdLib::malloc(bytes);
    }
    void* calloc(std::size_t n, std::size_t bytes) override
    {
        count(n * bytes);
        return PlatformInterfaceStdLib::calloc(n, bytes);
    }
    void* realloc(void* block, std::size_t bytes) override
    {
        // A reallocation counts as one allocation of the new size.
        count(bytes);
        return PlatformInterfaceStdLib::realloc(block, bytes);
    }
};

CountingPlatform countingPlatform;

void countedRelease(void* p) noexcept
{
    if (counting && p != nullptr)
        releases.fetch_add(1);
    std::free(p);
}

}  // namespace

// Every form that the standard library may pair with another, so that allocation and release
// always meet in the same allocator.
void* operator new(std::size_t bytes) { return countedAllocation(bytes); }
void* operator new[](std::size_t bytes) { return countedAllocation(bytes); }
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept
{
    count(bytes);
    return std::malloc(bytes != 0 ? bytes : 1);
}
void* operator new[](std::size_t bytes, const std::nothrow_t& tag) noexcept { return operator new(bytes, tag); }
void operator delete(void* p) noexcept { countedRelease(p); }
void operator delete[](void* p) noexcept { countedRelease(p); }
void operator delete(void* p, std::size_t) noexcept { countedRelease(p); }
void operator delete[](void* p, std::size_t) noexcept { countedRelease(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { countedRelease(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { countedRelease(p); }

namespace test_support {

CountAllocations::CountAllocations() { counting = true; }
CountAllocations::~CountAllocations() { counting = false; }

int allocationCount() { return allocations.load(); }
std::size_t allocationBytes() { return allocatedBytes.load(); }
int releaseCount() { return releases.load(); }

CountingPlatformScope::CountingPlatformScope() { RNBO::Platform::set(&countingPlatform); }
CountingPlatformScope::~CountingPlatformScope() { RNBO::Platform::set(nullptr); }

}  // namespace test_support
