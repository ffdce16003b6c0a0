#pragma once

// A flood of parameter changes from the message thread while an audio device runs the plug-in,
// against any juce::AudioProcessor (a VST3 loaded through JUCE's hosting, or the processor itself).
//
// Blocks of 64 samples at 48 kHz into a plug-in prepared for 512, noise in, each processed when it
// is due (the audio thread sleeps until then, outside processBlock), as in the stress session's
// paced segments. After half a second of start-up, rounds of one second each alternate: a
// baseline, with nothing else happening, then a flood, in which the message thread sets `SPHERE`,
// `CONTOUR` and `bypass` through the host's parameters as fast as it can, the values cycling
// through every combination. A few blocks after each flood stops, the values set last must be
// the ones in force: the host's parameters show them and the state saved holds them.
//
// Each processBlock call is timed; a call longer than the block's own duration (64 / 48000 s) is
// late, an overrun for a device. The flooded rounds may not make a larger share of blocks late
// than the baseline rounds by more than the machine's own noise (see Flood.cpp). No block may
// allocate (when a counter is given) or give a non-finite sample.
// Call it on the message thread; the processor must not be processing.

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct FloodOptions {
    // Seconds of baseline, and as many of flood, in rounds of a second each.
    double seconds = 5.0;
    // Judge only the values (and allocations), not the timing: for builds whose timing says
    // nothing (sanitizers).
    bool valuesOnly = false;
    // Switch allocation counting on the calling thread on and off, and read the count.
    void (*countAllocations)(bool on) = nullptr;
    std::uint64_t (*allocationCount)() = nullptr;
};

struct FloodResult {
    std::vector<std::string> failures;  // empty when every check passed
    struct Phase {
        std::uint64_t blocks = 0, late = 0;
        double totalMicroseconds = 0.0;
        std::array<double, 5> worstMicroseconds{};  // the longest processBlock calls, longest first
        double lateShare() const noexcept { return blocks > 0 ? static_cast<double>(late) / static_cast<double>(blocks) : 0.0; }
    };
    Phase baseline, flooded;
    int rounds = 0;
    bool timingJudged = false;
    std::uint64_t sets = 0, allocations = 0, pacingRestarts = 0;
    double wallSeconds = 0.0;

    std::string summary() const;
};

FloodResult runFlood(juce::AudioProcessor& processor, const FloodOptions& options);
