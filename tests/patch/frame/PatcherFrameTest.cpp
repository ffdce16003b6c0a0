/*
 * Exercises the patcher frame base in two settings: a CoreObject that owns a TestTopPatcher with a
 * leaf child named alpha, and a standalone SignalPatcher. The fixture keeps a raw pointer to the
 * top patcher before moving ownership into the core. That lets the tests reach it after the move,
 * and the pointer stays valid as long as core lives. The tests cover converting times to sample
 * offsets, linking children, default parameter answers, buffer resizing on preparation, missing
 * channels, tag resolution and message routing.
 */
#include "platform/rnbo/CoreObject.h"
#include "tests/support/TestPatchers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace RNBO;
using testing_patch::LeafPatcher;
using testing_patch::TestTopPatcher;

namespace {

struct FrameFixture : ::testing::Test {
    FrameFixture()
    {
        auto patcher = std::make_unique<TestTopPatcher>();
        top = patcher.get();
        core.setPatcher(std::move(patcher));
    }
    CoreObject core;
    TestTopPatcher* top = nullptr;
};

// Exposes a work signal so the tests can look at its samples.
class SignalPatcher : public LeafPatcher {
public:
    SampleValue* signal() const { return workSignal(0); }
};

}  // namespace

// The cases expect the offset to be the time delta in milliseconds converted to samples, rounded,
// and clamped to the block. At 48 kHz, 1000 ms is 48000 samples, clamped to 63 for a 64-sample
// block. At 1 kHz, 2.5 ms rounds to 3 and 2.4 ms to 2. Negative and non-finite deltas give 0.
TEST_F(FrameFixture, UpdateTimeGivesTheClampedRoundedOffset)
{
    struct Case {
        double rate;
        double delta;
        std::int64_t offset;
    };
    const Case cases[] = {
        {48000.0, 1000.0, 63}, {48000.0, -1.0, 0}, {1000.0, 2.5, 3}, {1000.0, 2.4, 2},
        {1000.0, std::nan(""), 0}, {1000.0, -INFINITY, 0}, {1000.0, INFINITY, 0},
    };
    for (const auto& c : cases) {
        core.prepareToProcess(c.rate, 64);
        // The delta is added to the core's current time, so each case measures from where the
        // previous preparation left the clock.
        top->updateTime(core.getCurrentTime() + c.delta);
        EXPECT_EQ(top->getSampleOffset(), c.offset) << c.rate << " " << c.delta;
    }
}

TEST_F(FrameFixture, ChildrenAreLinkedInitialisedAndThenGivenTheirOffset)
{
    ASSERT_NE(top->alpha, nullptr);
    // Zero during initialize means the parameter offset is assigned only after the child has been
    // initialised.
    EXPECT_EQ(top->alpha->offsetSeenDuringInitialize, 0u);
    EXPECT_EQ(top->alpha->getParameterOffsetInParent(), 2u) << "after the top patcher's own two parameters";
    EXPECT_EQ(top->alpha->getParentPatcher(), top);
    EXPECT_EQ(top->alpha->getEngine(), &core.getEngine());
    EXPECT_EQ(top->getParameterOffset(top), 0u) << "not a child";
    EXPECT_STREQ(top->alpha->getPatchName(), "alpha");
}

TEST_F(FrameFixture, DefaultParameterAnswersOfAClassWithoutParameters)
{
    LeafPatcher* leaf = top->alpha;
    EXPECT_EQ(leaf->getNumParameters(), 0u);
    // Any index, even one past the (zero) parameter count, answers "bogus".
    EXPECT_STREQ(leaf->getParameterName(0), "bogus");
    EXPECT_STREQ(leaf->getParameterId(3), "bogus");
    EXPECT_EQ(leaf->getParameterValue(0), 0.0);
    // Converting from normalized clamps to [0, 1]: -0.5 gives 0 and 1.5 gives 1. Converting to
    // normalized and constraining pass 7 through unchanged.
    EXPECT_EQ(leaf->convertFromNormalizedParameterValue(0, -0.5), 0.0);
    EXPECT_EQ(leaf->convertFromNormalizedParameterValue(0, 1.5), 1.0);
    EXPECT_EQ(leaf->convertFromNormalizedParameterValue(0, 0.25), 0.25);
    EXPECT_EQ(leaf->convertToNormalizedParameterValue(0, 7.0), 7.0);
    EXPECT_EQ(leaf->constrainParameterValue(0, 7.0), 7.0);
}

TEST_F(FrameFixture, PreparationGrowsBuffersOnlyAndSetsUpOnChange)
{
    SignalPatcher patcher;
    // A null parent makes this patcher stand alone, outside the core's tree.
    patcher.setEngineAndPatcher(&core.getEngine(), nullptr);
    patcher.initialize();
    patcher.prepareToProcess(44100.0, 512, false);
    // Filling all 512 samples lets the later resizes show which samples survive.
    for (int i = 0; i < 512; ++i)
        patcher.signal()[i] = 1.0;
    EXPECT_EQ(patcher.setupCount, 1);

    // Preparing at 256 is a change that counts as a second setup. The reported sizes follow the
    // new value down.
    patcher.prepareToProcess(44100.0, 256, false);
    EXPECT_EQ(patcher.getMaxBlockSize(), 256u);
    EXPECT_EQ(patcher.getVectorSize(), 256u);
    patcher.prepareToProcess(44100.0, 384, false);
    // Growing back to 384 keeps sample 255 but zeroes samples 256 to 383, even though the 512 fill
    // had set them to 1.0.
    EXPECT_EQ(patcher.signal()[255], 1.0);
    for (int i = 256; i < 384; ++i)
        ASSERT_EQ(patcher.signal()[i], 0.0) << i;
    EXPECT_EQ(patcher.setupCount, 3);

    patcher.prepareToProcess(44100.0, 384, false);
    EXPECT_EQ(patcher.setupCount, 3) << "nothing changed";
    patcher.prepareToProcess(44100.0, 384, true);
    EXPECT_EQ(patcher.setupCount, 4) << "forced";
    // NaN never compares equal to itself, so the rate always looks changed and setup runs again.
    patcher.prepareToProcess(std::nan(""), 384, false);
    EXPECT_EQ(patcher.setupCount, 5) << "a NaN rate always counts as changed";
}

TEST_F(FrameFixture, MissingInputsReadZerosAndMissingOutputsAreHarmless)
{
    core.prepareToProcess(44100.0, 8);
    std::vector<double> left(8, 0.5), outLeft(8, 9.0);
    // Two inputs are announced but the second is null. The test expects alpha to copy the first
    // input unchanged to its single output.
    const double* ins[] = {left.data(), nullptr};
    double* outs[] = {outLeft.data()};
    top->alpha->process(ins, 2, outs, 1, 8);
    EXPECT_EQ(outLeft, left);
    EXPECT_EQ(top->alpha->getProcessedSampleCount(), 8u);

    std::vector<double> outRight(8, 9.0);
    double* both[] = {outLeft.data(), outRight.data()};
    // With one input and two outputs, the second output is written from a missing input and
    // becomes all zeros.
    top->alpha->process(ins, 1, both, 2, 8);
    EXPECT_EQ(outRight, std::vector<double>(8, 0.0));
}

TEST_F(FrameFixture, TagsResolveThroughChildrenAndMessagesReachThem)
{
    EXPECT_STREQ(top->resolveTag(tagHash("leaf/obj")), "leaf/obj");
    // The top patcher answers an empty string for an unknown tag, while the child answers nullptr.
    EXPECT_STREQ(top->resolveTag(tagHash("nobody")), "") << "the top patcher answers the empty text";
    EXPECT_EQ(top->alpha->resolveTag(tagHash("nobody")), nullptr);

    core.prepareToProcess(1000.0, 64);
    // At 1 kHz, a message at 12 ms lands 12 samples into the block, and alpha's time is moved to
    // 12.
    top->processNumMessage(tagHash("valin"), 0, 12.0, 1.0);
    EXPECT_EQ(top->alpha->getCurrentTimeOfPatcher(), 12.0);
    EXPECT_EQ(top->alpha->getSampleOffset(), 12);
}

TEST_F(FrameFixture, WorkNeverRunsPastThePreparedBlockSize)
{
    core.prepareToProcess(44100.0, 8);
    std::vector<double> in(12, 0.5), out(12, 9.0);
    const double* ins[] = {in.data(), in.data()};
    double* outs[] = {out.data(), nullptr};
    // Twelve samples are passed against a prepared block of 8. Only the first 8 are copied, the
    // last 4 come out as zeros, and the null second output is skipped.
    top->alpha->process(ins, 2, outs, 2, 12);
    EXPECT_EQ(std::vector<double>(out.begin(), out.begin() + 8), std::vector<double>(8, 0.5));
    EXPECT_EQ(std::vector<double>(out.begin() + 8, out.end()), std::vector<double>(4, 0.0)) << "silent beyond the buffers";
}
