#pragma once

// The processor a host loads: the JUCE adapter around the patch, plus this plug-in's bus rule,
// latency report, metering and block statistics for the editor, the track name for log rows,
// and the backend that reports the load and receives the version-check reply.
//
// Fields the audio thread writes and the editor reads are relaxed atomics: neither side waits.
// The editor settings and the track name, which the message thread writes and a save reads on
// whatever thread the host saves from, are behind a lock the audio thread never takes.

#include "platform/rnbo/JuceAudioProcessor.h"
#include "plugin/Backend.h"
#include "plugin/BypassDelay.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

class CustomAudioProcessor : public RNBO::JuceAudioProcessor, public QV::Frontend {
public:
    CustomAudioProcessor(const nlohmann::json& description, const nlohmann::json& presets, const RNBO::BinaryData& data);
    ~CustomAudioProcessor() override;

    const juce::String getName() const override;
    bool isBusesLayoutSupported(const BusesLayout& layouts) const override;
    void prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void processBlock(juce::AudioBuffer<double>& buffer, juce::MidiBuffer& midiMessages) override;
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages) override;
    // While the host bypasses the plug-in: the dry input, delayed by the reported latency.
    void processBlockBypassed(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages) override;
    void processBlockBypassed(juce::AudioBuffer<double>& buffer, juce::MidiBuffer& midiMessages) override;
    void updateTrackProperties(const TrackProperties& properties) override;

    // The patch state with the editor settings "ui_h" and "ui_skin". A save always holds the full
    // patch state; a restore that cannot be read keeps the patch as it was.
    void getStateInformation(juce::MemoryBlock& destData) override;
    void setStateInformation(const void* data, int sizeInBytes) override;

    // The web editor; counts it in editorOpenCount and writes "Registered editor".
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override { return true; }

    void handleVersionCheckReply(const juce::String& reply) override;
    void resetStatistics();

    // The latency in samples reported for a sample rate and a largest block.
    static int latencyFor(double sampleRate, int blockSize);

    std::atomic<float> inputPeak[2]{{-100.0f}, {-100.0f}};
    std::atomic<std::int64_t> lastProcessMillis{0};
    std::atomic<float> blockDurationMs{10.666667f};
    std::atomic<std::int32_t> processedBlockCount{0};
    std::atomic<float> averagePlaybackSpeed{0.0f};
    std::atomic<int> uiSkin{0};
    juce::Rectangle<int> getEditorBounds() const;
    void setEditorBounds(juce::Rectangle<int> bounds);
    void setEditorHeight(int height);
    std::string getTrackName() const;
    juce::String versionCheckReply;
    std::atomic<std::int32_t> minBlockSize{2147483647};
    std::atomic<std::int32_t> maxBlockSize{0};
    std::atomic<std::int32_t> minChannelCount{2147483647};
    std::atomic<std::int32_t> maxChannelCount{0};
    std::atomic<float> outputPeak[2]{{-100.0f}, {-100.0f}};
    std::atomic<std::int32_t> editorOpenCount{0};
    QV::Backend backend;

private:
    mutable std::mutex settingsMutex;
    juce::Rectangle<int> editorBounds;
    std::string trackName;
    BypassDelay bypassDelay;
    // Writes the rows the renderer posted from the audio thread (runs only while logging is on).
    os::PeriodicThread rendererLogWriter;
};

// The processor for the host, built from the packed patch description and preset list.
CustomAudioProcessor* createCustomAudioProcessor();
