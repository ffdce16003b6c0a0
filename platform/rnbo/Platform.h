#pragma once

// The allocator, memory and print services that generated code uses for signals, lists and data.
// One process-wide instance; tests may install their own (for example to count allocations).

#include <atomic>
#include <cstddef>

namespace RNBO {

class PlatformInterface {
public:
    virtual ~PlatformInterface() = default;

    virtual void* malloc(std::size_t bytes) = 0;
    virtual void* calloc(std::size_t count, std::size_t bytes) = 0;
    virtual void* realloc(void* block, std::size_t bytes) = 0;  // 0 bytes releases the block and yields null
    virtual void free(void* block) = 0;
    virtual void* memcpy(void* dest, const void* src, std::size_t bytes) = 0;
    virtual void* memset(void* dest, int value, std::size_t bytes) = 0;
    virtual std::size_t strlen(const char* text) = 0;
    virtual char* strcpy(char* dest, const char* src) = 0;
    virtual void printErrorMessage(const char* message) = 0;

    // Reports a list index error once per process: the first report prints, later ones are silent.
    void reportIndexError();
    bool indexErrorReported() const noexcept { return indexErrorFlag.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> indexErrorFlag{false};
};

class PlatformInterfaceStdLib : public PlatformInterface {
public:
    void* malloc(std::size_t bytes) override;
    void* calloc(std::size_t count, std::size_t bytes) override;
    void* realloc(void* block, std::size_t bytes) override;
    void free(void* block) override;
    void* memcpy(void* dest, const void* src, std::size_t bytes) override;
    void* memset(void* dest, int value, std::size_t bytes) override;
    std::size_t strlen(const char* text) override;
    char* strcpy(char* dest, const char* src) override;
    void printErrorMessage(const char* message) override;
};

namespace Platform {
PlatformInterface& get() noexcept;
// Installs another implementation (null restores the standard one). Returns the previous one.
PlatformInterface* set(PlatformInterface* platform) noexcept;
}  // namespace Platform

}  // namespace RNBO
