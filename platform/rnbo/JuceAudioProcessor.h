#pragma once

// The JUCE adapter: a juce::AudioProcessor around a core object. It builds its buses from the
// patch description, one host parameter per visible patch parameter (a choice parameter for
// stepped modes), its programs from the preset list, runs host blocks through the patch in 64-bit
// work buffers, and keeps host parameters and patch parameters in step without echo.
//
// Threads: changes travel as CoreObject.h draws it. The adapter's own part:
//  - a host parameter shows what the host set (setValue, any thread): the change is marked as on
//    its way, handed to the core as an untimed change, then shown. When another thread set the
//    same parameter meanwhile, it shows what the core keeps, the newer of the two. The adapter
//    makes only untimed changes and hands over only whole states, so what a host parameter shows
//    right after a set, or after a restore or a program outside a block, is what the host set, or
//    a newer change another thread made meanwhile;
//  - a restore (any host thread) or a program change (any thread) is handed to the core whole,
//    never dropped; called outside a block, the host parameters, and the current program, show its
//    values before the call returns. Inside a block (processBlock running on the calling thread,
//    which the adapter knows, not guesses), the parameters follow from the reporting thread: the
//    audio thread takes no listener lock;
//  - the patch's own changes (MIDI control changes) reach the host parameters from the adapter's
//    reporting thread every 20 ms, or from a thread that calls drainEvents, never from the audio
//    thread. Either drains the patch's reports and shows each host parameter the core's value,
//    unless the host has changed it since that value was read or a host change to it is on its
//    way. So it never hands the host one of the host's own changes as the plug-in's: JUCE's VST3
//    wrapper would send that back to the plug-in as an edit, after newer ones. The reporting
//    thread also frees the states blocks have applied.

#include "platform/os/PeriodicThread.h"
#include "platform/rnbo/CoreObject.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace RNBO {

// Data the adapter may load data buffers from; this patch has none.
class BinaryData {
public:
    virtual ~BinaryData() = default;
    virtual std::size_t getNumEntries() const = 0;
};

class BinaryDataImpl final : public BinaryData {
public:
    std::size_t getNumEntries() const override { return 0; }
};

using PatcherFactoryFunction = std::function<UniquePatcherInterfacePtr()>;

class JuceAudioProcessor;

// A host parameter bound to one patch parameter. Values cross in normalised form.
class HostParameter : public juce::AudioProcessorParameterWithID {
public:
    HostParameter(JuceAudioProcessor& owner, ParameterIndex patchIndex, const ParameterInfo& info, const juce::String& id,
                  const juce::String& name, float defaultValue);

    ParameterIndex getPatchIndex() const noexcept { return patchIndex; }

    float getValue() const override { return valueOf(shown.load(std::memory_order_acquire)); }
    void setValue(float newValue) override;
    float getDefaultValue() const override { return defaultValue; }
    juce::String getText(float normalised, int maximumLength) const override;
    float getValueForText(const juce::String& text) const override;
    juce::String getLabel() const override { return unit; }
    bool isAutomatable() const override { return true; }

    // What the parameter shows, with the number of host changes made to it and how many of them are
    // still on their way to the core: a word to hand back to showPatchValue, read before the patch's
    // value is.
    std::uint64_t getShownWord() const noexcept { return shown.load(std::memory_order_acquire); }
    static float valueOf(std::uint64_t shownWord) noexcept;
    // Whether a host change (a set, a restore, a program) is being handed to the core right now.
    static bool isChanging(std::uint64_t shownWord) noexcept { return (shownWord >> changingShift) != 0; }

    // Shows a value from the patch side, if the parameter still shows `seen` and no host change is
    // on its way (the host has not changed it since, even to the same value): the host's listeners
    // hear of it, the patch does not again.
    bool showPatchValue(std::uint64_t seen, float newValue);

    // Around a change the host makes through the core (a set, a restore, a program): while it is
    // on its way the patch side shows nothing of this parameter, so that what it would show is
    // never the host's own change, reported back to the host after a newer one. end shows what
    // `valueToShow` gives, asked again should another change end meanwhile (so that the change that
    // ends last shows what the core holds last), and tells the listeners when `notify` and the
    // value changed.
    void beginHostChange() noexcept;
    template <typename ValueToShow>
    void endHostChange(ValueToShow&& valueToShow, bool notify);

protected:
    JuceAudioProcessor& owner;
    const ParameterIndex patchIndex;
    const float defaultValue;
    const juce::String unit;

private:
    // Bits of `shown`: the value's bits, above them how many host changes were made (it wraps), and
    // at the top how many of them are still on their way.
    static constexpr int changesShift = 32;
    static constexpr int changingShift = 56;
    static constexpr std::uint64_t changesMask = (std::uint64_t{1} << (changingShift - changesShift)) - 1;
    static std::uint64_t withValue(std::uint64_t word, float value) noexcept;
    // Returns the word it replaced.
    template <typename Change>
    std::uint64_t update(Change&& change) noexcept;
    std::atomic<std::uint64_t> shown;
};

class FloatParameter final : public HostParameter {
public:
    using HostParameter::HostParameter;
};

// A stepped parameter shown as a choice of its enumeration texts.
class EnumParameter final : public HostParameter {
public:
    EnumParameter(JuceAudioProcessor& owner, ParameterIndex patchIndex, const ParameterInfo& info, const juce::String& id,
                  const juce::String& name, float defaultValue);

    int getNumSteps() const override { return choices.size(); }
    bool isDiscrete() const override { return true; }
    juce::StringArray getAllValueStrings() const override { return choices; }
    juce::String getText(float normalised, int maximumLength) const override;
    float getValueForText(const juce::String& text) const override;

private:
    juce::StringArray choices;
};

class JuceAudioProcessor : public juce::AudioProcessor {
public:
    JuceAudioProcessor(const nlohmann::json& patcherDescription, const nlohmann::json& presets, const BinaryData& data,
                       PatcherFactoryFunction createPatcher);
    ~JuceAudioProcessor() override;

    CoreObject& getRnboObject() noexcept { return core; }

    const juce::String getName() const override;
    void prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages) override;
    void processBlock(juce::AudioBuffer<double>& buffer, juce::MidiBuffer& midiMessages) override;
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return core.getNumMidiInputPorts() > 0; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }

    int getNumPrograms() override { return static_cast<int>(programs.size()); }
    int getCurrentProgram() override { return currentProgram.load(std::memory_order_relaxed); }
    void setCurrentProgram(int index) override;
    const juce::String getProgramName(int index) override;
    void changeProgramName(int, const juce::String&) override {}

    void getStateInformation(juce::MemoryBlock& destData) override;
    void setStateInformation(const void* data, int sizeInBytes) override;

    // Drains the patch's reports and shows the host parameters the core's values, now, on this
    // thread (any host thread).
    void drainEvents();

    // Called by a host parameter whose value the host changed; returns the change's ticket.
    std::uint64_t parameterChangedByHost(ParameterIndex patchIndex, float normalised);

    // Buses named "Input" and "Output" with as many channels as the description's signal inlets
    // and outlets (those with an index and a tag).
    static BusesProperties busesFromDescription(const nlohmann::json& patcherDescription);

protected:
    // The steps of a block, for processors that add their own work around them.
    void preProcess(juce::MidiBuffer& midiMessages);
    void postProcess(juce::MidiBuffer& midiMessages);
    template <typename Sample>
    void processThroughPatch(juce::AudioBuffer<Sample>& buffer);
    // Hands a restored state to the core; the host parameters and the current program show it on
    // return.
    void restoreState(UniquePresetPtr state);
    // Whether the calling thread is inside processBlock.
    bool isInsideBlock() const noexcept { return blockThread.load(std::memory_order_acquire) == std::this_thread::get_id(); }

    // Marks the calling thread as inside processBlock for the scope's lifetime.
    class BlockScope {
    public:
        explicit BlockScope(JuceAudioProcessor& processor) noexcept : owner(processor)
        {
            owner.blockThread.store(std::this_thread::get_id(), std::memory_order_release);
        }
        ~BlockScope() { owner.blockThread.store(std::thread::id{}, std::memory_order_release); }
        BlockScope(const BlockScope&) = delete;
        BlockScope& operator=(const BlockScope&) = delete;

    private:
        JuceAudioProcessor& owner;
    };

    MidiEventList midiInput;
    MidiEventList midiOutput;

private:
    struct Program {
        juce::String name;
        UniquePresetPtr state;
        std::vector<std::optional<ParameterValue>> values;  // what it sets
    };

    // Hears the patch's reports. A member rather than a base: the reporting thread calls it while
    // a derived class's destructor may already be running, and must not see the object's type
    // change under it. eventsAvailable comes on the audio thread and only raises a flag.
    struct ReportListener final : EventHandler {
        std::atomic<bool> eventsPending{false};
        void eventsAvailable() override { eventsPending.store(true, std::memory_order_release); }
        void handleParameterEvent(const ParameterEvent&) override {}
    };

    void reportToHost();
    // Shows each host parameter the core's value (the last one set, restored or reported), unless
    // a host change to it is on its way.
    void showCoreValues();
    // Around a restore or a program change outside a block (see HostParameter::beginHostChange).
    void beginHostChanges() noexcept;
    void endHostChanges();
    // The program whose values the parameters have now, or -1.
    int programMatchingValues() const;
    void createHostParameters(const nlohmann::json& patcherDescription);

    ReportListener reports;
    CoreObject core;
    ParameterEventInterfaceUniquePtr parameterLink;
    std::vector<HostParameter*> parametersByPatchIndex;
    std::vector<Program> programs;
    std::atomic<int> currentProgram{0};
    // Set while changes were on their way at the last showCoreValues: look again.
    std::atomic<bool> showAgain{false};
    // The thread inside processBlock now, if any.
    std::atomic<std::thread::id> blockThread{};
    juce::String patchName;

    // 64-bit work buffers, sized when preparing.
    juce::AudioBuffer<double> workInputs;
    juce::AudioBuffer<double> workOutputs;
    MillisecondTime blockStartTime = 0.0;
    // Last member: it is stopped first.
    os::PeriodicThread reporter;
};

}  // namespace RNBO
