#pragma once

// A plug-in loaded from a VST3 bundle through JUCE's VST3 hosting, with what a host asks of it.
// Create it on the message thread (a juce::ScopedJuceInitialiser_GUI must exist).

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

class HostSession {
public:
    struct Parameter {
        juce::String name;
        int numSteps = 0;
        float defaultValue = 0.0f;
        juce::StringArray stepTexts;  // the text of each step, for parameters of a few steps
    };

    // Loads the first plug-in in the bundle; throws std::runtime_error with JUCE's message if it
    // cannot be loaded.
    HostSession(const juce::File& bundle, double sampleRate, int blockSize);
    ~HostSession();

    const juce::PluginDescription& getDescription() const noexcept { return description; }
    juce::AudioPluginInstance& getInstance() noexcept { return *instance; }
    // Another instance of the same plug-in from the same module, as a DAW loads it on a second
    // track; throws std::runtime_error with JUCE's message if it cannot be created. Destroy it
    // before this session.
    std::unique_ptr<juce::AudioPluginInstance> createAnotherInstance(double sampleRate, int blockSize);

    // Whether the plug-in accepts main buses of these channel counts (0 disables the bus).
    bool acceptsLayout(int inputChannels, int outputChannels);
    // The latency the plug-in reports after being prepared with this rate and block size.
    int latencyAfterPreparing(double sampleRate, int blockSize);

    juce::Array<Parameter> getParameters() const;
    juce::StringArray getProgramNames();

    // Runs a whole signal through the plug-in in blocks of the given size (the last one shorter)
    // and returns the output, as many channels as the plug-in's main output.
    juce::AudioBuffer<float> render(const juce::AudioBuffer<float>& input, double sampleRate, int blockSize);

    // Lets the plug-in's pending messages to its host arrive.
    void settle();

private:
    juce::AudioPluginFormatManager formats;
    juce::PluginDescription description;
    std::unique_ptr<juce::AudioPluginInstance> instance;
};
