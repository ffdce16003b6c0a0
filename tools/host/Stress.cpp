#include "tools/host/Stress.h"
#include "tools/host/DeviceClock.h"
#include "tools/host/StateLibrary.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <random>
#include <sstream>
#include <thread>

namespace {

using namespace state_library;

constexpr double rates[] = {22050.0, 44100.0, 48000.0, 96000.0, 192000.0};
constexpr int preparedSizes[] = {32, 64, 128, 256, 480, 512, 1024, 2048};
constexpr int controllers[] = {3, 1, 2};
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
// Stretches with no blocks: one in every stretchOneIn random segments (and in every paced one),
// starting at a random point of the first half of the segment's mixed share. In a stretch the
// saved state is checked every stateCheckEvery operations, the audio thread is asked for a call
// with 0 samples once in zeroSampleEvery operations (on average), and the message thread rests,
// running its message loop, twice. Audio then runs blocksAfterStretch blocks before the checks.
constexpr int stretchOneIn = 3;
constexpr int stateCheckEvery = 50;
constexpr int zeroSampleEvery = 100;
constexpr int restMilliseconds = 30;
constexpr int blocksAfterStretch = 4;
// How long the message thread waits for the audio thread to stop, to resume or to make a call.
constexpr double handOverSeconds = 5.0;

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
    // The sample after which audio stops for a stretch with no blocks (-1: none), and its seed.
    std::int64_t stretchAt = -1;
    std::uint32_t stretchSeed = 0;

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

// How the message thread stops and resumes the audio thread around a stretch with no blocks.
struct StretchLink {
    enum Phase { running, pauseAsked, paused, resumed };
    std::atomic<int> phase{running};
    // Set by the message thread, cleared by the audio thread once it made the call.
    std::atomic<bool> zeroSampleCallAsked{false};
    // While the message thread rests, the audio thread makes a call with 0 samples every 2 ms.
    std::atomic<bool> resting{false};
    std::atomic<std::uint64_t> blocksSinceResume{0}, zeroSampleCalls{0};
};

template <typename Condition>
bool waitUntil(Condition condition, double seconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

class Session {
public:
    Session(juce::AudioProcessor& p, const StressOptions& o)
        : processor(p), options(o), random(o.seed), pacedRandom(o.seed ^ 0x5eed5eedu), stretchRandom(o.seed ^ 0x57e7c4edu)
    {
    }

    StressResult run()
    {
        const auto start = std::chrono::steady_clock::now();
        if (findParameters(processor, parameters, [this](const std::string& what) { fail(what); }) && buildLibrary() && learnPrograms()) {
            while (result.audioSeconds < options.audioSeconds && result.failures.empty())
                runSegment(randomSegment());
            // Every paced segment runs even after a failure: together they show which block sizes
            // go silent.
            const int paced = static_cast<int>(std::ceil(options.pacedSeconds / pacedSegmentSeconds - 1.0e-9));
            for (int i = 0; i < paced; ++i)
                runSegment(pacedSegment(i, options.pacedSeconds / paced));
            processor.releaseResources();
            if (result.blocks == 0)
                fail("no block ran: nothing was checked");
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

    void prepare(double rate, int blockSize)
    {
        processor.releaseResources();
        processor.setRateAndBufferSizeDetails(rate, blockSize);
        processor.prepareToPlay(rate, blockSize);
    }

    // Saves the state of every combination of values, so that any later saved state can be told
    // apart and checked.
    bool buildLibrary()
    {
        prepare(48000.0, 512);
        return library.build(processor, parameters, 512, [this](const std::string& what) { fail(what); });
    }

    // What each program sets, learnt through the host: from two starting points that differ in every
    // parameter, choose the program and read the state saved two blocks later. A parameter the
    // program leaves as it is keeps its starting value (-1 in `programs`). A single program cannot
    // be chosen through JUCE's VST3 wrapper, nor one the plug-in is on: each is chosen after another.
    bool learnPrograms()
    {
        const int count = processor.getNumPrograms();
        if (count < 2 || options.stretchOperations <= 0)
            return true;
        juce::AudioBuffer<float> buffer(std::max(2, processor.getTotalNumOutputChannels()), 512);
        juce::MidiBuffer midi;
        const auto twoBlocks = [&] {
            for (int block = 0; block < 2; ++block) {
                buffer.clear();
                processor.processBlock(buffer, midi);
                midi.clear();
            }
        };
        const Values starts[] = {{{0, 0, 0}}, {{1, 2, 2}}};
        for (int program = 0; program < count; ++program) {
            std::array<Values, 2> after;
            for (std::size_t s = 0; s < 2; ++s) {
                processor.setCurrentProgram((program + 1) % count);
                twoBlocks();
                setValues(parameters, starts[s]);
                twoBlocks();
                processor.setCurrentProgram(program);
                twoBlocks();
                juce::MemoryBlock state;
                processor.getStateInformation(state);
                const int key = library.keyOf(state);
                if (key < 0) {
                    fail("the state saved after choosing program " + std::to_string(program) + " is none of the possible states");
                    return false;
                }
                after[s] = Values::fromKey(key);
            }
            std::array<int, 3> sets{};
            for (std::size_t i = 0; i < 3; ++i) {
                if (after[0].step[i] == starts[0].step[i] && after[1].step[i] == starts[1].step[i])
                    sets[i] = -1;
                else if (after[0].step[i] == after[1].step[i])
                    sets[i] = after[0].step[i];
                else {
                    fail("program " + std::to_string(program) + " gives " + after[0].text() + " from " + starts[0].text() + " but " + after[1].text() + " from " + starts[1].text());
                    return false;
                }
            }
            programs.push_back(sets);
        }
        return true;
    }

    void restore(int key)
    {
        const auto& restored = library.state(key);
        processor.setStateInformation(restored.getData(), static_cast<int>(restored.getSize()));
        ++restores;
    }

    void saveAndCheck(bool bypassOff)
    {
        juce::MemoryBlock state;
        processor.getStateInformation(state);
        ++saves;
        const int key = library.keyOf(state);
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
        if (uniform(stretchRandom, 0, stretchOneIn - 1) == 0)
            placeStretch(segment);
        return segment;
    }

    void placeStretch(Segment& segment)
    {
        const double at = segment.mixedShare * std::uniform_real_distribution<double>(0.0, 0.5)(stretchRandom);
        segment.stretchSeed = static_cast<std::uint32_t>(stretchRandom());
        if (options.stretchOperations > 0)
            segment.stretchAt = static_cast<std::int64_t>(at * static_cast<double>(segment.samples));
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
        placeStretch(segment);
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
        StretchLink link;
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
            DeviceClock clock(rate);
            const auto processCounted = [&] {
                if (options.countAllocations != nullptr)
                    options.countAllocations(true);
                processor.processBlock(buffer, midi);
                if (options.countAllocations != nullptr)
                    options.countAllocations(false);
            };
            bool stopped = false;
            auto nextRestingCall = std::chrono::steady_clock::now();
            while (true) {
                // A stretch with no blocks: only calls with 0 samples, when asked or while the
                // message thread rests.
                int expected = StretchLink::pauseAsked;
                link.phase.compare_exchange_strong(expected, StretchLink::paused);
                if (link.phase.load() == StretchLink::paused) {
                    const auto now = std::chrono::steady_clock::now();
                    if (link.zeroSampleCallAsked.load() || (link.resting.load() && now >= nextRestingCall)) {
                        buffer.setSize(buffer.getNumChannels(), 0, false, false, true);
                        midi.clear();
                        processCounted();
                        link.zeroSampleCalls.fetch_add(1);
                        link.zeroSampleCallAsked.store(false);
                        nextRestingCall = now + std::chrono::milliseconds(2);
                    }
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                    stopped = true;
                    continue;
                }
                if (stopped) {
                    stopped = false;
                    clock.restart(done);
                }
                // After a stretch, audio runs unautomated until the message thread has checked it.
                const bool afterStretch = link.phase.load() == StretchLink::resumed;
                const bool automating = !afterStretch && ((!paced && !mixedOver.load()) || (!finalByRestore && mainDone.load() && !finalSet));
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

                if (paced && !clock.waitForBlock(done, n))
                    ++restarts;

                processCounted();
                ++blocks;
                if (afterStretch && link.blocksSinceResume.fetch_add(1) >= blocksAfterStretch && !paced)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));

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
        bool stretchDone = segment.stretchAt < 0;
        while (!audioFinished.load()) {
            settle(paced ? restoreMilliseconds : uniform(mainRandom, 0, 6));
            if (!stretchDone && !mixedOver.load() && samplesDone.load() >= segment.stretchAt) {
                runStretch(segment, link);
                stretchDone = true;
                continue;
            }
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
        const int finalKey = library.keyOf(finalState);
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
        result.zeroSampleCalls += link.zeroSampleCalls.load();
        if (options.allocationCount != nullptr) {
            result.allocations = options.allocationCount();
            if (result.allocations > allocationsBefore)
                fail(std::to_string(result.allocations - allocationsBefore) + " allocations on the audio thread inside processBlock");
        }
        ++(paced ? result.pacedSegments : result.segments);
    }

    // A stretch with no blocks (Stress.h). It ends at its first failure (a plug-in that loses
    // changes may make each later restore wait); the checks after audio resumes run all the same.
    //
    // Programs through JUCE 7.0.5's VST3 hosting: the host keeps its own copy of each parameter,
    // which learns of the plug-in's own changes only from the plug-in's edit controller on the
    // plug-in's message thread. With no editor open on Linux that is a thread of the plug-in's own,
    // so a program's values reach the host's copy only when the host next sets or restores them
    // (`known` below); until then the saved state is where they show. The copy also goes out with
    // the next process call for each parameter the host set since the last call, and the plug-in's
    // report of the program's values comes back through the host to its edit controller with the
    // next call and the next save or restore. So a program is chosen between two calls with 0
    // samples, the first sending what the host set before it, the second taking the report back,
    // each followed by a save that hands it on: what reaches the plug-in afterwards is what it holds.
    void runStretch(const Segment& segment, StretchLink& link)
    {
        link.phase.store(StretchLink::pauseAsked);
        if (!waitUntil([&] { return link.phase.load() == StretchLink::paused; }, handOverSeconds)) {
            link.phase.store(StretchLink::running);
            fail("the audio thread did not stop for a stretch with no blocks");
            return;
        }
        ++result.stretches;
        std::mt19937 generator(segment.stretchSeed);
        const int total = options.stretchOperations;
        const int keys = segment.paced ? unbypassedCombinations : combinations;
        // Paced segments keep bypass off: no program that turns it on.
        std::vector<int> choosable;
        for (std::size_t p = 0; p < programs.size(); ++p)
            if (!segment.paced || programs[p][0] != 1)
                choosable.push_back(static_cast<int>(p));

        int operation = 0;
        const auto where = [&](const std::string& what) {
            std::ostringstream text;
            text << "stretch with no blocks (" << (segment.paced ? "paced, " : "") << segment.rate << " Hz, prepared " << segment.prepared
                 << "), operation " << operation << " of " << total << ": " << what;
            return text.str();
        };
        const auto took = [](std::chrono::steady_clock::time_point start) {
            const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            return " (the call took " + std::to_string(std::lround(seconds * 1000.0)) + " ms, no block run)";
        };
        Values model;
        std::array<bool, 3> known{true, true, true};
        const auto shows = [&](const std::string& after) {
            if (hostShows(parameters, model, known))
                return true;
            fail(where("after " + after + " the host shows " + shownText(parameters) + ", expected " + model.text()));
            return false;
        };
        const auto saveHolds = [&](const std::string& after) {
            juce::MemoryBlock state;
            processor.getStateInformation(state);
            ++saves;
            const int key = library.keyOf(state);
            if (key == model.key())
                return true;
            fail(where("the state saved after " + after + " holds " + (key < 0 ? std::string("none of the possible states") : Values::fromKey(key).text())
                       + ", expected " + model.text()));
            return false;
        };
        const auto zeroSampleCall = [&](const std::string& when) {
            link.zeroSampleCallAsked.store(true);
            if (waitUntil([&] { return !link.zeroSampleCallAsked.load(); }, handOverSeconds))
                return saveHolds("a call with 0 samples" + when);
            fail(where("the audio thread made no call with 0 samples"));
            return false;
        };

        bool holding = true;
        for (operation = 1; operation <= total && holding; ++operation) {
            const int kind = uniform(generator, 0, 99);
            if (operation == 1 || (kind >= 70 && (kind < 85 || choosable.empty()))) {
                // The first operation restores a state: from there on every value is known.
                const int key = uniform(generator, 0, keys - 1);
                const auto start = std::chrono::steady_clock::now();
                restore(key);
                model = Values::fromKey(key);
                known = {true, true, true};
                holding = shows("restoring " + model.text() + took(start));
            } else if (kind >= 85) {
                const int program = choosable[static_cast<std::size_t>(uniform(generator, 0, static_cast<int>(choosable.size()) - 1))];
                // JUCE's VST3 wrapper ignores a choice of the program the plug-in is on; the
                // processor itself, called in-process, chooses it again.
                const int before = processor.getCurrentProgram();
                const bool applies = program != before || dynamic_cast<juce::AudioPluginInstance*>(&processor) == nullptr;
                const std::string choice = "choosing program " + std::to_string(program) + " (from " + std::to_string(before) + ")";
                holding = zeroSampleCall(" before " + choice);
                if (holding) {
                    const auto start = std::chrono::steady_clock::now();
                    processor.setCurrentProgram(program);
                    const std::string after = choice + took(start);
                    if (applies)
                        for (std::size_t i = 0; i < 3; ++i)
                            if (const int step = programs[static_cast<std::size_t>(program)][i]; step >= 0 && step != model.step[i]) {
                                model.step[i] = step;
                                known[i] = false;
                            }
                    holding = saveHolds(after) && shows(after) && zeroSampleCall(" after " + choice);
                }
            } else {
                const int i = uniform(generator, 0, 2);
                const int step = segment.paced && i == 0 ? 0 : uniform(generator, 0, parameterSteps[i] - 1);
                parameters[static_cast<std::size_t>(i)]->setValue(normalised(i, step));
                model.step[static_cast<std::size_t>(i)] = step;
                known[static_cast<std::size_t>(i)] = true;
            }
            if (holding && operation % stateCheckEvery == 0)
                holding = saveHolds(std::to_string(operation) + " operations");
            if (holding && uniform(generator, 0, zeroSampleEvery - 1) == 0)
                holding = zeroSampleCall("");
            if (holding && (operation == total / 3 || operation == 2 * total / 3)) {
                link.resting.store(true);
                settle(restMilliseconds);
                link.resting.store(false);
                holding = saveHolds("a rest with calls of 0 samples") && shows("a rest with calls of 0 samples");
            }
        }
        operation -= 1;
        if (holding)
            saveHolds("the last operation");
        result.stretchOperations += static_cast<std::uint64_t>(operation);

        link.blocksSinceResume.store(0);
        link.phase.store(StretchLink::resumed);
        if (!waitUntil([&] { return link.blocksSinceResume.load() >= blocksAfterStretch; }, handOverSeconds))
            fail("audio did not resume after a stretch with no blocks");
        settle(60);
        saveHolds("audio resumed");
        shows("audio resumed and the host's messages arrived");
        link.phase.store(StretchLink::running);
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
    std::mt19937 random, pacedRandom, stretchRandom;
    // What each program sets, by parameter (-1: leaves it as it is).
    std::vector<std::array<int, 3>> programs;
    Parameters parameters{};
    StateLibrary library;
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
    text << "; " << stretches << " stretches with no blocks, " << stretchOperations << " operations in them, " << zeroSampleCalls
         << " calls with 0 samples";
    return text.str();
}

StressResult runStress(juce::AudioProcessor& processor, const StressOptions& options) { return Session(processor, options).run(); }
