/*
 * Exercises DelayLine, a ring of doubles that lives in a named engine data reference. The tests
 * cover its power-of-two sizing from the sample rate, start-up allocation and binding,
 * linear-interpolated reads, the limit on delay length, reallocation on prepare and the block-wise
 * Run path. The fixture builds a line as it stands after start-up. Tests then write with
 * delayWrite, advance with delayStep and read in between with delayReadLinear. RecordingEngine
 * logs which data references were reported as updated.
 */
#include "patch/stereo/DelayLine.h"
#include "tests/patch/stereo/RecordingEngine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace RNBO;
using stereo_test::RecordingEngine;

namespace {

// Longest delay in samples for a rate: 44100 Hz gives 4410, which the sizing and limit tests rely
// on.
number tenthOfRate(number sampleRate) { return sampleRate / 10.0; }

// A line as the top patcher leaves it after start-up: allocated for 44100 Hz and bound.
struct LineFixture : ::testing::Test {
    LineFixture()
    {
        line.initialize();
        line.delayAllocate(44100.0);
        line.delayBindBuffer(&engine);
    }

    // Writes 1, 2, ..., count, stepping after each, so afterwards a delay of d reads count - d +
    // 1.
    void writeRamp(int count)
    {
        for (int i = 1; i <= count; ++i) {
            line.delayWrite(i);
            line.delayStep();
        }
    }

    bool allZero() const
    {
        const auto& view = line.getView();
        for (Index i = 0; i < view.getSize(); ++i)
            if (view.getData()[i] != 0.0)
                return false;
        return true;
    }

    RecordingEngine engine;
    DelayLine line{"gen_06_delay_1", 1, tenthOfRate};
};

}  // namespace

TEST(DelayLineSize, PowerOfTwoFramesAboveTheRequestedSize)
{
    struct Case {
        double rate;
        std::uint64_t size, frames;
    };
    // Frames is the power of two above the size: 4410 needs 8192. The size never drops below 2, so
    // 10 Hz, 0 Hz and NaN all give 2, and an infinite rate is capped at maximumFrames.
    const Case cases[] = {
        {44100, 4410, 8192}, {48000, 4800, 8192}, {96000, 9600, 16384}, {192000, 19200, 32768},
        {10, 2, 2}, {0, 2, 2}, {NAN, 2, 2}, {INFINITY, DelayLine::maximumFrames, DelayLine::maximumFrames},
    };
    const DelayLine line("d", 0, tenthOfRate);
    for (const auto& c : cases) {
        const auto request = line.delayBufferSizeRequest(c.rate);
        EXPECT_EQ(request.size, c.size) << c.rate;
        EXPECT_EQ(request.frames, c.frames) << c.rate;
    }
}

TEST_F(LineFixture, StartUpGivesNamedClearedMemory)
{
    const DataRef& ref = line.getDataRef();
    EXPECT_STREQ(ref.getName(), "gen_06_delay_1_bufferobj");
    EXPECT_STREQ(ref.getType(), "buffer~");
    EXPECT_EQ(ref.getIndex(), 1);
    EXPECT_EQ(line.getView().getSize(), 8192u);
    EXPECT_EQ(line.getMaxDelay(), 4410u);
    EXPECT_TRUE(allZero());
    EXPECT_EQ(engine.dataRefUpdates, std::vector<DataRefIndex>{1});
}

TEST_F(LineFixture, FractionalReads)
{
    std::vector<double> in{1, 0, 0, 0, 0}, out(5);
    line.process(in.data(), 2.5, out.data(), 5);
    // The impulse read 2.5 samples later is split evenly between delays 2 and 3.
    EXPECT_EQ(out, (std::vector<double>{0, 0, 0.5, 0.5, 0})) << "an impulse 2.5 samples later is split over two samples";

    line.reset();
    writeRamp(4);
    struct Case {
        double delay, value;
    };
    // After writing 1 to 4, delay 1 reads 4 and delay 4 reads 1, and 1.25 interpolates 4 and 3 to
    // 3.75. Delays below 1, negative delays and NaN all read as delay 1.
    const Case cases[] = {{1, 4}, {2.5, 2.5}, {4, 1}, {1.25, 3.75}, {0.2, 4}, {-3, 4}, {NAN, 4}};
    for (const auto& c : cases)
        EXPECT_EQ(line.delayReadLinear(c.delay), c.value) << c.delay;
}

TEST_F(LineFixture, DelayZeroReadsTheCurrentSlotOnlyBeforeTheFirstStep)
{
    line.delayWrite(7);
    EXPECT_EQ(line.delayReadLinear(0), 7);
    line.delayStep();
    line.delayWrite(8);
    EXPECT_EQ(line.delayReadLinear(0), 8) << "the slot just written";
    line.delayStep();
    EXPECT_EQ(line.delayReadLinear(0), 8) << "once written, delay 0 counts as 1";
}

TEST_F(LineFixture, LongDelaysAreLimitedToTheLongestServedDelay)
{
    writeRamp(10000);
    // At 44100 Hz the line serves at most 4410 samples, so any longer delay, even an infinite one,
    // reads the value 4410 back.
    EXPECT_EQ(line.delayReadLinear(4410), 10000 - 4410 + 1);
    EXPECT_EQ(line.delayReadLinear(10000), 10000 - 4410 + 1);
    EXPECT_EQ(line.delayReadLinear(INFINITY), 10000 - 4410 + 1);
}

TEST_F(LineFixture, PreparationReallocatesClearsAndReports)
{
    writeRamp(100);
    // Preparing at 96000 Hz grows the ring to 16384 frames, clears it and reports the data
    // reference again.
    line.prepare(96000.0, &engine);
    EXPECT_EQ(line.getView().getSize(), 16384u);
    EXPECT_EQ(line.getMaxDelay(), 9600u);
    EXPECT_TRUE(allZero());
    EXPECT_EQ(line.getReadIndex(), 100) << "positions that still fit are kept";
    EXPECT_EQ(engine.dataRefUpdates.back(), 1);

    writeRamp(5000);
    line.prepare(44100.0, &engine);
    EXPECT_EQ(line.getView().getSize(), 8192u);
    EXPECT_TRUE(allZero());
    EXPECT_EQ(line.getReadIndex(), 0) << "5100 is past the new longest delay";
    // Three updates in all: the fixture's binding and the two prepares.
    EXPECT_EQ(engine.dataRefUpdates.size(), 3u);
}

TEST_F(LineFixture, NeverLeavesItsMemory)
{
    // The data reference is given a smaller block that is not a power of two behind the line's back.
    line.prepare(96000.0, &engine);
    writeRamp(12000);
    // The data reference is shrunk to 1000 doubles and the view rebound, so every read and write
    // must stay within 1000 frames whatever the delay or stored read index.
    line.getDataRef().requestSize(1000 * sizeof(double), 1);
    line.getDataRef().allocateIfNeeded();
    line.delayRebindView(0);
    line.delayRebindView(1);
    EXPECT_EQ(line.getView().getSize(), 1000u);
    for (int i = 0; i < 3000; ++i) {
        for (const double d : {0.0, 1.5, 511.0, 999.0, 9600.0, std::nan("")})
            ASSERT_TRUE(std::isfinite(line.delayReadLinear(d)));
        line.delayWrite(i);
        line.delayStep();
    }
    // Values 0 to 2999 were written, each followed by a step, so delay 1 reads 2999 and delay 3
    // reads 2997.
    EXPECT_EQ(line.delayReadLinear(3), 2997) << "the line goes on working in the memory it has";

    // Without memory a read gives 0 and a write does nothing.
    DelayLine bare("bare", 0, tenthOfRate);
    bare.initialize();
    // Allocated but never bound to an engine, so this line has no memory behind it.
    bare.delayAllocate(44100.0);
    for (int i = 0; i < 10; ++i) {
        bare.delayWrite(1.0);
        bare.delayStep();
        EXPECT_EQ(bare.delayReadLinear(1.0), 0.0);
    }
}

TEST_F(LineFixture, BlockWrittenBeforeItIsReadGivesTheSamplesOfTheSampleLoop)
{
    // Two lines with the same history (wrapped around the ring): one runs sample by sample, the
    // other writes each block first and reads it afterwards, in place.
    DelayLine reference("reference", 0, tenthOfRate);
    // The reference handles each sample in turn; the Run path below writes a whole block and then
    // reads it in place, and the two must agree.
    reference.initialize();
    reference.delayAllocate(44100.0);
    reference.delayBindBuffer(&engine);
    // A small linear congruential generator gives both lines identical values without any library
    // randomness.
    std::uint32_t seed = 12345;
    const auto noiseBlock = [&seed](Index n) {
        std::vector<double> x(n);
        for (double& v : x) {
            seed = seed * 1664525u + 1013904223u;
            v = static_cast<double>(seed) / 4294967296.0 - 0.5;
        }
        return x;
    };
    const std::vector<double> history = noiseBlock(8000);
    std::vector<double> ignored(history.size());
    // 8000 samples of history fill almost all of the 8192 frames, so the cases that follow wrap
    // round the ring.
    line.process(history.data(), 1.0, ignored.data(), history.size());
    reference.process(history.data(), 1.0, ignored.data(), history.size());

    struct Case {
        double delay;
        Index block;
    };
    const Case cases[] = {{2, 512}, {2.25, 64}, {3, 1}, {6.72, 512}, {7, 511}, {300.5, 512}, {0.1 + 1.0 / 3.0 + 4000, 512}, {4410, 3}};
    for (const auto& c : cases) {
        std::vector<double> expected = noiseBlock(c.block), actual = expected;
        // The reference filters in place; its output becomes the expected block.
        reference.process(expected.data(), c.delay, expected.data(), c.block);
        DelayLine::Run run(line);
        ASSERT_TRUE(run.isSettled());
        const double d = run.limit(c.delay);
        ASSERT_TRUE(run.canWriteThenRead(d, c.block)) << c.delay;
        run.writeThenRead(actual.data(), d, actual.data(), c.block);
        EXPECT_EQ(actual, expected) << c.delay << " / " << c.block;
    }
    // Both paths must leave the read position in the same place.
    EXPECT_EQ(line.getReadIndex(), reference.getReadIndex());

    DelayLine::Run run(line);
    EXPECT_FALSE(run.canWriteThenRead(1.5, 1)) << "the frame written by the same sample is read";
    EXPECT_FALSE(run.canWriteThenRead(4410, 3781)) << "the block writes over frames it still reads";
}
