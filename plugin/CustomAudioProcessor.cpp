/*
 * Implements the processor around the patch: construction installs the renderer services, starts
 * periodic log flushing when logging is on, sets up the backend and sends one "load" usage event.
 * prepareToPlay derives the reported latency and sizes the bypass delay to match it. The 32-bit
 * processBlock runs the patch and, while an editor is open, keeps input and output peaks and block
 * statistics in atomics that the editor reads and resets. The track name and editor bounds are
 * shared between host and message threads under settingsMutex, and the saved state packs the patch
 * preset as JSON text with the editor height and skin.
 */
#include "plugin/CustomAudioProcessor.h"

#include "patch/frame/Routines.h"
#include "patch/top/rnbomatic.h"
#include "platform/os/WallClock.h"
#include "plugin/CustomAudioEditor.h"
#include "plugin/Log.h"
#include "plugin/PackedResources.h"
#include "plugin/PatcherData.h"
#include "plugin/PluginIdentity.h"
#include "plugin/SavedState.h"
#include "renderer/RendererServices.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// The analytics data stream of the usage events.
constexpr const char* measurementId = "G-7WQ2HMX4RB";
constexpr const char* apiSecret = "Qm5zOj8uLgUq6EmWy9dTkJ";

// The service addresses are a setting of the environment, so that a test host can send the
// plug-in's requests to a server of its own instead of the real services.
QV::BackendSettings backendSettings()
{
    // Each variable overrides its default only when set and non-empty.
    QV::BackendSettings settings;
    const auto analytics = juce::SystemStats::getEnvironmentVariable("SONIVALE_ANALYTICS_BASE", {});
    if (analytics.isNotEmpty())
        settings.analyticsBase = analytics;
    const auto service = juce::SystemStats::getEnvironmentVariable("SONIVALE_SERVICE_BASE", {});
    if (service.isNotEmpty())
        settings.serviceBase = service;
    return settings;
}

float channelPeak(const juce::AudioBuffer<float>& buffer, int channel, int frames)
{
    // A cleared buffer holds only silence, so its peak is 0 without scanning.
    if (buffer.hasBeenCleared())
        return 0.0f;
    // The peak is the larger magnitude of the extremes: min -0.8 and max 0.5 give 0.8.
    const auto range = juce::FloatVectorOperations::findMinAndMax(buffer.getReadPointer(channel), frames);
    return std::max(std::abs(range.getStart()), std::abs(range.getEnd()));
}

// Raises a peak field; only the audio thread raises, the editor resets.
void raise(std::atomic<float>& field, float value)
{
    if (value > field.load(std::memory_order_relaxed))
        field.store(value, std::memory_order_relaxed);
}

// Lowers a minimum; resetStatistics starts minima at 2147483647 so the first block always lowers
// them.
void lower(std::atomic<std::int32_t>& field, std::int32_t value)
{
    if (value < field.load(std::memory_order_relaxed))
        field.store(value, std::memory_order_relaxed);
}

void raise(std::atomic<std::int32_t>& field, std::int32_t value)
{
    if (value > field.load(std::memory_order_relaxed))
        field.store(value, std::memory_order_relaxed);
}

}  // namespace

CustomAudioProcessor::CustomAudioProcessor(const nlohmann::json& description, const nlohmann::json& presets, const RNBO::BinaryData& data)
    : RNBO::JuceAudioProcessor(description, presets, data, [] { return std::make_unique<RNBO::rnbomatic>(); }), backend(this, backendSettings())
{
    installRendererServices();
    // Renderer log rows are flushed every 500 ms, and only when logging is on.
    if (isLoggingEnabled())
        rendererLogWriter.start(std::chrono::milliseconds(500), [] { RNBO::flushRendererLog(); });

    // sendStat adds the product, host and system properties and posts on a worker thread, so the
    // constructor does not wait for the network.
    juce::ReferenceCountedObjectPtr<juce::DynamicObject> params(new juce::DynamicObject());
    params->setProperty("qv_type", "load");
    backend.sendStat(measurementId, apiSecret, params);
}

CustomAudioProcessor::~CustomAudioProcessor() { rendererLogWriter.stop(); }

const juce::String CustomAudioProcessor::getName() const { return PluginIdentity::name; }

bool CustomAudioProcessor::isBusesLayoutSupported(const BusesLayout& layouts) const
{
    // A layout without buses counts as zero channels; only mono or stereo input with stereo output
    // is accepted.
    const int inputs = layouts.inputBuses.isEmpty() ? 0 : layouts.getMainInputChannels();
    const int outputs = layouts.outputBuses.isEmpty() ? 0 : layouts.getMainOutputChannels();
    return (inputs == 1 || inputs == 2) && outputs == 2;
}

int CustomAudioProcessor::latencyFor(double sampleRate, int blockSize)
{
    // At 48000 Hz with blocks of 512: 256 + 45.11 + 130.55 = 431.67, rounded to 432, plus 11
    // reports 443; at 96000 Hz the same block size gives 477 + 11 - 1 = 487.
    const double v = 0.5 * blockSize + 0.0009398242055442867 * sampleRate + 130.553752535497;
    const std::int64_t rounded = RNBO::truncateToInt64(RNBO::roundToNearest(v));
    // A negative or implausibly large result reports no latency at all.
    if (rounded < 0 || rounded > 1'000'000'000)
        return 0;
    int latency = static_cast<int>(rounded) + 11;
    // One sample less at 96 kHz, as the plug-in has always reported: hosts compensate saved
    // projects with the latency they were told, so the curve fit keeps this kink.
    if (static_cast<std::int64_t>(sampleRate) == 96000)
        latency -= 1;
    return latency;
}

void CustomAudioProcessor::prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock)
{
    RNBO::JuceAudioProcessor::prepareToPlay(sampleRate, maximumExpectedSamplesPerBlock);
    const int latency = latencyFor(sampleRate, maximumExpectedSamplesPerBlock);
    setLatencySamples(latency);
    // The bypass path is delayed by the same latency so that bypassed audio stays aligned with
    // processed audio.
    bypassDelay.prepare(std::max(getTotalNumInputChannels(), getTotalNumOutputChannels()), latency);
    // 512 samples at 48000 Hz give about 10.67 ms per block.
    blockDurationMs.store(static_cast<float>(maximumExpectedSamplesPerBlock) * 1000.0f / static_cast<float>(sampleRate), std::memory_order_relaxed);
    lastProcessMillis.store(0, std::memory_order_relaxed);
    processedBlockCount.store(0, std::memory_order_relaxed);
    averagePlaybackSpeed.store(0.0f, std::memory_order_relaxed);

    if (isLoggingEnabled()) {
        char row[128];
        // snprintf truncates to the 128-byte row, for example "Prepared for Fs = 48.000000 kHz, N
        // = 512".
        std::snprintf(row, sizeof(row), "Prepared for Fs = %f kHz, N = %d", sampleRate / 1000.0, maximumExpectedSamplesPerBlock);
        writeLogLine(row, LogLevel::processor, getTrackName());
        resetStatistics();
    }
}

// Declared so that the 32-bit override does not hide it; the 64-bit path leaves the editor's
// counters alone.
void CustomAudioProcessor::processBlock(juce::AudioBuffer<double>& buffer, juce::MidiBuffer& midiMessages)
{
    RNBO::JuceAudioProcessor::processBlock(buffer, midiMessages);
}

void CustomAudioProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages)
{
    const int frames = buffer.getNumSamples();
    const int channels = buffer.getNumChannels();
    const int metered = std::min(channels, 2);
    // Read once, so a block is metered entirely or not at all even if the editor opens midway.
    const bool editorOpen = editorOpenCount.load(std::memory_order_relaxed) > 0;

    // Input peaks are taken before the patch overwrites the buffer in place.
    if (editorOpen)
        for (int c = 0; c < metered; ++c)
            raise(inputPeak[c], channelPeak(buffer, c, frames));

    // Taken before the patch runs and stored after it: the editor's stall test measures from the
    // start of the last block that completed.
    const std::int64_t now = os::wallClockMillis();
    RNBO::JuceAudioProcessor::processBlock(buffer, midiMessages);
    lastProcessMillis.store(now, std::memory_order_relaxed);
    processedBlockCount.fetch_add(1, std::memory_order_relaxed);

    if (editorOpen && isLoggingEnabled()) {
        lower(minBlockSize, frames);
        raise(maxBlockSize, frames);
        lower(minChannelCount, channels);
        raise(maxChannelCount, channels);
        for (int c = 0; c < metered; ++c)
            raise(outputPeak[c], channelPeak(buffer, c, frames));
    }
}

void CustomAudioProcessor::processBlockBypassed(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    // Stamping the time lets the editor's stall test see blocks still arriving while the host
    // bypasses the plug-in.
    bypassDelay.process(buffer);
    lastProcessMillis.store(os::wallClockMillis(), std::memory_order_relaxed);
}

void CustomAudioProcessor::processBlockBypassed(juce::AudioBuffer<double>& buffer, juce::MidiBuffer&)
{
    bypassDelay.process(buffer);
}

void CustomAudioProcessor::updateTrackProperties(const TrackProperties& properties)
{
    // The host writes the track name on its own thread while the editor reads it on the message
    // thread, hence the lock.
    const std::lock_guard<std::mutex> lock(settingsMutex);
    trackName = properties.name.toStdString();
}

std::string CustomAudioProcessor::getTrackName() const
{
    const std::lock_guard<std::mutex> lock(settingsMutex);
    return trackName;
}

juce::Rectangle<int> CustomAudioProcessor::getEditorBounds() const
{
    const std::lock_guard<std::mutex> lock(settingsMutex);
    return editorBounds;
}

void CustomAudioProcessor::setEditorBounds(juce::Rectangle<int> bounds)
{
    const std::lock_guard<std::mutex> lock(settingsMutex);
    editorBounds = bounds;
}

void CustomAudioProcessor::setEditorHeight(int height)
{
    const std::lock_guard<std::mutex> lock(settingsMutex);
    // Only the height changes; the width stays as stored.
    editorBounds.setHeight(height);
}

void CustomAudioProcessor::getStateInformation(juce::MemoryBlock& destData)
{
    SavedState::Contents contents;
    contents.patchText = RNBO::presetToJsonText(*getRnboObject().getPreset());
    contents.uiHeight = getEditorBounds().getHeight();
    contents.uiSkin = uiSkin.load();
    destData = SavedState::write(contents);
}

void CustomAudioProcessor::setStateInformation(const void* data, int sizeInBytes)
{
    const SavedState::Contents contents = SavedState::read(data, sizeInBytes);
    // The editor height and skin are restored before the patch state.
    setEditorHeight(contents.uiHeight);
    uiSkin.store(contents.uiSkin);
    restoreState(RNBO::presetFromJsonText(contents.patchText));
}

juce::AudioProcessorEditor* CustomAudioProcessor::createEditor()
{
    // Counted before the editor is built; the editor's destructor decrements it.
    ++editorOpenCount;
    writeLogLine("Registered editor", LogLevel::ui, getTrackName());
    return new CustomAudioEditor(*this, getRnboObject());
}

// Stored for the editor's timer, which forwards it to the page and clears it.
void CustomAudioProcessor::handleVersionCheckReply(const juce::String& reply) { versionCheckReply = reply; }

void CustomAudioProcessor::resetStatistics()
{
    // Sentinels: minima start at the largest int32 and maxima at 0, so the first recorded block
    // sets both; output peaks start at -100, below any real peak.
    minBlockSize.store(2147483647, std::memory_order_relaxed);
    maxBlockSize.store(0, std::memory_order_relaxed);
    minChannelCount.store(2147483647, std::memory_order_relaxed);
    maxChannelCount.store(0, std::memory_order_relaxed);
    outputPeak[0].store(-100.0f, std::memory_order_relaxed);
    outputPeak[1].store(-100.0f, std::memory_order_relaxed);
}

CustomAudioProcessor* createCustomAudioProcessor()
{
    // description, presets and data are locals, used by the constructor during the call.
    const nlohmann::json description = patcherDescription();
    const nlohmann::json presets = patcherPresets();
    const RNBO::BinaryDataImpl data;
    return new CustomAudioProcessor(description, presets, data);
}
