// Renderer benchmark: the upmix engine at 48 kHz with 512-sample blocks, six noise inputs and the
// three-pair preset (every source rendered), on one thread. Prints the real-time factor (seconds
// of audio rendered per second of wall time) and the bytes allocated per block while rendering,
// counted by the test allocation counter (global operator new and the runtime's platform allocator).
//
//   renderer_bench [<seconds of wall time>]      (default 2)

#include "bench/BenchServices.h"
#include "renderer/RendererServices.h"
#include "renderer/UpmixEngine.h"

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    constexpr double sampleRate = 48000.0;
    constexpr std::int32_t blockSize = 512;
    constexpr std::size_t channels = 6;
    const double wallSeconds = argc > 1 ? std::atof(argv[1]) : 2.0;

    bench::installServices();

    RNBO::UpmixEngine engine;
    engine.prepareEngine(sampleRate, blockSize);
    engine.applyPreset(4);
    RNBO::flushRendererLog();
    if (!engine.isRendering()) {
        std::fprintf(stderr, "renderer_bench: the 48000 Hz table did not load\n");
        return 1;
    }

    // A few blocks of noise, cycled.
    constexpr std::size_t noiseBlocks = 8;
    std::mt19937 generator(1);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<std::vector<double>> input(channels, std::vector<double>(noiseBlocks * blockSize));
    for (auto& channel : input)
        for (double& v : channel)
            v = uniform(generator);
    std::vector<std::vector<double>> output(channels, std::vector<double>(blockSize));
    std::vector<const double*> ins(channels);
    std::vector<double*> outs(channels);
    for (std::size_t c = 0; c < channels; ++c)
        outs[c] = output[c].data();

    auto renderBlocks = [&](std::size_t count) {
        for (std::size_t b = 0; b < count; ++b) {
            for (std::size_t c = 0; c < channels; ++c)
                ins[c] = input[c].data() + (b % noiseBlocks) * blockSize;
            engine.renderBlock(ins.data(), channels, outs.data(), channels, blockSize);
        }
    };
    renderBlocks(200);

    const bench::Timing timing = bench::timeBlocks(renderBlocks, 100, wallSeconds);
    const std::size_t blocks = timing.blocks;
    const double elapsed = timing.seconds;

    const double audioSeconds = static_cast<double>(blocks) * blockSize / sampleRate;
    std::printf("renderer: 48000 Hz, %d-sample blocks, %zu inputs, one thread\n", blockSize, channels);
    std::printf("real-time factor: %.0f (%zu blocks, %.1f us per block)\n", audioSeconds / elapsed, blocks,
                elapsed / static_cast<double>(blocks) * 1e6);
    std::printf("bytes allocated per block: %.1f\n",
                static_cast<double>(timing.bytesAllocated) / static_cast<double>(blocks));
    return 0;
}
