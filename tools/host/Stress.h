#pragma once

// A long, randomised session of the kind a DAW puts a plug-in through, against any
// juce::AudioProcessor (a VST3 loaded through JUCE's hosting, or the processor itself).
//
// Random segments (StressOptions::audioSeconds of audio, run as fast as the plug-in goes):
//  - an audio thread runs blocks of random sizes (1 to the prepared size, now and then just a
//    few samples) and automates `bypass`, `SPHERE` and `CONTOUR` between them, so changes land at
//    random sample positions; optionally also as MIDI control changes at random offsets inside
//    a block, and blocks longer than the prepared size;
//  - every few seconds of audio it stops, releases and prepares again at another rate and size;
//  - meanwhile the calling (message) thread saves and restores the state.
//
// Paced segments (StressOptions::pacedSeconds of audio, after the random ones), as an audio
// device drives a plug-in in a real host:
//  - each block is processed when it is due at the segment's rate (the audio thread sleeps
//    until then, outside processBlock);
//  - the plug-in is prepared for 512 or 1024 samples and called with blocks of 64, of 128, or of
//    sizes that vary from 32 up to the prepared size, at 44.1, 48 or 96 kHz;
//  - noise in, bypass off throughout; the message thread saves the state and restores one of the
//    saved states with bypass off every 20 ms;
//  - no output block after start-up (half a second plus the reported latency) may be all zeros:
//    with noise in and bypass off the chain's output is never silent. The silent blocks found are
//    counted by block size.
//
// Stretches with no blocks (StressOptions::stretchOperations; in a third of the random segments and
// in every paced one), as a host that keeps a plug-in prepared while its transport or device stops:
//  - the audio thread runs no block for a while; it calls processBlock only with 0-sample buffers,
//    between the message thread's operations, and every 2 ms while that thread rests;
//  - meanwhile the message thread, through the host, sets the three parameters, restores saved
//    states and chooses programs (setCurrentProgram), thousands of times, mixed, and keeps the
//    values each should leave (what each program sets is learnt once, before the segments; a
//    program that leaves a parameter as it is leaves its value, and choosing the program the
//    plug-in is on changes nothing, as JUCE's VST3 wrapper does);
//  - with no block run, the host's parameters show a restore's values right after it, a state
//    saved right after a program change holds the program's values (JUCE's hosting shows them
//    only once the host sets or restores them: see Stress.cpp), and the state saved every 50
//    operations holds the values set last;
//  - then audio resumes, and a few blocks later the saved state and the host's parameters still
//    hold the last values.
//
// Checks on every segment: every output sample is finite; no block allocates (when a counter is
// given); every saved state is one of the states the three parameters can make, never a torn one
// (and in paced segments one with bypass off); when audio stops, the state is the one set last,
// by automation or by a restore, and the host's parameters show its values. A session that runs
// no block at all fails: it checked nothing.
// Call it on the message thread; the processor must not be processing.

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct StressOptions {
    double audioSeconds = 180.0;
    // Seconds of audio in paced segments after the random ones (real time: they take as long).
    double pacedSeconds = 0.0;
    std::uint32_t seed = 14;
    // Blocks longer than the prepared size now and then (up to three times it). JUCE 7.0.5's own
    // VST3 wrapper copies the host's block into buffers of the prepared size and overruns them;
    // the plug-in's mended copy processes such a block in slices (cmake/JuceMends.cmake).
    bool oversizeBlocks = false;
    // Also automate through MIDI control changes (CC 3 bypass, CC 1 SPHERE, CC 2 CONTOUR). Only
    // for instances that take MIDI in.
    bool midiControl = false;
    // Operations in each stretch with no blocks (0: no stretches).
    int stretchOperations = 3000;
    // Switch allocation counting on the calling thread on and off, and read the count. The audio
    // thread counts only while inside processBlock.
    void (*countAllocations)(bool on) = nullptr;
    std::uint64_t (*allocationCount)() = nullptr;
};

struct StressResult {
    std::vector<std::string> failures;  // empty when every check passed
    double audioSeconds = 0.0, pacedSeconds = 0.0;
    int segments = 0, pacedSegments = 0;
    std::uint64_t blocks = 0, automations = 0, controlChanges = 0, saves = 0, restores = 0, allocations = 0;
    // Paced segments: output blocks checked for silence and found silent, by the block size the
    // segment called with (0: sizes that vary), and how often the audio thread fell so far behind
    // its schedule that it started again from the time it had reached.
    struct Silence {
        std::uint64_t checked = 0, silent = 0;
        std::vector<int> silentSizes;  // the sizes of the first silent blocks, for varying sizes
    };
    std::map<int, Silence> silence;
    std::uint64_t pacingRestarts = 0;
    // Stretches with no blocks, the operations made in them, and the calls with 0 samples.
    int stretches = 0;
    std::uint64_t stretchOperations = 0, zeroSampleCalls = 0;
    double wallSeconds = 0.0;

    std::string summary() const;
};

StressResult runStress(juce::AudioProcessor& processor, const StressOptions& options);
