#include "tools/host/Flood.h"
#include "tools/host/DeviceClock.h"
#include "tools/host/StateLibrary.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <iomanip>
#include <random>
#include <sstream>
#include <thread>

namespace {

using namespace state_library;

constexpr double rate = 48000.0;
constexpr int prepared = 512;
constexpr int blockSize = 64;
constexpr double blockMicroseconds = 1.0e6 * blockSize / rate;
constexpr double startUpSeconds = 0.5;
constexpr double roundSeconds = 1.0;
// Blocks run after a flood stops before its values are checked.
constexpr int blocksBeforeCheck = 16;

// When the flooded rounds count as making blocks late. A block is late when processBlock takes
// longer than the block lasts. Some blocks are late in any run: other processes, the scheduler and
// frequency changes preempt or slow the audio thread, the more the busier the machine; the rounds
// alternate so that the baseline and the flood meet the same machine, and the flood's own thread
// is one more busy thread on it. The fault looked for, a block whose work grows with the changes
// other threads made for it, made a sixth of the flooded blocks late (748 of 4,500) against none
// in the baseline; a plug-in without it, on an 8-core machine with 12 other busy threads, made
// 0.1 to 0.6 % of either late. So the flooded share fails when it exceeds the baseline's both by a
// point (1 % of the blocks) and twice over: load that lifts both alike does not trip it, nor do a
// few late blocks more on a quiet machine.
constexpr double lateShareMargin = 0.01;
constexpr double lateShareRatio = 2.0;

// The flood's n-th set: the parameters in turn, each moved on to its next step, so that every set
// changes a value.
std::pair<int, int> floodSet(std::uint64_t n) noexcept
{
    const int parameter = static_cast<int>(n % 3);
    return {parameter, static_cast<int>((n / 3) % static_cast<std::uint64_t>(parameterSteps[parameter]))};
}

enum Phase { startUp, baseline, flooded, afterFlood };

class Flood {
public:
    Flood(juce::AudioProcessor& p, const FloodOptions& o) : processor(p), options(o) {}

    FloodResult run()
    {
        const auto start = std::chrono::steady_clock::now();
        processor.releaseResources();
        processor.setRateAndBufferSizeDetails(rate, prepared);
        processor.prepareToPlay(rate, prepared);
        const Fail report = [this](const std::string& what) { fail(what); };
        if (findParameters(processor, parameters, report) && library.build(processor, parameters, blockSize, report))
            runRounds();
        processor.releaseResources();
        result.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        judgeTiming();
        return result;
    }

private:
    void fail(const std::string& what)
    {
        if (result.failures.size() < 20)
            result.failures.push_back(what);
    }

    int savedKey()
    {
        juce::MemoryBlock state;
        processor.getStateInformation(state);
        return library.keyOf(state);
    }

    void runRounds()
    {
        const Values startValues{{0, 1, 1}};
        setValues(parameters, startValues);
        Values last = startValues;
        const int rounds = std::max(1, static_cast<int>(std::lround(options.seconds / roundSeconds)));
        const auto roundSamples = static_cast<std::int64_t>(roundSeconds * rate);

        std::atomic<int> phase{startUp};
        std::atomic<bool> stop{false};
        std::atomic<std::int64_t> samplesDone{0};
        std::atomic<std::uint64_t> nonFinite{0}, restarts{0};
        const std::uint64_t allocationsBefore = options.allocationCount != nullptr ? options.allocationCount() : 0;

        std::thread audio([&] {
            juce::AudioBuffer<float> buffer(std::max(2, processor.getTotalNumOutputChannels()), prepared);
            buffer.setSize(buffer.getNumChannels(), blockSize, false, false, true);
            juce::MidiBuffer midi;
            std::mt19937 generator(14);
            std::uniform_real_distribution<float> noise(-0.3f, 0.3f);
            std::int64_t done = 0;
            DeviceClock clock(rate);
            while (!stop.load()) {
                for (int c = 0; c < buffer.getNumChannels(); ++c)
                    for (int i = 0; i < blockSize; ++i)
                        buffer.setSample(c, i, noise(generator));
                midi.clear();

                if (!clock.waitForBlock(done, blockSize))
                    restarts.fetch_add(1);

                const int blockPhase = phase.load();
                const auto before = std::chrono::steady_clock::now();
                if (options.countAllocations != nullptr)
                    options.countAllocations(true);
                processor.processBlock(buffer, midi);
                if (options.countAllocations != nullptr)
                    options.countAllocations(false);
                const double micros = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - before).count();
                if (blockPhase == baseline || blockPhase == flooded)
                    note(blockPhase == baseline ? result.baseline : result.flooded, micros);

                for (int c = 0; c < processor.getTotalNumOutputChannels(); ++c)
                    for (int i = 0; i < blockSize; ++i)
                        if (!std::isfinite(buffer.getSample(c, i)))
                            nonFinite.fetch_add(1);
                done += blockSize;
                samplesDone.store(done);
            }
        });

        const auto waitForSamples = [&](std::int64_t samples) {
            const auto until = samplesDone.load() + samples;
            while (samplesDone.load() < until)
                settle(5);
        };
        waitForSamples(static_cast<std::int64_t>(startUpSeconds * rate));
        std::uint64_t sets = 0;
        for (int round = 1; round <= rounds; ++round) {
            phase.store(baseline);
            waitForSamples(roundSamples);

            phase.store(flooded);
            const auto floodEnd = samplesDone.load() + roundSamples;
            while (samplesDone.load() < floodEnd) {
                const auto [parameter, step] = floodSet(sets++);
                parameters[static_cast<std::size_t>(parameter)]->setValue(normalised(parameter, step));
                last.step[static_cast<std::size_t>(parameter)] = step;
            }
            phase.store(afterFlood);

            waitForSamples(blocksBeforeCheck * blockSize);
            settle(30);
            const bool shown = hostShows(parameters, last);
            const int key = savedKey();
            if (!shown || key != last.key())
                fail("round " + std::to_string(round) + ": " + std::to_string(blocksBeforeCheck) + " blocks after a flood stopped, the values set last, "
                     + last.text() + ", are not in force: the host shows " + shownText(parameters) + ", the saved state holds "
                     + (key < 0 ? std::string("none of the possible states") : Values::fromKey(key).text()));
            result.rounds = round;
        }
        stop.store(true);
        audio.join();

        result.sets = sets;
        result.pacingRestarts = restarts.load();
        if (nonFinite.load() > 0)
            fail(std::to_string(nonFinite.load()) + " non-finite output samples");
        if (options.allocationCount != nullptr) {
            result.allocations = options.allocationCount() - allocationsBefore;
            if (result.allocations > 0)
                fail(std::to_string(result.allocations) + " allocations on the audio thread inside processBlock");
        }
    }

    // On the audio thread: no allocation.
    static void note(FloodResult::Phase& figures, double micros) noexcept
    {
        ++figures.blocks;
        figures.totalMicroseconds += micros;
        if (micros > blockMicroseconds)
            ++figures.late;
        auto& worst = figures.worstMicroseconds;
        if (micros > worst.back()) {
            worst.back() = micros;
            std::sort(worst.begin(), worst.end(), std::greater<>());
        }
    }

    void judgeTiming()
    {
        if (options.valuesOnly || result.baseline.blocks == 0 || result.flooded.blocks == 0)
            return;
        result.timingJudged = true;
        const double base = result.baseline.lateShare(), flood = result.flooded.lateShare();
        if (flood > base + lateShareMargin && flood > lateShareRatio * base) {
            std::ostringstream text;
            text << std::fixed << std::setprecision(2) << "with the message thread setting parameters as fast as it can, " << result.flooded.late << " of "
                 << result.flooded.blocks << " blocks (" << 100.0 * flood << " %) took longer than their own " << blockMicroseconds << " us, against "
                 << result.baseline.late << " of " << result.baseline.blocks << " (" << 100.0 * base << " %) without";
            fail(text.str());
        }
    }

    juce::AudioProcessor& processor;
    const FloodOptions options;
    FloodResult result;
    Parameters parameters{};
    // The state saved for every combination of values, so that a saved state can be read back.
    StateLibrary library;
};

std::string describe(const char* name, const FloodResult::Phase& figures)
{
    std::ostringstream text;
    text << std::fixed << std::setprecision(2) << name << " " << figures.blocks << " blocks, " << figures.late << " ("
         << 100.0 * figures.lateShare() << " %) longer than " << blockMicroseconds << " us, mean "
         << (figures.blocks > 0 ? figures.totalMicroseconds / static_cast<double>(figures.blocks) : 0.0) << " us, longest";
    for (double micros : figures.worstMicroseconds)
        text << " " << std::setprecision(0) << micros;
    text << " us";
    return text.str();
}

}  // namespace

std::string FloodResult::summary() const
{
    std::ostringstream text;
    text << rounds << " rounds of " << blockSize << "-sample blocks at " << rate << " Hz in " << std::fixed << std::setprecision(1) << wallSeconds
         << " s; " << describe("baseline:", baseline) << "; " << describe("flooded:", flooded) << "; " << sets
         << " parameter sets from the message thread, " << allocations << " allocations on the audio thread, the audio thread fell behind its schedule "
         << pacingRestarts << " times" << (timingJudged ? "" : "; the timing not judged");
    return text.str();
}

FloodResult runFlood(juce::AudioProcessor& processor, const FloodOptions& options) { return Flood(processor, options).run(); }
