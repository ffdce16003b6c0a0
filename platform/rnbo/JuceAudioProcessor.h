#pragma once

// The JUCE adapter: a juce::AudioProcessor around a core object. It builds its buses from the
// patch description, one host parameter per visible patch parameter (a choice parameter for
// stepped modes), its programs from the preset list, runs host blocks through the patch in 64-bit
// work buffers, and keeps host parameters and patch parameters in step without echo.

#include "platform/rnbo/CoreObject.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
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

    float getValue() const override { return value.load(std::memory_order_relaxed); }
    void setValue(float newValue) override;
    float getDefaultValue() const override { return defaultValue; }
    juce::String getText(float normalised, int maximumLength) const override;
    float getValueForText(const juce::String& text) const override;
    juce::String getLabel() const override { return unit; }
    bool isAutomatable() const override { return true; }

    // Sets the value from the patch side: the host hears of it, the patch does not again.
    void setValueFromPatch(float newValue);
    // The core's ticket for the host's last change of this parameter.
    std::uint64_t getHostChangeTicket() const noexcept { return hostChangeTicket.load(std::memory_order_acquire); }

    // Set when a report of the patch's value was held back for a host change still on its way.
    std::atomic<bool> reportHeldBack{false};

protected:
    JuceAudioProcessor& owner;
    const ParameterIndex patchIndex;
    const float defaultValue;
    const juce::String unit;
    std::atomic<float> value;
    std::atomic<std::uint64_t> hostChangeTicket{0};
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

// Stops a timer so that, once this returns, its callback is not running either. A plug-in's timers
// may run on a message thread of the plug-in's own (JUCE's VST3 wrapper on Linux, until the host
// lends it a run loop) while the host calls from its thread; under the message manager's lock no
// callback is in progress.
void stopTimerAndWait(juce::Timer& timer);

class JuceAudioProcessor : public juce::AudioProcessor, public EventHandler {
public:
    JuceAudioProcessor(const nlohmann::json& patcherDescription, const nlohmann::json& presets, const BinaryData& data,
                       PatcherFactoryFunction createPatcher);
    ~JuceAudioProcessor() override;

    CoreObject& getRnboObject() noexcept { return core; }

    const juce::String getName() const override;
    void prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override {}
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

    // Delivers the patch's pending parameter reports to the host parameters now, on this thread.
    void drainEvents();

    // EventHandler: reports from the patch arrive here.
    void eventsAvailable() override { eventsPending.store(true, std::memory_order_release); }
    void handleParameterEvent(const ParameterEvent& event) override;

    // Called by a host parameter whose value the host changed; returns the core's ticket for it.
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

    MidiEventList midiInput;
    MidiEventList midiOutput;

private:
    struct Program {
        juce::String name;
        UniquePresetPtr state;
    };

    // A member rather than a base: a timer started in this constructor may fire on another thread
    // while a derived class's constructor still runs, and must not see the object's type change.
    struct EventTimer final : juce::Timer {
        explicit EventTimer(JuceAudioProcessor& p) : owner(p) {}
        void timerCallback() override { owner.timerCallback(); }
        JuceAudioProcessor& owner;
    };

    void timerCallback();
    // Hands the host the patch's value of each parameter whose report was held back, once the host
    // change it waited for has reached the patch.
    void reportHeldBackValues();
    void createHostParameters(const nlohmann::json& patcherDescription);
    void applyProgram(int index);

    CoreObject core;
    ParameterEventInterfaceUniquePtr parameterLink;
    std::vector<HostParameter*> parametersByPatchIndex;
    std::vector<Program> programs;
    std::atomic<int> currentProgram{0};
    std::atomic<int> pendingProgram{-1};
    std::atomic<bool> eventsPending{false};
    std::atomic<bool> reportsHeldBack{false};
    // Reports reach the host parameters one thread at a time (the host's thread in a restore, the
    // timer's otherwise).
    std::mutex reportMutex;
    juce::String patchName;

    // 64-bit work buffers, sized when preparing.
    juce::AudioBuffer<double> workInputs;
    juce::AudioBuffer<double> workOutputs;
    MillisecondTime blockStartTime = 0.0;
    EventTimer eventTimer{*this};
};

}  // namespace RNBO
