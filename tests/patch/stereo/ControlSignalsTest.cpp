/*
 * Checks the two control-signal helpers: SegmentRamp, which glides linearly to each new target
 * over its ramp time starting at the event's sample and holds a bounded number of pending
 * segments, and SampleAccurateValue, which switches a held value at each event's sample offset
 * within a block. The render helper drives a ramp block by block. It passes each block's absolute
 * start sample so that events land inside blocks, and it records which blocks report that the last
 * segment finished.
 */
#include "patch/stereo/ControlSignals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace RNBO;

namespace {

// Renders `total` samples in blocks; records in which blocks the last segment ended.
std::vector<double> render(SegmentRamp& ramp, double from, std::size_t total, std::size_t block, std::vector<std::size_t>* endedBlocks = nullptr)
{
    std::vector<double> out(total);
    for (std::size_t done = 0; done < total; done += block) {
        // The third argument is the block's absolute start sample. process returns true for the
        // block in which the last segment ended: with blocks of 256, a glide ending at sample 541
        // falls in the block starting at 512 and is recorded as 512 / 256 = 2.
        if (ramp.process(out.data() + done, block, from + static_cast<double>(done)) && endedBlocks != nullptr)
            endedBlocks->push_back(done / block);
    }
    return out;
}

}  // namespace

TEST(SegmentRamp, GlidesOverTheRampTimeFromTheEventsSample)
{
    // 10 ms at 44100 Hz: 441 samples from the event at sample 100.
    SegmentRamp ramp(0.0, 10.0);
    ramp.prepare(44100.0);
    ramp.setTarget(-26.0, 100.0, 0.0);
    std::vector<std::size_t> ended;
    const std::vector<double> out = render(ramp, 0.0, 1024, 256, &ended);

    for (std::size_t i = 0; i < 100; ++i)
        ASSERT_EQ(out[i], 0.0) << i;
    // The glide is linear from the event: step j is -26 j / 441, so out[100] is still 0 and the
    // target is first reached at 100 + 441 = 541.
    for (std::size_t j = 0; j < 441; ++j)
        ASSERT_NEAR(out[100 + j], -26.0 * static_cast<double>(j) / 441.0, 1e-12) << j;
    // Samples 320 and 321 are steps 220 and 221 of 441, and their mean 220.5 / 441 is exactly half
    // of -26.
    EXPECT_NEAR((out[320] + out[321]) / 2.0, -13.0, 1e-12) << "half-way";
    for (std::size_t i = 541; i < out.size(); ++i)
        ASSERT_EQ(out[i], -26.0) << i;
    EXPECT_EQ(ended, std::vector<std::size_t>{2}) << "the glide ends at sample 541, in the third block";
    // A finished glide leaves no segment behind.
    EXPECT_EQ(ramp.getNumSegments(), 0u);
}

TEST(SegmentRamp, ANewTargetStartsFromWhereTheRampStands)
{
    SegmentRamp ramp(0.0, 10.0);
    ramp.prepare(44100.0);
    ramp.setTarget(10.0, 0.0, 0.0);
    // After this block the first glide (0 to 10 over 441 samples) is only 100 samples in.
    render(ramp, 0.0, 100, 100);
    // Retarget at sample 150 while gliding: the first glide is cut at 10 x 150 / 441.
    ramp.setTarget(0.0, 150.0, 100.0);
    // out[0] is sample 100, so the retarget at sample 150 falls on out[50], and out[49] still
    // belongs to the first glide.
    const std::vector<double> out = render(ramp, 100.0, 600, 100);
    const double reached = 10.0 * 150.0 / 441.0;
    EXPECT_NEAR(out[49], 10.0 * 149.0 / 441.0, 1e-12);
    EXPECT_NEAR(out[50], reached, 1e-12);
    // The new glide starts from the value reached, not from 10, and still takes the full 441
    // samples, so it arrives at 0 on out[491].
    for (std::size_t j = 0; j < 441; ++j)
        ASSERT_NEAR(out[50 + j], reached * (1.0 - static_cast<double>(j) / 441.0), 1e-12) << j;
    EXPECT_EQ(out[491], 0.0);
    EXPECT_EQ(out[599], 0.0);
}

TEST(SegmentRamp, ManyTargetsBetweenTwoBlocksStayWithinItsSegments)
{
    // At 100 Hz a 10 ms glide lasts one sample; forty targets two samples apart, all before the
    // block is rendered, need more segments than the ramp holds.
    SegmentRamp ramp(0.0, 10.0);
    // At 100 Hz a 10 ms ramp is one sample, so each target is reached one sample after its event.
    ramp.prepare(100.0);
    for (int k = 0; k < 40; ++k) {
        ramp.setTarget(k + 1.0, 2.0 * k, 0.0);
        ASSERT_LE(ramp.getNumSegments(), SegmentRamp::maxSegments);
    }
    // Non-finite targets at the last event's sample must not reach the output; the output below
    // stays finite and settles on 40.
    ramp.setTarget(NAN, 80.0, 0.0);
    ramp.setTarget(INFINITY, 80.0, 0.0);

    const std::vector<double> out = render(ramp, 0.0, 128, 128);
    for (double v : out)
        ASSERT_TRUE(std::isfinite(v));
    // Target 40 is set at sample 78 (k = 39) and reached one sample later, even though earlier
    // targets outnumbered the segments.
    EXPECT_EQ(out[78], 39.0) << "the last target but one holds until the last event";
    for (std::size_t i = 79; i < out.size(); ++i)
        ASSERT_EQ(out[i], 40.0) << i;
}

TEST(SampleAccurateValue, SwitchesAtTheEventsSampleOffset)
{
    std::vector<double> buffer(64), out(64);
    SampleAccurateValue value(1.0);

    // The offset 10 cannot be honoured without a buffer from prepare, so the whole block shows 5.
    value.setValue(5.0, 10, 64);
    value.process(out.data(), 64);
    EXPECT_EQ(out, std::vector<double>(64, 5.0)) << "without a value buffer a value counts from the next block";

    value.prepare(buffer.data(), buffer.size());
    value.setValue(2.0, 20, 64);
    value.setValue(3.0, 40, 64);
    // The NaN at offset 50 is dropped, so 3 holds past it.
    value.setValue(NAN, 50, 64);
    // An offset beyond the block (1000 with 64 samples) takes effect on the last sample, 63.
    value.setValue(4.0, 1000, 64);
    value.process(out.data(), 64);
    for (std::size_t i = 0; i < 64; ++i)
        ASSERT_EQ(out[i], i < 20 ? 5.0 : i < 40 ? 2.0 : i < 63 ? 3.0 : 4.0) << i;

    // With no new events the next block is filled with the last value, 4.
    value.process(out.data(), 64);
    EXPECT_EQ(out, std::vector<double>(64, 4.0)) << "the fill starts again at every block";
}
