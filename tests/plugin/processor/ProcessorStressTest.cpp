// The processor in-process through a long randomised session (tools/host/Stress.h), with what a
// VST3 host cannot send this plug-in: MIDI control changes at random offsets inside a block and
// blocks longer than the prepared size.

#include "plugin/CustomAudioProcessor.h"
#include "tests/support/AllocationCounter.h"
#include "tools/host/Stress.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>

namespace {

thread_local std::optional<test_support::CountAllocations> counting;

void countAllocations(bool on)
{
    if (on)
        counting.emplace();
    else
        counting.reset();
}

std::uint64_t allocationCount() { return static_cast<std::uint64_t>(test_support::allocationCount()); }

}  // namespace

TEST(ProcessorStress, StaysFiniteAllocatesNothingAndKeepsTheStateSetLast)
{
    setenv("SONIVALE_ANALYTICS_BASE", "http://127.0.0.1:9", 1);
    juce::ScopedJuceInitialiser_GUI juce;
    test_support::CountingPlatformScope countingPlatform;
    std::unique_ptr<CustomAudioProcessor> processor(createCustomAudioProcessor());

    StressOptions options;
    options.audioSeconds = SV_STRESS_AUDIO_SECONDS;
    options.seed = 14;
    options.oversizeBlocks = true;
    options.midiControl = true;
    options.countAllocations = countAllocations;
    options.allocationCount = allocationCount;
    const auto result = runStress(*processor, options);
    std::cout << result.summary() << "\n";
    for (const auto& failure : result.failures)
        ADD_FAILURE() << "seed " << options.seed << ": " << failure;
    EXPECT_GT(result.controlChanges, 0u);
    EXPECT_GT(result.restores, 0u);
}
