#pragma once

// What the benchmarks give the renderer in place of the plug-in's packed files and log: the
// 48 kHz HRTF table read from resources/, and log rows on the standard error.

#include "renderer/RendererServices.h"
#include "tests/support/AllocationCounter.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace bench {

inline std::vector<char>& table48()
{
    static std::vector<char> bytes;
    return bytes;
}

inline const char* findTable(const char* name, int& size)
{
    const bool found = std::string(name) == "hrtf_48000_bino" && !table48().empty();
    size = found ? static_cast<int>(table48().size()) : 0;
    return found ? table48().data() : nullptr;
}

inline void printRow(const char* message, int level, const char* category)
{
    std::fprintf(stderr, "[%d %s] %s\n", level, category, message);
}

// Reads the table and installs both services.
inline void installServices()
{
    std::ifstream in(std::string(SV_RESOURCE_DIR) + "/hrtf_48000.bino", std::ios::binary);
    table48().assign(std::istreambuf_iterator<char>(in), {});
    RNBO::setRendererServices(&findTable, &printRow);
}

struct Timing {
    std::size_t blocks = 0;
    double seconds = 0.0;
    std::size_t bytesAllocated = 0;
};

// Runs renderBlocks(batch) until wallSeconds have passed, counting every allocation meanwhile.
template <typename RenderBlocks>
Timing timeBlocks(RenderBlocks&& renderBlocks, std::size_t batch, double wallSeconds)
{
    test_support::CountingPlatformScope countingPlatform;
    Timing timing;
    const auto start = std::chrono::steady_clock::now();
    test_support::CountAllocations counting;
    while (timing.seconds < wallSeconds) {
        renderBlocks(batch);
        timing.blocks += batch;
        timing.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    timing.bytesAllocated = test_support::allocationBytes();
    return timing;
}

}  // namespace bench
