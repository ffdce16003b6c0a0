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

class Session {
public:
    Session(juce::AudioProcessor& p, const StressOptions& o) : processor(p), options(o), random(o.seed) {}

    StressResult run()
    {
        const auto start = std::chrono::steady_clock::now();
        if (findParameters() && buildLibrary()) {
            while (result.audioSeconds < options.audioSeconds && result.failures.empty())
                runSegment();
            processor.releaseResources();
        }
        result.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return result;
    }

private:
    void fail(const std::string& what)
    {
        if (result.failures.size() < 20)
            result.failures.push_back("segment " + std::to_string(result.segments) + ": " + what);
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

    int uniform(std::mt19937& generator, int low, int high) { return std::uniform_int_distribution<int>(low, high)(generator); }

    void runSegment()
    {
        const double rate = rates[uniform(random, 0, static_cast<int>(std::size(rates)) - 1)];
        const int prepared = preparedSizes[uniform(random, 0, static_cast<int>(std::size(preparedSizes)) - 1)];
        const double seconds = std::min(options.audioSeconds - result.audioSeconds, 2.0 + 4.0 * std::uniform_real_distribution<double>()(random));
        const auto segmentSamples = static_cast<std::int64_t>(std::max(1.0, seconds * rate));
        const bool finalByRestore = uniform(random, 0, 1) == 1;
        const int finalRestoreKey = uniform(random, 0, combinations - 1);
        const std::uint32_t audioSeed = static_cast<std::uint32_t>(random());

        prepare(rate, prepared);
        const int capacity = options.oversizeBlocks ? 3 * prepared : prepared;
        juce::AudioBuffer<float> buffer(std::max(2, processor.getTotalNumOutputChannels()), capacity);
        juce::MidiBuffer midi;
        midi.ensureSize(1024);

        std::atomic<std::int64_t> samplesDone{0};
        std::atomic<bool> mixedOver{false}, mainDone{false}, audioFinished{false};
        Values audioFinal;
        std::vector<std::string> audioFailures;

        std::thread audio([&] {
            std::mt19937 generator(audioSeed);
            std::uniform_real_distribution<float> noise(-0.3f, 0.3f);
            double phase = 0.0;
            std::int64_t done = 0;
            bool finalSet = false;
            int blocksAfterFinal = 0;
            Values current;
            while (true) {
                const bool automating = !mixedOver.load() || (!finalByRestore && mainDone.load() && !finalSet);
                int n = uniform(generator, 1, prepared);
                const int shape = uniform(generator, 0, 99);
                if (shape < 8)
                    n = uniform(generator, 1, std::min(8, prepared));
                else if (shape < 11 && options.oversizeBlocks)
                    n = uniform(generator, prepared + 1, capacity);

                midi.clear();
                if (automating) {
                    const bool finalChange = mixedOver.load();
                    for (int i = 0; i < 3; ++i) {
                        if (!finalChange && uniform(generator, 0, 9) != 0)
                            continue;
                        const int step = uniform(generator, 0, parameterSteps[i] - 1);
                        current.step[static_cast<std::size_t>(i)] = step;
                        if (options.midiControl && uniform(generator, 0, 1) == 0) {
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
                done += n;
                samplesDone.store(done);

                // The changes made before a block have reached the plug-in once the block ran.
                if (!mixedOver.load() && done >= segmentSamples * 6 / 10)
                    mixedOver.store(true);
                if (finalSet || (finalByRestore && mainDone.load()))
                    ++blocksAfterFinal;
                if (done >= segmentSamples && mainDone.load() && blocksAfterFinal >= 2)
                    break;
            }
            audioFinished.store(true);
        });

        std::mt19937 mainRandom(audioSeed + 1);
        while (!audioFinished.load()) {
            settle(uniform(mainRandom, 0, 6));
            juce::MemoryBlock state;
            if (!mainDone.load() && mixedOver.load()) {
                if (finalByRestore) {
                    const auto& restored = library[static_cast<std::size_t>(finalRestoreKey)];
                    processor.setStateInformation(restored.getData(), static_cast<int>(restored.getSize()));
                    ++restores;
                }
                mainDone.store(true);
            } else if (!mainDone.load() && uniform(mainRandom, 0, 1) == 0) {
                const auto& restored = library[static_cast<std::size_t>(uniform(mainRandom, 0, combinations - 1))];
                processor.setStateInformation(restored.getData(), static_cast<int>(restored.getSize()));
                ++restores;
            } else {
                processor.getStateInformation(state);
                ++saves;
                if (keyOf(state) < 0)
                    fail("a state saved while audio ran is none of the possible states (" + std::to_string(state.getSize()) + " bytes)");
            }
        }
        audio.join();

        for (const auto& failure : audioFailures)
            fail(failure);
        const Values expected = finalByRestore ? Values::fromKey(finalRestoreKey) : audioFinal;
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

        ++result.segments;
        result.audioSeconds += static_cast<double>(samplesDone.load()) / rate;
        result.blocks = blocks.load();
        result.automations = automations.load();
        result.controlChanges = controlChanges.load();
        result.saves = saves;
        result.restores = restores;
        if (options.allocationCount != nullptr) {
            result.allocations = options.allocationCount();
            if (result.allocations > 0)
                fail(std::to_string(result.allocations) + " allocations on the audio thread inside processBlock");
        }
    }

    juce::AudioProcessor& processor;
    const StressOptions options;
    StressResult result;
    std::mt19937 random;
    std::array<juce::AudioProcessorParameter*, 3> parameters{};
    std::array<juce::MemoryBlock, combinations> library;
    std::atomic<std::uint64_t> blocks{0}, automations{0}, controlChanges{0};
    std::uint64_t saves = 0, restores = 0;
};

}  // namespace

std::string StressResult::summary() const
{
    std::ostringstream text;
    text << segments << " segments, " << audioSeconds << " s of audio in " << wallSeconds << " s, " << blocks << " blocks, " << automations
         << " parameter changes, " << controlChanges << " control changes, " << saves << " saves, " << restores << " restores, "
         << allocations << " allocations on the audio thread";
    return text.str();
}

StressResult runStress(juce::AudioProcessor& processor, const StressOptions& options) { return Session(processor, options).run(); }
