#pragma once

// A long, randomised session of the kind a DAW puts a plug-in through, against any
// juce::AudioProcessor (a VST3 loaded through JUCE's hosting, or the processor itself):
//  - an audio thread runs blocks of random sizes (1 to the prepared size, now and then just a
//    few samples) and automates `bypass`, `SPHERE` and `CONTOUR` between them, so changes land at
//    random sample positions; optionally also as MIDI control changes at random offsets inside
//    a block, and blocks longer than the prepared size;
//  - every few seconds of audio it stops, releases and prepares again at another rate and size;
//  - meanwhile the calling (message) thread saves and restores the state.
// Checks: every output sample is finite; no block allocates (when a counter is given); every
// saved state is one of the states the three parameters can make, never a torn one; when audio
// stops, the state is the one set last, by automation or by a restore.
// Call it on the message thread; the processor must not be processing.

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdint>
#include <string>
#include <vector>

struct StressOptions {
    double audioSeconds = 180.0;
    std::uint32_t seed = 14;
    // Blocks longer than the prepared size now and then. Off for VST3 instances: JUCE 7.0.5's VST3
    // wrapper copies the host's block into buffers of the prepared size, so a host that breaks
    // that rule overruns the wrapper before the plug-in sees the block.
    bool oversizeBlocks = false;
    // Also automate through MIDI control changes (CC 3 bypass, CC 1 SPHERE, CC 2 CONTOUR). Only
    // for instances that take MIDI in.
    bool midiControl = false;
    // Switch allocation counting on the calling thread on and off, and read the count. The audio
    // thread counts only while inside processBlock.
    void (*countAllocations)(bool on) = nullptr;
    std::uint64_t (*allocationCount)() = nullptr;
};

struct StressResult {
    std::vector<std::string> failures;  // empty when every check passed
    double audioSeconds = 0.0;
    int segments = 0;
    std::uint64_t blocks = 0, automations = 0, controlChanges = 0, saves = 0, restores = 0, allocations = 0;
    double wallSeconds = 0.0;

    std::string summary() const;
};

StressResult runStress(juce::AudioProcessor& processor, const StressOptions& options);
