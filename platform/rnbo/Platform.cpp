/*
 * Supplies the memory, string and error-report services of the runtime: a standard-library
 * implementation, and a process-wide atomic pointer to the current PlatformInterface that List and
 * other code reach through Platform::get. The pointer starts at the standard instance, and
 * Platform::set swaps in another one.
 */
#include "platform/rnbo/Platform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace RNBO {

void PlatformInterface::reportIndexError()
{
    // exchange returns the previous flag, so only the call that finds it clear prints the message.
    // Relaxed order suffices because nothing else is published with the flag.
    if (!indexErrorFlag.exchange(true, std::memory_order_relaxed))
        printErrorMessage("list index out of range");
}

void* PlatformInterfaceStdLib::malloc(std::size_t bytes) { return std::malloc(bytes); }
void* PlatformInterfaceStdLib::calloc(std::size_t count, std::size_t bytes) { return std::calloc(count, bytes); }

void* PlatformInterfaceStdLib::realloc(void* block, std::size_t bytes)
{
    // A zero size frees the block and returns null explicitly, since std::realloc leaves size 0 to
    // the implementation.
    if (bytes == 0) {
        std::free(block);
        return nullptr;
    }
    return std::realloc(block, bytes);
}

void PlatformInterfaceStdLib::free(void* block) { std::free(block); }
// Zero-byte copies and fills skip the C call, which requires valid pointers even for a count of 0.
void* PlatformInterfaceStdLib::memcpy(void* dest, const void* src, std::size_t bytes) { return bytes ? std::memcpy(dest, src, bytes) : dest; }
void* PlatformInterfaceStdLib::memset(void* dest, int value, std::size_t bytes) { return bytes ? std::memset(dest, value, bytes) : dest; }
std::size_t PlatformInterfaceStdLib::strlen(const char* text) { return std::strlen(text); }
char* PlatformInterfaceStdLib::strcpy(char* dest, const char* src) { return std::strcpy(dest, src); }

void PlatformInterfaceStdLib::printErrorMessage(const char* message)
{
    std::fputs(message, stderr);
    std::fputc('\n', stderr);
}

namespace {
PlatformInterfaceStdLib& standardPlatform()
{
    static PlatformInterfaceStdLib instance;
    return instance;
}

std::atomic<PlatformInterface*>& currentPlatform()
{
    // Starts at the standard instance, so get works before any set.
    static std::atomic<PlatformInterface*> current{&standardPlatform()};
    return current;
}
}  // namespace

namespace Platform {
PlatformInterface& get() noexcept { return *currentPlatform().load(std::memory_order_acquire); }

PlatformInterface* set(PlatformInterface* platform) noexcept
{
    // Passing null reinstalls the standard platform. The previous platform is returned so a caller
    // can restore it, and acquire/release ordering makes the new platform fully visible to threads
    // that load the pointer.
    return currentPlatform().exchange(platform != nullptr ? platform : &standardPlatform(), std::memory_order_acq_rel);
}
}  // namespace Platform

}  // namespace RNBO
