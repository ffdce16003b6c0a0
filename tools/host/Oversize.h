#pragma once

// Blocks larger than the plug-in was prepared for, as a host sends them that promised a smaller
// largest block in setupProcessing.
//
// For each case (a rate and a prepared size P), a freshly loaded instance prepared for P runs a
// stereo noise signal, bypass off, through one fixed sequence of blocks: 2, 8 and 16 times P and
// one of 3 P + 37, between blocks of 0 and 1 samples and of sizes up to P. A second fresh instance
// runs the same signal with every block larger than P replaced by its consecutive slices of at
// most P (the blocks of 0 and 1 samples kept). Both outputs must be finite and the same bit for
// bit, and not silent after start-up (half a second plus the reported latency). The first run
// must not allocate inside processBlock (when a counter is given). In 32-bit samples, and in
// 64-bit ones too when the plug-in takes them.
// Call it on the message thread (a juce::ScopedJuceInitialiser_GUI must exist).

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

struct OversizeOptions {
    // Switch allocation counting on the calling thread on and off, and read the count.
    void (*countAllocations)(bool on) = nullptr;
    std::uint64_t (*allocationCount)() = nullptr;
};

// Runs every case on instances loaded from the bundle, writes a line for each to `out`, and
// returns the failures (empty when every check passed).
std::vector<std::string> runOversize(const juce::File& bundle, const OversizeOptions& options, std::ostream& out);
