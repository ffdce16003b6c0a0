#pragma once

// What the host hears while it bypasses the plug-in: the dry input, delayed by the latency the
// plug-in reports, so that the host's latency compensation keeps bypassed audio in time.

#include <juce_audio_basics/juce_audio_basics.h>

#include <vector>

class BypassDelay {
public:
    // Allocates; call while preparing.
    void prepare(int channels, int latencySamples)
    {
        length = std::max(0, latencySamples);
        ring.assign(static_cast<std::size_t>(std::max(0, channels)), std::vector<double>(static_cast<std::size_t>(length), 0.0));
        position = 0;
    }

    // Delays the channels it was prepared for in place; clears any further channel.
    template <typename Sample>
    void process(juce::AudioBuffer<Sample>& buffer) noexcept
    {
        const int frames = buffer.getNumSamples();
        const int channels = std::min(buffer.getNumChannels(), static_cast<int>(ring.size()));
        for (int c = channels; c < buffer.getNumChannels(); ++c)
            buffer.clear(c, 0, frames);
        if (length == 0)
            return;
        int end = position;
        for (int c = 0; c < channels; ++c) {
            auto& line = ring[static_cast<std::size_t>(c)];
            Sample* samples = buffer.getWritePointer(c);
            int at = position;
            for (int i = 0; i < frames; ++i) {
                const double delayed = line[static_cast<std::size_t>(at)];
                line[static_cast<std::size_t>(at)] = static_cast<double>(samples[i]);
                samples[i] = static_cast<Sample>(delayed);
                if (++at == length)
                    at = 0;
            }
            end = at;
        }
        position = end;
    }

private:
    std::vector<std::vector<double>> ring;
    int length = 0;
    int position = 0;
};
