#pragma once

// The plug-in's editor window: one web view showing the packed page, connected to the plug-in by
// five native functions, four events ("juce::draw", "juce::bypass", "juce::versioncheck",
// "juce::param") and the resource "level.json". Runs on the message thread, except eventsAvailable,
// which the patch calls on the audio thread: it only raises a flag, and the editor's timer posts the
// drain to the message thread when it finds the flag raised.

#include "platform/rnbo/CoreObject.h"
#include "plugin/CustomAudioProcessor.h"
#include "plugin/CustomWebBrowserComponent.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <optional>
#include <string>

class CustomAudioEditor : public juce::AudioProcessorEditor,
                          public juce::AudioProcessorListener,
                          public juce::Timer,
                          public juce::AsyncUpdater,
                          public RNBO::EventHandler {
public:
    static constexpr const char* productPageUrl = "https://store.veltrane.com/get/kpx";

    CustomAudioEditor(CustomAudioProcessor& processor, RNBO::CoreObject& coreObject);
    ~CustomAudioEditor() override;

    void paint(juce::Graphics& g) override;
    void resized() override;
    void timerCallback() override;
    void handleAsyncUpdate() override;
    void eventsAvailable() override { eventsPending.store(true, std::memory_order_release); }
    void handleParameterEvent(const RNBO::ParameterEvent& event) override;
    void audioProcessorParameterChanged(juce::AudioProcessor*, int, float) override {}
    void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails&) override {}

    // The native functions, as the page calls them.
    juce::var applyParamValue(const juce::Array<juce::var>& arguments);
    juce::var applySetting(const juce::Array<juce::var>& arguments);
    juce::var buildPluginStateJson(const juce::Array<juce::var>& arguments);
    juce::var openProductPage();

    // The resource provider: "/level.json" gives the input peaks (and resets them); any other path
    // the packed file of its last segment.
    std::optional<web::Resource> serveResource(const std::string& url);

    void updateEditorSize();

    CustomWebBrowserComponent& getWebView() { return webView; }

private:
    static CustomWebBrowserComponent::Options makeOptions(CustomAudioEditor& editor);

    CustomAudioProcessor& processor;
    RNBO::CoreObject& coreObject;
    RNBO::ParameterEventInterfaceUniquePtr parameterInterface;
    CustomWebBrowserComponent webView;
    std::atomic<bool> eventsPending{false};
    bool processingStalled = false;
    bool stallDetectionEnabled = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(CustomAudioEditor)
};
