#pragma once

// What the benchmarks give the renderer in place of the plug-in's packed files and log: the HRTF
// tables of every rate read from resources/, and log rows on the standard error.

#include "renderer/RendererServices.h"
#include "tests/support/AllocationCounter.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace bench {

inline std::map<std::string, std::vector<char>>& tables()
{
    static std::map<std::string, std::vector<char>> files;
    return files;
}

inline const char* findTable(const char* name, int& size)
{
    const auto found = tables().find(name);
    const bool usable = found != tables().end() && !found->second.empty();
    size = usable ? static_cast<int>(found->second.size()) : 0;
    return usable ? found->second.data() : nullptr;
}

inline void printRow(const char* message, int level, const char* category)
{
    std::fprintf(stderr, "[%d %s] %s\n", level, category, message);
}

// Reads the tables and installs both services.
inline void installServices()
{
    for (int rate : {44100, 48000, 88200, 96000, 192000}) {
        std::ifstream in(std::string(SV_RESOURCE_DIR) + "/hrtf_" + std::to_string(rate) + ".bino", std::ios::binary);
        tables()["hrtf_" + std::to_string(rate) + "_bino"].assign(std::istreambuf_iterator<char>(in), {});
    }
    RNBO::setRendererServices(&findTable, &printRow);
}

// The processor time this thread has used, in seconds: unlike wall time it leaves out the time
// other processes hold the core, which matters on a busy machine.
inline double threadSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

struct Timing {
    std::size_t blocks = 0;
    double seconds = 0.0;       // wall time
    double cpuSeconds = 0.0;    // this thread's processor time
    double fastestBatch = 0.0;  // the least processor time of one batch, per block
    std::size_t allocations = 0;
    std::size_t bytesAllocated = 0;
};

// Runs renderBlocks(batch) until wallSeconds have passed, counting every allocation meanwhile.
template <typename RenderBlocks>
Timing timeBlocks(RenderBlocks&& renderBlocks, std::size_t batch, double wallSeconds)
{
    test_support::CountingPlatformScope countingPlatform;
    const auto allocationsBefore = static_cast<std::size_t>(test_support::allocationCount());
    const std::size_t bytesBefore = test_support::allocationBytes();
    Timing timing;
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = threadSeconds();
    test_support::CountAllocations counting;
    timing.fastestBatch = 1e300;
    while (timing.seconds < wallSeconds) {
        const double batchStart = threadSeconds();
        renderBlocks(batch);
        timing.fastestBatch = std::min(timing.fastestBatch, (threadSeconds() - batchStart) / static_cast<double>(batch));
        timing.blocks += batch;
        timing.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    timing.cpuSeconds = threadSeconds() - cpuStart;
    timing.allocations = static_cast<std::size_t>(test_support::allocationCount()) - allocationsBefore;
    timing.bytesAllocated = test_support::allocationBytes() - bytesBefore;
    return timing;
}

}  // namespace bench
