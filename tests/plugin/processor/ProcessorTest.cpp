/*
 * Drives the processor as a host would, through prepareToPlay, processBlock and the bus-layout
 * query, with logging off in this binary. It then reads the processor's atomic fields and reported
 * values to check several things: latency per sample rate and block size, accepted layouts, and
 * input meters that move only with an editor open. It also checks the block counter and time stamp
 * with their reset, name and track name, the version reply, finite output at rates with and
 * without tables, and the exact delay of the host-bypass path.
 */
#include "tests/plugin/processor/ProcessorFixture.h"

#include "plugin/Log.h"

TEST_F(ProcessorFixture, LatencyFollowsRateAndBlockSize)
{
    struct Case {
        double rate;
        int block, latency;
    };
    // Latency depends on both rate and block size: at 44100 Hz it is 439 samples for 512-frame
    // blocks but 215 for 64-frame blocks.
    const Case cases[] = {{44100, 512, 439}, {48000, 512, 443}, {88200, 512, 480}, {96000, 512, 487}, {192000, 512, 578}, {44100, 64, 215}};
    for (const auto& c : cases) {
        processor->prepareToPlay(c.rate, c.block);
        EXPECT_EQ(processor->getLatencySamples(), c.latency) << c.rate << " " << c.block;
    }
    // 512 / 48000 s = 10.666667 ms, compared exactly as a float.
    processor->prepareToPlay(48000, 512);
    EXPECT_EQ(processor->blockDurationMs.load(), 10.666667f);
}

TEST_F(ProcessorFixture, AcceptsOneOrTwoInputsAndTwoOutputs)
{
    using Set = juce::AudioChannelSet;
    struct Case {
        Set in, out;
        bool accepted;
    };
    const Case cases[] = {
        {Set::mono(), Set::stereo(), true}, {Set::stereo(), Set::stereo(), true}, {Set::stereo(), Set::mono(), false},
        {Set::disabled(), Set::stereo(), false}, {Set::canonicalChannelSet(3), Set::stereo(), false},
        {Set::stereo(), Set::canonicalChannelSet(3), false},
    };
    // Each layout has one input bus and one output bus; only a mono or stereo input with a stereo
    // output is accepted.
    for (const auto& c : cases) {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add(c.in);
        layout.outputBuses.add(c.out);
        EXPECT_EQ(processor->isBusesLayoutSupported(layout), c.accepted) << c.in.getDescription() << " / " << c.out.getDescription();
    }
    // A layout with no input bus at all is refused as well.
    juce::AudioProcessor::BusesLayout noInput;
    noInput.outputBuses.add(Set::stereo());
    EXPECT_FALSE(processor->isBusesLayoutSupported(noInput));
}

TEST_F(ProcessorFixture, InputMeteringOnlyWhileAnEditorIsOpen)
{
    // Logging stays off here, so only the meters that need just an open editor can change.
    ASSERT_FALSE(isLoggingEnabled());
    processor->prepareToPlay(48000, 64);
    auto loud = block(2, 64, 0.9f);
    processor->processBlock(loud, midi);
    // With no editor open, the loud block leaves the meter at its start value of -100.
    EXPECT_EQ(processor->inputPeak[0].load(), -100.0f);

    processor->editorOpenCount = 1;
    // Three channels, with 0.99 placed in the third: the first two meters both read 0.5, so the
    // third channel does not feed them.
    auto three = block(3, 64, 0.5f);
    three.setSample(2, 3, 0.99f);
    processor->processBlock(three, midi);
    EXPECT_EQ(processor->inputPeak[0].load(), 0.5f);
    EXPECT_EQ(processor->inputPeak[1].load(), 0.5f);
    EXPECT_EQ(processor->outputPeak[0].load(), -100.0f) << "output metering also needs logging";
    // Block-size statistics also need logging, so maxBlockSize keeps its 0.
    EXPECT_EQ(processor->maxBlockSize.load(), 0);

    processor->inputPeak[0] = -100.0f;
    juce::AudioBuffer<float> cleared(1, 64);
    cleared.clear();
    processor->processBlock(cleared, midi);
    // The meter is first set back to -100, so the 0 proves that the mono silent block was
    // measured.
    EXPECT_EQ(processor->inputPeak[0].load(), 0.0f) << "a cleared buffer measures 0";
}

TEST_F(ProcessorFixture, BlockCountAndTimeStampAndTheirReset)
{
    processor->prepareToPlay(44100, 128);
    auto buffer = block(2, 128, 0.1f);
    processor->processBlock(buffer, midi);
    processor->processBlock(buffer, midi);
    EXPECT_EQ(processor->processedBlockCount.load(), 2);
    EXPECT_GT(processor->lastProcessMillis.load(), 0);

    juce::AudioBuffer<double> wide(2, 128);
    wide.clear();
    processor->processBlock(wide, midi);
    EXPECT_EQ(processor->processedBlockCount.load(), 2) << "the 64-bit path touches no field";

    // Preparing again resets both the block counter and the time stamp.
    processor->prepareToPlay(44100, 128);
    EXPECT_EQ(processor->processedBlockCount.load(), 0);
    EXPECT_EQ(processor->lastProcessMillis.load(), 0);
}

TEST_F(ProcessorFixture, IdentityTrackNameAndVersionReply)
{
    EXPECT_EQ(processor->getName(), "Sonivale Vevoved");
    EXPECT_EQ(processor->getNumPrograms(), 2);
    juce::AudioProcessor::TrackProperties properties;
    properties.name = "Drums";
    processor->updateTrackProperties(properties);
    EXPECT_EQ(processor->getTrackName(), "Drums");
    // The reply text is kept exactly as given.
    processor->handleVersionCheckReply("1.0.3.0");
    EXPECT_EQ(processor->versionCheckReply, "1.0.3.0");
}

TEST_F(ProcessorFixture, RunsAtEverySampleRateAHostMayUse)
{
    // Rates below and above the five that have tables; each block has 300 frames, more than the
    // 256 prepared, and is checked in place for NaN or infinity.
    for (double rate : {8000.0, 22050.0, 44100.0, 96000.0, 192000.0, 384000.0}) {
        processor->prepareToPlay(rate, 256);
        EXPECT_GT(processor->getLatencySamples(), 0) << rate;
        auto buffer = block(2, 300, 0.25f);
        processor->processBlock(buffer, midi);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 300; ++i)
                ASSERT_TRUE(std::isfinite(buffer.getSample(c, i))) << rate;
    }
}

TEST_F(ProcessorFixture, HostBypassDelaysTheDryInputByTheReportedLatency)
{
    processor->prepareToPlay(44100, 64);
    const int latency = processor->getLatencySamples();
    juce::AudioBuffer<float> impulse(2, 64);
    int seenAt = -1;
    // Runs until the impulse's expected frame has passed: at 44100 Hz and 64 frames the latency is
    // 215, so blocks 0 to 4 (frames 0 to 319) run.
    for (int block = 0; block * 64 < latency + 64; ++block) {
        impulse.clear();
        if (block == 0)
            impulse.setSample(1, 0, 1.0f);
        processor->processBlockBypassed(impulse, midi);
        for (int i = 0; i < 64; ++i)
            if (impulse.getSample(1, i) == 1.0f)
                seenAt = block * 64 + i;
    }
    // The impulse enters on channel 1 at frame 0 and must come out as exactly 1.0, unscaled,
    // latency frames later.
    EXPECT_EQ(seenAt, latency);
}
