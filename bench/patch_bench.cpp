// Whole-patch benchmark: the top patcher with all its children (gates, early reflections, feedback
// delay network, binaural renderer, stereo chain, limiter) on stereo noise, on one thread, after
// one second of start-up, at 48 kHz with blocks of 64, 256, 512 and 1024 samples and at 96 kHz
// with 512. Prints per setting the microseconds per block and the real-time factor (seconds of
// audio per second), both from the processor time of the thread (on a busy machine wall time
// also counts the time other processes hold the core; it is shown too), the same for the fastest
// batch of blocks (the steadiest figure where other work shares the machine), and the
// allocations per block (count and bytes). The noise is made before timing starts.
//
//   patch_bench [<seconds of wall time per setting> [<rate> <block>]]    (default 2, every setting)
//
// With a rate and a block size only that setting runs (for a profiler).

#include "bench/BenchServices.h"
#include "patch/top/rnbomatic.h"
#include "platform/rnbo/CoreObject.h"
#include "renderer/RendererServices.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

namespace {

struct Setting {
    double sampleRate;
    RNBO::Index blockSize;
};

void runSetting(const Setting& setting, double wallSeconds)
{
    const RNBO::Index blockSize = setting.blockSize;
    RNBO::CoreObject core(std::make_unique<RNBO::rnbomatic>());
    core.prepareToProcess(setting.sampleRate, blockSize);

    // Two seconds of noise, long enough that no block sees the same input as the block before.
    const auto noiseLength = static_cast<std::size_t>(2.0 * setting.sampleRate) / blockSize * blockSize;
    std::mt19937 generator(1);
    std::uniform_real_distribution<double> uniform(-0.5, 0.5);
    std::vector<double> noiseL(noiseLength), noiseR(noiseLength);
    for (std::size_t i = 0; i < noiseLength; ++i) {
        noiseL[i] = uniform(generator);
        noiseR[i] = uniform(generator);
    }
    std::vector<double> outL(blockSize), outR(blockSize);
    double* outs[] = {outL.data(), outR.data()};
    std::size_t position = 0;
    auto renderBlocks = [&](std::size_t count) {
        for (std::size_t b = 0; b < count; ++b) {
            const double* ins[] = {noiseL.data() + position, noiseR.data() + position};
            core.process(ins, 2, outs, 2, blockSize);
            position = (position + blockSize) % noiseLength;
        }
    };
    renderBlocks(static_cast<std::size_t>(setting.sampleRate / blockSize));  // the start-up transition
    RNBO::flushRendererLog();

    const std::size_t batch = std::max<std::size_t>(1, 4096 / blockSize);
    const bench::Timing timing = bench::timeBlocks(renderBlocks, batch, wallSeconds);
    const auto blocks = static_cast<double>(timing.blocks);
    const double audioSeconds = blocks * static_cast<double>(blockSize) / setting.sampleRate;
    const double blockSeconds = static_cast<double>(blockSize) / setting.sampleRate;
    std::printf("%7.0f %6d %9.1f %10.1f %14.1f %12.1f %10.1f %13.2f %12.1f\n", setting.sampleRate, static_cast<int>(blockSize),
                timing.cpuSeconds / blocks * 1e6, audioSeconds / timing.cpuSeconds, timing.seconds / blocks * 1e6,
                timing.fastestBatch * 1e6, blockSeconds / timing.fastestBatch, static_cast<double>(timing.allocations) / blocks,
                static_cast<double>(timing.bytesAllocated) / blocks);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    const double wallSeconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    bench::installServices();

    std::printf("whole patch, stereo noise, one thread\n");
    std::printf("   rate  block  us/block  real-time  wall us/block  best us/block  best r-t  allocs/block  bytes/block\n");
    std::vector<Setting> settings{{48000.0, 64}, {48000.0, 256}, {48000.0, 512}, {48000.0, 1024}, {96000.0, 512}};
    if (argc > 3)
        settings = {Setting{std::atof(argv[2]), static_cast<RNBO::Index>(std::atoi(argv[3]))}};
    for (const Setting& setting : settings)
        runSetting(setting, wallSeconds);
    return 0;
}
