// Whole-patch benchmark: the top patcher with all its children (gates, early reflections, feedback
// delay network, binaural renderer, stereo chain, limiter) at 48 kHz with 512-sample blocks of
// stereo noise, on one thread, after the start-up transition. Prints the real-time factor and the
// bytes allocated per block.
//
//   patch_bench [<seconds of wall time>]      (default 2)

#include "patch/top/rnbomatic.h"
#include "platform/rnbo/CoreObject.h"
#include "bench/BenchServices.h"
#include "renderer/RendererServices.h"

#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

int main(int argc, char** argv)
{
    constexpr double sampleRate = 48000.0;
    constexpr RNBO::Index blockSize = 512;
    const double wallSeconds = argc > 1 ? std::atof(argv[1]) : 2.0;

    bench::installServices();

    RNBO::CoreObject core(std::make_unique<RNBO::rnbomatic>());
    core.prepareToProcess(sampleRate, blockSize);

    std::mt19937 generator(1);
    std::uniform_real_distribution<double> uniform(-0.5, 0.5);
    std::vector<double> left(blockSize), right(blockSize);
    const double* ins[] = {left.data(), right.data()};
    double* outs[] = {left.data(), right.data()};
    auto renderBlocks = [&](std::size_t count) {
        for (std::size_t b = 0; b < count; ++b) {
            for (RNBO::Index i = 0; i < blockSize; ++i) {
                left[i] = uniform(generator);
                right[i] = uniform(generator);
            }
            core.process(ins, 2, outs, 2, blockSize);
        }
    };
    renderBlocks(static_cast<std::size_t>(sampleRate / blockSize));  // one second: the start-up transition
    RNBO::flushRendererLog();

    const bench::Timing timing = bench::timeBlocks(renderBlocks, 50, wallSeconds);
    const std::size_t blocks = timing.blocks;
    const double elapsed = timing.seconds;

    const double audioSeconds = static_cast<double>(blocks * blockSize) / sampleRate;
    std::printf("whole patch: 48000 Hz, %d-sample blocks, stereo, one thread\n", static_cast<int>(blockSize));
    std::printf("real-time factor: %.0f (%zu blocks, %.1f us per block, noise generation included)\n", audioSeconds / elapsed, blocks,
                elapsed / static_cast<double>(blocks) * 1e6);
    std::printf("bytes allocated per block: %.1f\n", static_cast<double>(timing.bytesAllocated) / static_cast<double>(blocks));
    return 0;
}
