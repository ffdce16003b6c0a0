#pragma once

#include "plugin/CustomAudioProcessor.h"

#include <gtest/gtest.h>

#include <memory>

// A processor as the host gets it, whose usage event goes to a closed port on this machine.
struct ProcessorFixture : ::testing::Test {
    ProcessorFixture()
    {
        setenv("SONIVALE_ANALYTICS_BASE", "http://127.0.0.1:9", 1);
        processor.reset(createCustomAudioProcessor());
    }

    juce::AudioBuffer<float> block(int channels, int frames, float value) const
    {
        juce::AudioBuffer<float> buffer(channels, frames);
        for (int c = 0; c < channels; ++c)
            juce::FloatVectorOperations::fill(buffer.getWritePointer(c), value, frames);
        return buffer;
    }

    juce::ScopedJuceInitialiser_GUI juce;
    std::unique_ptr<CustomAudioProcessor> processor;
    juce::MidiBuffer midi;
};
