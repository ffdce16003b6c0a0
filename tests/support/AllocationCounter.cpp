#include "tests/support/AllocationCounter.h"

#include "platform/rnbo/Platform.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

thread_local bool counting = false;
std::atomic<int> allocations{0};

void count() noexcept
{
    if (counting)
        allocations.fetch_add(1);
}

void* countedAllocation(std::size_t bytes)
{
    count();
    if (void* p = std::malloc(bytes != 0 ? bytes : 1))
        return p;
    throw std::bad_alloc();
}

class CountingPlatform final : public RNBO::PlatformInterfaceStdLib {
public:
    void* malloc(std::size_t bytes) override
    {
        count();
        return PlatformInterfaceStdLib::malloc(bytes);
    }
    void* calloc(std::size_t n, std::size_t bytes) override
    {
        count();
        return PlatformInterfaceStdLib::calloc(n, bytes);
    }
    void* realloc(void* block, std::size_t bytes) override
    {
        count();
        return PlatformInterfaceStdLib::realloc(block, bytes);
    }
};

CountingPlatform countingPlatform;

}  // namespace

void* operator new(std::size_t bytes) { return countedAllocation(bytes); }
void* operator new[](std::size_t bytes) { return countedAllocation(bytes); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace test_support {

CountAllocations::CountAllocations() { counting = true; }
CountAllocations::~CountAllocations() { counting = false; }

int allocationCount() { return allocations.load(); }

CountingPlatformScope::CountingPlatformScope() { RNBO::Platform::set(&countingPlatform); }
CountingPlatformScope::~CountingPlatformScope() { RNBO::Platform::set(nullptr); }

}  // namespace test_support
