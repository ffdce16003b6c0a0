#include "tools/host/AllocationHook.h"

#include <dlfcn.h>
#include <link.h>
#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

thread_local bool counting = false;
std::atomic<std::uint64_t> counted{0};

using MallocFunction = void* (*)(std::size_t);
using CallocFunction = void* (*)(std::size_t, std::size_t);
using ReallocFunction = void* (*)(void*, std::size_t);
using AlignedFunction = void* (*)(std::size_t, std::size_t);
using PosixAlignedFunction = int (*)(void**, std::size_t, std::size_t);
using FreeFunction = void (*)(void*);

struct Next {
    MallocFunction malloc = nullptr;
    CallocFunction calloc = nullptr;
    ReallocFunction realloc = nullptr;
    AlignedFunction memalign = nullptr;
    AlignedFunction alignedAlloc = nullptr;
    PosixAlignedFunction posixMemalign = nullptr;
    FreeFunction free = nullptr;
};

// Looking the functions up may itself allocate (dlsym's error state); those few bytes come from
// here and are never given back.
alignas(64) unsigned char bootstrap[4096];
std::size_t bootstrapUsed = 0;
bool resolving = false;

void* fromBootstrap(std::size_t bytes) noexcept
{
    const std::size_t size = (bytes + 63) & ~std::size_t{63};
    if (bootstrapUsed + size > sizeof(bootstrap))
        return nullptr;
    void* p = bootstrap + bootstrapUsed;
    bootstrapUsed += size;
    return p;
}

bool isBootstrap(const void* p) noexcept
{
    const auto* bytes = static_cast<const unsigned char*>(p);
    return bytes >= bootstrap && bytes < bootstrap + sizeof(bootstrap);
}

template <typename F>
F lookUp(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The first allocation happens while the process starts, before any second thread exists. No
// function-local static here: its guard would call into a sanitizer not yet set up.
Next nextFunctions;
bool resolved = false;

const Next& next()
{
    if (!resolved) {
        resolving = true;
        nextFunctions.malloc = lookUp<MallocFunction>("malloc");
        nextFunctions.calloc = lookUp<CallocFunction>("calloc");
        nextFunctions.realloc = lookUp<ReallocFunction>("realloc");
        nextFunctions.memalign = lookUp<AlignedFunction>("memalign");
        nextFunctions.alignedAlloc = lookUp<AlignedFunction>("aligned_alloc");
        nextFunctions.posixMemalign = lookUp<PosixAlignedFunction>("posix_memalign");
        nextFunctions.free = lookUp<FreeFunction>("free");
        resolving = false;
        resolved = true;
    }
    return nextFunctions;
}

// The dynamic loader's own code. The first time a thread touches a thread_local variable of a
// module loaded with dlopen (as a plug-in is), the loader allocates that thread's block for it.
// On a counting thread that counts like any other allocation; LeakSanitizer is told about it
// (below).
struct Range {
    std::uintptr_t begin = 0, end = 0;
    bool holds(const void* address) const noexcept
    {
        const auto a = reinterpret_cast<std::uintptr_t>(address);
        return a >= begin && a < end;
    }
};

Range findLoader() noexcept
{
    Range loader;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            const char* name = info->dlpi_name != nullptr ? info->dlpi_name : "";
            if (std::string_view(name).find("/ld-linux") == std::string_view::npos)
                return 0;
            auto& range = *static_cast<Range*>(data);
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const auto& header = info->dlpi_phdr[i];
                if (header.p_type != PT_LOAD)
                    continue;
                const std::uintptr_t begin = info->dlpi_addr + header.p_vaddr;
                range.begin = range.begin == 0 ? begin : std::min(range.begin, begin);
                range.end = std::max<std::uintptr_t>(range.end, begin + header.p_memsz);
            }
            return 1;
        },
        &loader);
    return loader;
}

const Range loader = findLoader();

// Its own function, so that a debugger can stop where a counted allocation is made.
[[gnu::noinline]] void countedAllocation() noexcept { counted.fetch_add(1, std::memory_order_relaxed); }

// LeakSanitizer leaves the loader's allocations alone by looking at who called malloc; through
// this hook the caller is the hook, so it is told about them here.
extern "C" void __lsan_ignore_object(const void* p) __attribute__((weak));

void* ignoredIfFromLoader(void* p, const void* caller) noexcept
{
    if (p != nullptr && __lsan_ignore_object != nullptr && loader.holds(caller))
        __lsan_ignore_object(p);
    return p;
}

void note() noexcept
{
    if (counting)
        countedAllocation();
}

}  // namespace

extern "C" {

void* malloc(std::size_t bytes) noexcept
{
    if (resolving)
        return fromBootstrap(bytes);
    note();
    return ignoredIfFromLoader(next().malloc(bytes), __builtin_return_address(0));
}

void* calloc(std::size_t count, std::size_t bytes) noexcept
{
    if (resolving)
        return fromBootstrap(count * bytes);  // static storage: already zero
    note();
    return ignoredIfFromLoader(next().calloc(count, bytes), __builtin_return_address(0));
}

void* realloc(void* block, std::size_t bytes) noexcept
{
    note();
    return ignoredIfFromLoader(next().realloc(block, bytes), __builtin_return_address(0));
}

void* memalign(std::size_t alignment, std::size_t bytes) noexcept
{
    note();
    return ignoredIfFromLoader(next().memalign(alignment, bytes), __builtin_return_address(0));
}

void* aligned_alloc(std::size_t alignment, std::size_t bytes) noexcept
{
    note();
    return next().alignedAlloc(alignment, bytes);
}

int posix_memalign(void** result, std::size_t alignment, std::size_t bytes) noexcept
{
    note();
    return next().posixMemalign(result, alignment, bytes);
}

void free(void* block) noexcept
{
    if (block != nullptr && !isBootstrap(block))
        next().free(block);
}

}  // extern "C"

namespace allocation_hook {

void countOnThisThread(bool on) noexcept { counting = on; }
std::uint64_t count() noexcept { return counted.load(std::memory_order_relaxed); }

}  // namespace allocation_hook
