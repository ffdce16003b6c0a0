#include "platform/rnbo/JuceAudioProcessor.h"
#include "tests/support/TestPatchers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

using namespace RNBO;
using testing_patch::Seen;
using testing_patch::TestTopPatcher;

namespace {

const nlohmann::json description = nlohmann::json::parse(R"({
  "inlets": [{"type":"signal","index":1,"tag":"in1","meta":""}, {"type":"signal","index":2,"tag":"in2","meta":""}, {"type":"midi"}],
  "outlets": [{"type":"signal","index":1,"tag":"out1","meta":""}, {"type":"signal","index":2,"tag":"out2","meta":""}],
  "meta": {"name": "test patch"}
})");

const nlohmann::json presets = nlohmann::json::parse(R"([{"name":"untitled","preset":{"mode":{"value":2}}}])");

struct AdapterFixture : ::testing::Test {
    AdapterFixture()
        : processor(description, presets, BinaryDataImpl{}, [this] {
              auto patcher = std::make_unique<TestTopPatcher>();
              top = patcher.get();
              return patcher;
          })
    {
    }

    juce::AudioBuffer<float> block(int frames, float value)
    {
        juce::AudioBuffer<float> buffer(2, frames);
        for (int c = 0; c < 2; ++c)
            juce::FloatVectorOperations::fill(buffer.getWritePointer(c), value, frames);
        return buffer;
    }

    std::size_t patchParameterEvents() const { return top->log.countOf(Seen::Parameter); }

    juce::ScopedJuceInitialiser_GUI juce;
    TestTopPatcher* top = nullptr;
    JuceAudioProcessor processor;
    juce::MidiBuffer midi;
};

// An audio thread running the block over and over and a thread draining the patch's reports (as
// the adapter's own reporting thread does every 20 ms), both until stop().
struct AudioAndReports {
    AudioAndReports(JuceAudioProcessor& processor, juce::AudioBuffer<float> block)
        : audio([this, &processor, buffer = std::move(block)]() mutable {
              juce::MidiBuffer none;
              while (!done.load())
                  processor.processBlock(buffer, none);
          }),
          reports([this, &processor] {
              while (!done.load())
                  processor.drainEvents();
          })
    {
    }
    ~AudioAndReports() { stop(); }

    void stop()
    {
        done = true;
        if (audio.joinable())
            audio.join();
        if (reports.joinable())
            reports.join();
    }

    std::atomic<bool> done{false};
    std::thread audio, reports;
};

}  // namespace

TEST(JuceAdapterBuses, ComeFromTheDescriptionsSignalPorts)
{
    const auto buses = JuceAudioProcessor::busesFromDescription(description);
    ASSERT_EQ(buses.inputLayouts.size(), 1);
    ASSERT_EQ(buses.outputLayouts.size(), 1);
    EXPECT_EQ(buses.inputLayouts[0].busName, "Input");
    EXPECT_EQ(buses.inputLayouts[0].defaultLayout, juce::AudioChannelSet::stereo());
    EXPECT_EQ(buses.outputLayouts[0].busName, "Output");

    const auto mono = JuceAudioProcessor::busesFromDescription(nlohmann::json::parse(R"({"inlets":[{"type":"signal","index":1,"tag":"in1"}]})"));
    ASSERT_EQ(mono.inputLayouts.size(), 1);
    EXPECT_EQ(mono.inputLayouts[0].defaultLayout, juce::AudioChannelSet::mono());
    EXPECT_TRUE(mono.outputLayouts.isEmpty());

    for (const char* text : {"null", "[]", R"({"inlets":5})", R"({"inlets":[{"type":"signal"}]})"})
        EXPECT_TRUE(JuceAudioProcessor::busesFromDescription(nlohmann::json::parse(text)).inputLayouts.isEmpty()) << text;
}

TEST_F(AdapterFixture, HostParametersAndProgramsComeFromThePatch)
{
    const auto& parameters = processor.getParameters();
    ASSERT_EQ(parameters.size(), 2);
    EXPECT_EQ(parameters[0]->getName(100), "gain");
    EXPECT_EQ(parameters[0]->getDefaultValue(), 1.0f);
    EXPECT_EQ(dynamic_cast<EnumParameter*>(parameters[0]), nullptr);
    auto* mode = dynamic_cast<EnumParameter*>(parameters[1]);
    ASSERT_NE(mode, nullptr);
    EXPECT_EQ(mode->getNumSteps(), 3);
    EXPECT_EQ(mode->getDefaultValue(), 0.5f);
    EXPECT_EQ(mode->getAllValueStrings(), juce::StringArray({"0", "1", "2"}));
    EXPECT_EQ(mode->getText(1.0f, 10), "2");
    EXPECT_EQ(mode->getValueForText("1"), 0.5f);

    ASSERT_EQ(processor.getNumPrograms(), 2);
    EXPECT_EQ(processor.getProgramName(0), "inital");
    EXPECT_EQ(processor.getProgramName(1), "untitled");
    processor.setCurrentProgram(1);
    EXPECT_EQ(processor.getRnboObject().getParameterValue(1), 2.0);
    EXPECT_EQ(processor.getParameters()[1]->getValue(), 1.0f) << "the host parameter follows the program";
    processor.setCurrentProgram(0);
    EXPECT_EQ(processor.getRnboObject().getParameterValue(1), 1.0);
    EXPECT_TRUE(processor.acceptsMidi());
}

TEST_F(AdapterFixture, ChangesCrossBothWaysWithoutEcho)
{
    processor.prepareToPlay(48000.0, 64);
    auto buffer = block(64, 1.0f);
    processor.getParameters()[1]->setValueNotifyingHost(0.0f);
    processor.processBlock(buffer, midi);
    EXPECT_EQ(processor.getRnboObject().getParameterValue(1), 0.0);
    processor.drainEvents();
    EXPECT_EQ(patchParameterEvents(), 1u) << "the host's change reached the patch once and did not come back";

    processor.getRnboObject().setParameterValue(0, 0.25);
    processor.processBlock(buffer, midi);
    processor.drainEvents();
    EXPECT_EQ(processor.getParameters()[0]->getValue(), 0.25f);
    EXPECT_EQ(patchParameterEvents(), 2u);
}

TEST_F(AdapterFixture, LateReportsNeverHandTheHostAnOlderValue)
{
    struct Recorder final : juce::AudioProcessorParameter::Listener {
        void parameterValueChanged(int, float v) override { values.push_back(v); }
        void parameterGestureChanged(int, bool) override {}
        std::vector<float> values;
    } recorder;

    processor.prepareToPlay(48000.0, 64);
    auto buffer = block(64, 1.0f);
    auto* gain = processor.getParameters()[0];
    processor.getRnboObject().setParameterValue(0, 0.25);
    processor.processBlock(buffer, midi);  // the patch's report of 0.25 waits to be drained
    gain->setValue(0.75f);                 // the host's newer value, not in the patch yet
    gain->addListener(&recorder);
    processor.drainEvents();
    processor.processBlock(buffer, midi);
    processor.drainEvents();
    gain->removeListener(&recorder);

    EXPECT_EQ(recorder.values, std::vector<float>{}) << "the host was handed a value it had replaced";
    EXPECT_EQ(gain->getValue(), 0.75f);
    EXPECT_EQ(processor.getRnboObject().getParameterValue(0), 0.75);
}

// The reporting thread shows the host the patch's values while host threads set them: a value the
// host has set reads back until it sets another.
TEST_F(AdapterFixture, AHostValueIsNeverTurnedBackByTheReportsMadeMeanwhile)
{
    processor.prepareToPlay(48000.0, 16);
    auto* gain = processor.getParameters()[0];
    AudioAndReports threads(processor, block(16, 0.5f));
    int turnedBack = 0;
    for (int i = 1; i <= 100000 && turnedBack == 0; ++i) {
        const float value = i % 2 == 0 ? 0.25f : 0.75f;
        gain->setValue(value);
        for (int read = 0; read < 3; ++read)
            turnedBack += gain->getValue() != value ? 1 : 0;
    }
    threads.stop();
    EXPECT_EQ(turnedBack, 0) << "a value the host set was turned back to an older one";
}

// What the reporting side shows the host as the plug-in's own change, JUCE's VST3 wrapper sends back
// to the plug-in as an edit, later: a host change reported back would turn a newer one back. The
// patch makes no change of its own here, so every notification must come from the host's thread
// (a restore shows its values there): none from the adapter's reporting thread, the test's
// draining thread or the audio thread.
TEST_F(AdapterFixture, TheReportingSideNeverHandsTheHostItsOwnChanges)
{
    struct ThreadCounter final : juce::AudioProcessorParameter::Listener {
        void parameterValueChanged(int, float) override { fromOthers += std::this_thread::get_id() != host ? 1 : 0; }
        void parameterGestureChanged(int, bool) override {}
        const std::thread::id host = std::this_thread::get_id();
        std::atomic<int> fromOthers{0};
    } counter;

    processor.prepareToPlay(48000.0, 16);
    juce::MemoryBlock saved;
    processor.getStateInformation(saved);
    for (auto* parameter : processor.getParameters())
        parameter->addListener(&counter);
    AudioAndReports threads(processor, block(16, 0.5f));
    auto* gain = processor.getParameters()[0];
    auto* mode = processor.getParameters()[1];
    // Long enough for the adapter's reporting thread, every 20 ms, to take its turns.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    for (int i = 0; i < 20000 || std::chrono::steady_clock::now() < until; ++i) {
        gain->setValue(i % 2 == 0 ? 0.25f : 0.75f);
        mode->setValue(i % 2 == 0 ? 0.0f : 1.0f);
        if (i % 10 == 0)
            processor.setStateInformation(saved.getData(), static_cast<int>(saved.getSize()));
    }
    threads.stop();
    for (auto* parameter : processor.getParameters())
        parameter->removeListener(&counter);
    EXPECT_EQ(counter.fromOthers.load(), 0) << "host changes shown to the host as the plug-in's";
}

// A host sets a value from its message thread while a block delivers an older one on the audio
// thread: whichever the core keeps, the host parameter shows it, so that a later resend of the
// host's value is not taken for no change.
TEST_F(AdapterFixture, TwoThreadsSettingOneParameterLeaveItShowingWhatTheCoreKeeps)
{
    processor.prepareToPlay(48000.0, 16);
    auto* gain = processor.getParameters()[0];
    int differing = 0;
    for (int trial = 0; trial < 2000 && differing == 0; ++trial) {
        std::atomic<int> ready{0};
        const auto setter = [&](float value) {
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
            gain->setValue(value);
        };
        std::thread a(setter, 0.25f), b(setter, 0.75f);
        a.join();
        b.join();
        differing += gain->getValue() != static_cast<float>(processor.getRnboObject().getParameterNormalized(0)) ? 1 : 0;
    }
    EXPECT_EQ(differing, 0);
}

TEST_F(AdapterFixture, AValueThatReplacesAHostChangeInTheSameBlockReachesTheHost)
{
    processor.prepareToPlay(48000.0, 64);
    auto buffer = block(64, 1.0f);
    auto* gain = processor.getParameters()[0];
    gain->setValue(0.75f);                              // the host's change
    processor.getRnboObject().setParameterValue(0, 0.25);  // a newer one (a restore), in the same block
    // The message thread drains the patch's reports while the block still runs.
    top->duringProcess = [this] { processor.drainEvents(); };
    processor.processBlock(buffer, midi);
    top->duringProcess = nullptr;
    processor.drainEvents();

    EXPECT_EQ(processor.getRnboObject().getParameterValue(0), 0.25);
    EXPECT_EQ(gain->getValue(), 0.25f) << "the host was left showing a value the patch no longer holds";
}

TEST_F(AdapterFixture, BlocksOfAnySizeRunThroughThePatch)
{
    auto early = block(16, 0.5f);
    processor.processBlock(early, midi);
    EXPECT_EQ(early.getMagnitude(0, 16), 0.0f) << "silent before preparation";

    processor.prepareToPlay(44100.0, 32);
    processor.getRnboObject().setParameterValue(0, 0.5);
    for (int frames : {0, 1, 7, 32, 100}) {
        auto buffer = block(frames, 0.5f);
        processor.processBlock(buffer, midi);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < frames; ++i)
                ASSERT_EQ(buffer.getSample(c, i), 0.25f) << frames;
    }

    juce::AudioBuffer<double> wide(2, 100);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 100; ++i)
            wide.setSample(c, i, 0.5);
    processor.processBlock(wide, midi);
    EXPECT_EQ(wide.getSample(1, 99), 0.25);
}

TEST_F(AdapterFixture, StateRoundTripsAndBadStateChangesNothing)
{
    processor.prepareToPlay(44100.0, 32);
    processor.getRnboObject().setParameterValue(1, 2.0);
    juce::MemoryBlock saved;
    processor.getStateInformation(saved);
    EXPECT_NE(saved.toString().indexOf("\"mode\":{\"value\":2.0}"), -1) << saved.toString();

    processor.getRnboObject().setParameterValue(1, 0.0);
    for (const char* bad : {"", "{", "not json", "[[[[[[[["})
        processor.setStateInformation(bad, static_cast<int>(std::strlen(bad)));
    processor.setStateInformation(nullptr, 10);
    EXPECT_EQ(processor.getRnboObject().getPreset()->findSubState("mode") != nullptr, true);
    double mode = -1.0;
    processor.getRnboObject().getPreset()->findSubState("mode")->getDouble("value", mode);
    EXPECT_EQ(mode, 0.0);

    processor.setStateInformation(saved.getData(), static_cast<int>(saved.getSize()));
    EXPECT_EQ(processor.getRnboObject().getParameterValue(1), 2.0);
    EXPECT_EQ(processor.getParameters()[1]->getValue(), 1.0f);
}

TEST_F(AdapterFixture, ProgramsAndRestoresShowAtOnceFromAnyThread)
{
    // As a validator does it: the host changes a value (here the program, from its own thread),
    // restores the state it saved before, and reads every value back at once.
    processor.prepareToPlay(48000.0, 64);
    juce::MemoryBlock saved;
    processor.getStateInformation(saved);
    auto* mode = processor.getParameters()[1];

    std::thread([this] { processor.setCurrentProgram(1); }).join();
    EXPECT_EQ(processor.getCurrentProgram(), 1);
    EXPECT_EQ(mode->getValue(), 1.0f);
    EXPECT_EQ(processor.getRnboObject().getParameterValue(1), 2.0);

    processor.getParameters()[0]->setValue(0.3f);
    processor.setStateInformation(saved.getData(), static_cast<int>(saved.getSize()));
    EXPECT_EQ(processor.getCurrentProgram(), 0) << "the restored values are the first program's";
    EXPECT_EQ(mode->getValue(), 0.5f);
    EXPECT_EQ(processor.getParameters()[0]->getValue(), 1.0f);
    juce::MemoryBlock again;
    processor.getStateInformation(again);
    EXPECT_EQ(again, saved);

    auto buffer = block(64, 1.0f);
    processor.processBlock(buffer, midi);
    EXPECT_EQ(top->log.countOf(Seen::PresetApplied), 1u) << "the newest of the two, whole";
    EXPECT_EQ(buffer.getSample(0, 0), 1.0f);
}

TEST_F(AdapterFixture, AHostThatRunsNoBlockLosesNoEditLoadOrProgram)
{
    // A suspended track: prepared, no block, thousands of edits, then a preset load and a program
    // change; audio resumes later.
    processor.prepareToPlay(48000.0, 64);
    juce::MemoryBlock preset;
    processor.getStateInformation(preset);
    auto* gain = processor.getParameters()[0];
    auto* mode = processor.getParameters()[1];
    for (int i = 0; i < 3000; ++i) {
        gain->setValue((i % 10) * 0.1f);
        mode->setValue((i % 3) * 0.5f);
    }
    EXPECT_EQ(processor.getRnboObject().getParameterValue(0), static_cast<float>(2999 % 10) * 0.1f);

    const auto start = std::chrono::steady_clock::now();
    processor.setStateInformation(preset.getData(), static_cast<int>(preset.getSize()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100)) << "a load never waits for a block";
    EXPECT_EQ(gain->getValue(), 1.0f);
    EXPECT_EQ(mode->getValue(), 0.5f);

    for (int i = 0; i < 2000; ++i)
        mode->setValue((i % 3) * 0.5f);
    processor.setCurrentProgram(1);
    EXPECT_EQ(processor.getCurrentProgram(), 1);
    EXPECT_EQ(mode->getValue(), 1.0f);

    auto buffer = block(64, 1.0f);
    for (int i = 0; i < 4; ++i) {
        processor.processBlock(buffer, midi);
        processor.drainEvents();
    }
    EXPECT_EQ(processor.getCurrentProgram(), 1);
    EXPECT_EQ(processor.getRnboObject().getParameterValue(1), 2.0) << "the program's value, in the patch";
    EXPECT_EQ(mode->getValue(), 1.0f) << "and shown, not turned back";
    EXPECT_EQ(gain->getValue(), 1.0f);
    EXPECT_EQ(top->getParameterValue(0), 1.0);
}

TEST_F(AdapterFixture, AProgramShowsAtOnceOnTheThreadThatRunsBlocksAndNeverNotifiesInsideOne)
{
    struct ThreadRecorder final : juce::AudioProcessorParameter::Listener {
        void parameterValueChanged(int, float) override { threads.push_back(std::this_thread::get_id()); }
        void parameterGestureChanged(int, bool) override {}
        std::vector<std::thread::id> threads;
    } recorder;

    // A one-thread host (an offline render): blocks and program changes on one thread.
    processor.prepareToPlay(48000.0, 64);
    auto* mode = processor.getParameters()[1];
    auto buffer = block(64, 1.0f);
    processor.processBlock(buffer, midi);
    processor.setCurrentProgram(1);
    EXPECT_EQ(mode->getValue(), 1.0f) << "shown before the call returns";

    // A program chosen inside a block: the parameters follow from the reporting side.
    mode->addListener(&recorder);
    std::thread audio([&] {
        top->duringProcess = [this] { processor.setCurrentProgram(0); };
        processor.processBlock(buffer, midi);
        top->duringProcess = nullptr;
        EXPECT_EQ(std::count(recorder.threads.begin(), recorder.threads.end(), std::this_thread::get_id()), 0)
            << "the audio thread notified parameter listeners";
    });
    audio.join();
    processor.processBlock(buffer, midi);
    processor.drainEvents();
    mode->removeListener(&recorder);
    EXPECT_EQ(processor.getCurrentProgram(), 0);
    EXPECT_EQ(mode->getValue(), 0.5f);
}

TEST(JuceAdapterLifetime, DestroyingItNeverWaitsForTheMessageThread)
{
    // A host that destroys the plug-in on a worker thread while its message thread waits for that
    // worker must not deadlock: nothing in the destruction needs the message thread.
    juce::ScopedJuceInitialiser_GUI juce;
    auto processor = std::make_unique<JuceAudioProcessor>(description, presets, BinaryDataImpl{},
                                                          [] { return std::make_unique<TestTopPatcher>(); });
    std::promise<void> done;
    auto destroyed = done.get_future();
    std::thread worker([&] {
        processor.reset();
        done.set_value();
    });
    if (destroyed.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // The worker is stuck: joining it, or leaving the test with it running, would hang the
        // test until the runner's timeout instead of failing it here.
        ADD_FAILURE() << "destroying the adapter waited for the message thread";
        std::fflush(nullptr);
        std::_Exit(1);
    }
    worker.join();
}
