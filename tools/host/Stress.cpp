#include "tools/host/Stress.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <random>
#include <sstream>
#include <thread>

namespace {

constexpr double rates[] = {22050.0, 44100.0, 48000.0, 96000.0, 192000.0};
constexpr int preparedSizes[] = {32, 64, 128, 256, 480, 512, 1024, 2048};
constexpr const char* parameterNames[] = {"bypass", "SPHERE", "CONTOUR"};
constexpr int parameterSteps[] = {2, 3, 3};
constexpr int controllers[] = {3, 1, 2};
constexpr int combinations = 2 * 3 * 3;
// The combinations with bypass off come first (see Values::key).
constexpr int unbypassedCombinations = 3 * 3;

// Paced segments: rates (48 kHz twice as often), prepared sizes, and the block sizes called with,
// taken in turn (0: sizes that vary from pacedSmallestBlock up to the prepared size).
constexpr double pacedRates[] = {44100.0, 48000.0, 48000.0, 96000.0};
constexpr int pacedPreparedSizes[] = {512, 1024};
constexpr int pacedBlockSizes[] = {64, 128, 0};
constexpr int pacedSmallestBlock = 32;
constexpr double pacedSegmentSeconds = 5.0;
constexpr int restoreMilliseconds = 20;
// Start-up a paced segment's silence check leaves out, besides the plug-in's latency.
constexpr double startUpSeconds = 0.5;
// An audio thread this far behind its schedule starts again from where it is, as a device does
// after an overrun.
constexpr double pacingSlackSeconds = 0.1;

// One value of each parameter, as steps (bypass 0 or 1, the modes 0, 1 or 2).
struct Values {
    std::array<int, 3> step{};
    int key() const noexcept { return step[0] * 9 + step[1] * 3 + step[2]; }
    static Values fromKey(int key) noexcept { return {{key / 9, key / 3 % 3, key % 3}}; }
    std::string text() const
    {
        return "bypass " + std::to_string(step[0]) + ", SPHERE " + std::to_string(step[1]) + ", CONTOUR " + std::to_string(step[2]);
    }
};

float normalised(int parameter, int step) noexcept { return static_cast<float>(step) / static_cast<float>(parameterSteps[parameter] - 1); }

// The control-change value for a step: 0, 64 and 127 land on the three steps of a mode, 0 and
// 127 on the two of bypass.
std::uint8_t controlValue(int parameter, int step) noexcept
{
    if (step == 0)
        return 0;
    return step == parameterSteps[parameter] - 1 ? 127 : 64;
}

// What one segment runs: a stretch of audio between a prepare and a release.
struct Segment {
    double rate = 48000.0;
    int prepared = 512;
    std::int64_t samples = 1;
    bool finalByRestore = false;
    int finalRestoreKey = 0;
    std::uint32_t audioSeed = 0;
    // Paced in real time, bypass off, restores every restoreMilliseconds, silence checked.
    bool paced = false;
    int blockSize = 0;  // paced: the size of every block; 0: sizes that vary
    int startKey = 0;   // paced: the state restored before audio starts (bypass off)
    // The share of the segment in which automation and restores mix; then comes the final change.
    double mixedShare = 0.6;

    std::string describe() const
    {
        std::ostringstream text;
        if (blockSize > 0)
            text << "blocks of " << blockSize;
        else
            text << "blocks of " << pacedSmallestBlock << " to " << prepared;
        text << " at " << rate << " Hz, prepared " << prepared << ", state restored every " << restoreMilliseconds << " ms";
        return text.str();
    }
};

class Session {
public:
    Session(juce::AudioProcessor& p, const StressOptions& o) : processor(p), options(o), random(o.seed), pacedRandom(o.seed ^ 0x5eed5eedu) {}

    StressResult run()
    {
        const auto start = std::chrono::steady_clock::now();
        if (findParameters() && buildLibrary()) {
            while (result.audioSeconds < options.audioSeconds && result.failures.empty())
                runSegment(randomSegment());
            // Every paced segment runs even after a failure: together they show which block sizes
            // go silent.
            const int paced = static_cast<int>(std::ceil(options.pacedSeconds / pacedSegmentSeconds - 1.0e-9));
            for (int i = 0; i < paced; ++i)
                runSegment(pacedSegment(i, options.pacedSeconds / paced));
            processor.releaseResources();
        }
        result.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return result;
    }

private:
    void fail(const std::string& what)
    {
        if (result.failures.size() < 20)
            result.failures.push_back("segment " + std::to_string(result.segments + result.pacedSegments) + ": " + what);
    }

    bool findParameters()
    {
        for (int i = 0; i < 3; ++i) {
            for (auto* parameter : processor.getParameters())
                if (parameter->getName(64) == parameterNames[i])
                    parameters[static_cast<std::size_t>(i)] = parameter;
            if (parameters[static_cast<std::size_t>(i)] == nullptr) {
                fail(std::string("no parameter named ") + parameterNames[i]);
                return false;
            }
        }
        return true;
    }

    void prepare(double rate, int blockSize)
    {
        processor.releaseResources();
        processor.setRateAndBufferSizeDetails(rate, blockSize);
        processor.prepareToPlay(rate, blockSize);
    }

    void settle(int milliseconds)
    {
        // The plug-in and JUCE's hosting report parameter changes through messages on this thread.
        if (auto* messages = juce::MessageManager::getInstanceWithoutCreating())
            messages->runDispatchLoopUntil(milliseconds);
    }

    // Saves the state of every combination of values, set through the host parameters, so that
    // any later saved state can be told apart and checked.
    bool buildLibrary()
    {
        prepare(48000.0, 512);
        juce::AudioBuffer<float> buffer(std::max(2, processor.getTotalNumOutputChannels()), 512);
        juce::MidiBuffer midi;
        for (int key = 0; key < combinations; ++key) {
            const auto values = Values::fromKey(key);
            for (int i = 0; i < 3; ++i)
                parameters[static_cast<std::size_t>(i)]->setValue(normalised(i, values.step[static_cast<std::size_t>(i)]));
            for (int block = 0; block < 2; ++block) {
                buffer.clear();
                processor.processBlock(buffer, midi);
                midi.clear();
            }
            processor.getStateInformation(library[static_cast<std::size_t>(key)]);
        }
        for (int a = 0; a < combinations; ++a)
            for (int b = a + 1; b < combinations; ++b)
                if (library[static_cast<std::size_t>(a)] == library[static_cast<std::size_t>(b)]) {
                    fail("the states of " + Values::fromKey(a).text() + " and " + Values::fromKey(b).text() + " are the same");
                    return false;
                }
        return true;
    }

    int keyOf(const juce::MemoryBlock& state) const
    {
        for (int key = 0; key < combinations; ++key)
            if (library[static_cast<std::size_t>(key)] == state)
                return key;
        return -1;
    }

    void restore(int key)
    {
        const auto& restored = library[static_cast<std::size_t>(key)];
        processor.setStateInformation(restored.getData(), static_cast<int>(restored.getSize()));
        ++restores;
    }

    void saveAndCheck(bool bypassOff)
    {
        juce::MemoryBlock state;
        processor.getStateInformation(state);
        ++saves;
        const int key = keyOf(state);
        if (key < 0)
            fail("a state saved while audio ran is none of the possible states (" + std::to_string(state.getSize()) + " bytes)");
        else if (bypassOff && Values::fromKey(key).step[0] != 0)
            fail("a state saved while audio ran has bypass on, which nothing set: " + Values::fromKey(key).text());
    }

    int uniform(std::mt19937& generator, int low, int high) { return std::uniform_int_distribution<int>(low, high)(generator); }

    Segment randomSegment()
    {
        Segment segment;
        segment.rate = rates[uniform(random, 0, static_cast<int>(std::size(rates)) - 1)];
        segment.prepared = preparedSizes[uniform(random, 0, static_cast<int>(std::size(preparedSizes)) - 1)];
        const double seconds = std::min(options.audioSeconds - result.audioSeconds, 2.0 + 4.0 * std::uniform_real_distribution<double>()(random));
        segment.samples = static_cast<std::int64_t>(std::max(1.0, seconds * segment.rate));
        segment.finalByRestore = uniform(random, 0, 1) == 1;
        segment.finalRestoreKey = uniform(random, 0, combinations - 1);
        segment.audioSeed = static_cast<std::uint32_t>(random());
        return segment;
    }

    Segment pacedSegment(int index, double seconds)
    {
        Segment segment;
        segment.paced = true;
        segment.blockSize = pacedBlockSizes[static_cast<std::size_t>(index) % std::size(pacedBlockSizes)];
        segment.rate = pacedRates[uniform(pacedRandom, 0, static_cast<int>(std::size(pacedRates)) - 1)];
        segment.prepared = pacedPreparedSizes[uniform(pacedRandom, 0, static_cast<int>(std::size(pacedPreparedSizes)) - 1)];
        segment.samples = static_cast<std::int64_t>(std::max(1.0, seconds * segment.rate));
        segment.finalByRestore = uniform(pacedRandom, 0, 1) == 1;
        segment.finalRestoreKey = uniform(pacedRandom, 0, unbypassedCombinations - 1);
        segment.startKey = uniform(pacedRandom, 0, unbypassedCombinations - 1);
        segment.audioSeed = static_cast<std::uint32_t>(pacedRandom());
        segment.mixedShare = 0.9;
        return segment;
    }

    void runSegment(const Segment& segment)
    {
        const double rate = segment.rate;
        const int prepared = segment.prepared;
        const std::int64_t segmentSamples = segment.samples;
        const bool finalByRestore = segment.finalByRestore;
        const bool paced = segment.paced;

        prepare(rate, prepared);
        if (paced) {
            // Bypass is off from the first block on, whatever the segments before left.
            restore(segment.startKey);
            settle(30);
        }
        const std::int64_t checkFrom = static_cast<std::int64_t>(startUpSeconds * rate) + processor.getLatencySamples();
        const int capacity = options.oversizeBlocks && !paced ? 3 * prepared : prepared;
        juce::AudioBuffer<float> buffer(std::max(2, processor.getTotalNumOutputChannels()), capacity);
        juce::MidiBuffer midi;
        midi.ensureSize(1024);
        // Silent and checked blocks by size, filled by the audio thread.
        std::vector<std::uint32_t> silentBySize(static_cast<std::size_t>(capacity) + 1), checkedBySize(silentBySize.size());
        const std::uint64_t allocationsBefore = options.allocationCount != nullptr ? options.allocationCount() : 0;

        std::atomic<std::int64_t> samplesDone{0};
        std::atomic<bool> mixedOver{false}, mainDone{false}, audioFinished{false};
        std::atomic<std::uint64_t> restarts{0};
        Values audioFinal;
        std::vector<std::string> audioFailures;
        audioFailures.reserve(5);

        std::thread audio([&] {
            std::mt19937 generator(segment.audioSeed);
            std::uniform_real_distribution<float> noise(-0.3f, 0.3f);
            double phase = 0.0;
            std::int64_t done = 0;
            bool finalSet = false;
            int blocksAfterFinal = 0;
            Values current;
            // Paced: block n is due when the device has taken in its samples.
            auto clockStart = std::chrono::steady_clock::now();
            std::int64_t clockStartSample = 0;
            while (true) {
                const bool automating = (!paced && !mixedOver.load()) || (!finalByRestore && mainDone.load() && !finalSet);
                int n = 0;
                if (paced) {
                    n = segment.blockSize > 0 ? segment.blockSize : uniform(generator, pacedSmallestBlock, prepared);
                } else {
                    n = uniform(generator, 1, prepared);
                    const int shape = uniform(generator, 0, 99);
                    if (shape < 8)
                        n = uniform(generator, 1, std::min(8, prepared));
                    else if (shape < 11 && options.oversizeBlocks)
                        n = uniform(generator, prepared + 1, capacity);
                }

                midi.clear();
                if (automating) {
                    const bool finalChange = mixedOver.load();
                    for (int i = 0; i < 3; ++i) {
                        if (!finalChange && uniform(generator, 0, 9) != 0)
                            continue;
                        const int step = paced && i == 0 ? 0 : uniform(generator, 0, parameterSteps[i] - 1);
                        current.step[static_cast<std::size_t>(i)] = step;
                        if (options.midiControl && !paced && uniform(generator, 0, 1) == 0) {
                            const std::uint8_t channel = static_cast<std::uint8_t>(uniform(generator, 0, 15));
                            midi.addEvent(juce::MidiMessage::controllerEvent(channel + 1, controllers[i], controlValue(i, step)),
                                          uniform(generator, 0, n - 1));
                            ++controlChanges;
                        } else {
                            parameters[static_cast<std::size_t>(i)]->setValue(normalised(i, step));
                            ++automations;
                        }
                    }
                    if (finalChange) {
                        finalSet = true;
                        audioFinal = current;
                    }
                }

                buffer.setSize(buffer.getNumChannels(), n, false, false, true);
                for (int i = 0; i < n; ++i) {
                    phase += 2.0 * juce::MathConstants<double>::pi * 220.0 / rate;
                    const float tone = 0.2f * static_cast<float>(std::sin(phase));
                    for (int c = 0; c < buffer.getNumChannels(); ++c)
                        buffer.setSample(c, i, tone + noise(generator));
                }

                if (paced) {
                    const auto due = clockStart + std::chrono::duration<double>(static_cast<double>(done + n - clockStartSample) / rate);
                    const auto now = std::chrono::steady_clock::now();
                    if (now - due > std::chrono::duration<double>(pacingSlackSeconds)) {
                        clockStart = now;
                        clockStartSample = done + n;
                        ++restarts;
                    } else {
                        std::this_thread::sleep_until(std::chrono::time_point_cast<std::chrono::steady_clock::duration>(due));
                    }
                }

                if (options.countAllocations != nullptr)
                    options.countAllocations(true);
                processor.processBlock(buffer, midi);
                if (options.countAllocations != nullptr)
                    options.countAllocations(false);
                ++blocks;

                for (int c = 0; c < processor.getTotalNumOutputChannels(); ++c)
                    for (int i = 0; i < n; ++i)
                        if (!std::isfinite(buffer.getSample(c, i)) && audioFailures.size() < 5) {
                            std::ostringstream text;
                            text << "non-finite output " << buffer.getSample(c, i) << " on channel " << c << " at sample " << done + i
                                 << " (block of " << n << " at " << rate << " Hz, prepared " << prepared << ")";
                            audioFailures.push_back(text.str());
                        }
                if (paced && done >= checkFrom) {
                    bool silent = true;
                    for (int c = 0; c < processor.getTotalNumOutputChannels() && silent; ++c)
                        for (int i = 0; i < n && silent; ++i)
                            silent = buffer.getSample(c, i) == 0.0f;
                    ++checkedBySize[static_cast<std::size_t>(n)];
                    if (silent)
                        ++silentBySize[static_cast<std::size_t>(n)];
                }
                done += n;
                samplesDone.store(done);

                // The changes made before a block have reached the plug-in once the block ran.
                if (!mixedOver.load() && done >= static_cast<std::int64_t>(static_cast<double>(segmentSamples) * segment.mixedShare))
                    mixedOver.store(true);
                if (finalSet || (finalByRestore && mainDone.load()))
                    ++blocksAfterFinal;
                if (done >= segmentSamples && mainDone.load() && blocksAfterFinal >= 2)
                    break;
            }
            audioFinished.store(true);
        });

        std::mt19937 mainRandom(segment.audioSeed + 1);
        while (!audioFinished.load()) {
            settle(paced ? restoreMilliseconds : uniform(mainRandom, 0, 6));
            if (!mainDone.load() && mixedOver.load()) {
                if (finalByRestore)
                    restore(segment.finalRestoreKey);
                mainDone.store(true);
            } else if (paced) {
                saveAndCheck(true);
                if (!mainDone.load())
                    restore(uniform(mainRandom, 0, unbypassedCombinations - 1));
            } else if (!mainDone.load() && uniform(mainRandom, 0, 1) == 0) {
                restore(uniform(mainRandom, 0, combinations - 1));
            } else {
                saveAndCheck(false);
            }
        }
        audio.join();

        for (const auto& failure : audioFailures)
            fail(failure);
        const Values expected = finalByRestore ? Values::fromKey(segment.finalRestoreKey) : audioFinal;
        juce::MemoryBlock finalState;
        processor.getStateInformation(finalState);
        const int finalKey = keyOf(finalState);
        if (finalKey != expected.key())
            fail(std::string("the state after the last ") + (finalByRestore ? "restore" : "automation") + " should hold " + expected.text() + ", it holds " + (finalKey < 0 ? std::string("none of the possible states") : Values::fromKey(finalKey).text()));
        settle(60);
        for (int i = 0; i < 3; ++i) {
            const float shown = parameters[static_cast<std::size_t>(i)]->getValue();
            if (std::abs(shown - normalised(i, expected.step[static_cast<std::size_t>(i)])) > 1.0e-4f)
                fail(std::string("the host shows ") + parameterNames[i] + " = " + std::to_string(shown) + ", expected " + expected.text());
        }

        if (paced) {
            result.pacedSeconds += static_cast<double>(samplesDone.load()) / rate;
            result.pacingRestarts += restarts.load();
            noteSilence(segment, silentBySize, checkedBySize);
        } else {
            result.audioSeconds += static_cast<double>(samplesDone.load()) / rate;
        }
        result.blocks = blocks.load();
        result.automations = automations.load();
        result.controlChanges = controlChanges.load();
        result.saves = saves;
        result.restores = restores;
        if (options.allocationCount != nullptr) {
            result.allocations = options.allocationCount();
            if (result.allocations > allocationsBefore)
                fail(std::to_string(result.allocations - allocationsBefore) + " allocations on the audio thread inside processBlock");
        }
        ++(paced ? result.pacedSegments : result.segments);
    }

    void noteSilence(const Segment& segment, const std::vector<std::uint32_t>& silentBySize, const std::vector<std::uint32_t>& checkedBySize)
    {
        auto& figures = result.silence[segment.blockSize];
        std::uint64_t checked = 0, silent = 0;
        std::ostringstream sizes;
        for (std::size_t size = 0; size < silentBySize.size(); ++size) {
            checked += checkedBySize[size];
            silent += silentBySize[size];
            if (silentBySize[size] > 0 && segment.blockSize == 0) {
                sizes << (sizes.tellp() > 0 ? ", " : "") << size << (silentBySize[size] > 1 ? " (" + std::to_string(silentBySize[size]) + ")" : "");
                for (std::uint32_t i = 0; i < silentBySize[size] && figures.silentSizes.size() < 20; ++i)
                    figures.silentSizes.push_back(static_cast<int>(size));
            }
        }
        figures.checked += checked;
        figures.silent += silent;
        if (silent > 0)
            fail(std::to_string(silent) + " of " + std::to_string(checked) + " output blocks after start-up were silent (all zeros) with noise in and bypass off; "
                 + segment.describe() + (segment.blockSize == 0 ? "; silent sizes " + sizes.str() : std::string()));
    }

    juce::AudioProcessor& processor;
    const StressOptions options;
    StressResult result;
    std::mt19937 random, pacedRandom;
    std::array<juce::AudioProcessorParameter*, 3> parameters{};
    std::array<juce::MemoryBlock, combinations> library;
    std::atomic<std::uint64_t> blocks{0}, automations{0}, controlChanges{0};
    std::uint64_t saves = 0, restores = 0;
};

}  // namespace

std::string StressResult::summary() const
{
    std::ostringstream text;
    text << segments << " segments, " << audioSeconds << " s of audio";
    if (pacedSegments > 0)
        text << " and " << pacedSegments << " paced segments, " << pacedSeconds << " s of audio in real time";
    text << ", in " << wallSeconds << " s, " << blocks << " blocks, " << automations << " parameter changes, " << controlChanges
         << " control changes, " << saves << " saves, " << restores << " restores, " << allocations << " allocations on the audio thread";
    if (pacedSegments > 0) {
        text << "; silent blocks in paced segments:";
        for (const auto& [size, figures] : silence) {
            text << " " << figures.silent << " of " << figures.checked << " with blocks of ";
            if (size > 0)
                text << size << ";";
            else
                text << "varying sizes" << (figures.silentSizes.empty() ? ";" : " (");
            for (std::size_t i = 0; i < figures.silentSizes.size(); ++i)
                text << figures.silentSizes[i] << (i + 1 < figures.silentSizes.size() ? ", " : ");");
        }
        text << " the audio thread fell behind its schedule " << pacingRestarts << " times";
    }
    return text.str();
}

StressResult runStress(juce::AudioProcessor& processor, const StressOptions& options) { return Session(processor, options).run(); }
