/*
 * Checks the fixed eight-channel stages of the feedback network by running each on single blocks.
 * The Hadamard mixers spread every input to every output scaled by 1/√8. The order-gain stages
 * stay silent until a start-up bang tagged with their own object arrives. The 8-to-4 downmix and
 * the feedback send and receive copies are checked as well. runStage passes a prepared stage one
 * block through the shared block runner, and unitInput builds a one-sample impulse on a single
 * channel.
 */
#include "patch/room/NetworkStages.h"
#include "tests/patch/room/FdnTestSupport.h"
#include "tests/support/BlockRunner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>

using namespace RNBO;
using namespace fdn_test;

namespace {

const double inverseRootOfEight = 1.0 / std::sqrt(8.0);

// Runs a prepared stage on one block of `n` samples.
Signals runStage(PatcherFrame& stage, const Signals& inputs, std::size_t numOutputs, Index n)
{
    return test_support::runBlock(stage, inputs, numOutputs, n, -7.0);
}

Signals unitInput(std::size_t channel, std::size_t channels = 8)
{
    // Every channel holds one zero sample except the chosen one, which holds 1.
    Signals in(channels, Signal(1, 0.0));
    in[channel][0] = 1.0;
    return in;
}

}  // namespace

TEST(HadamardMixer8, EachInputReachesEveryOutputWithTheSignOfItsRowScaledByOneOverRootEight)
{
    // signs[o][x] is the sign with which input x reaches output o. Every entry in column 0 is +1.
    const int signs[8][8] = {
        {+1, -1, -1, +1, -1, +1, +1, -1}, {+1, +1, +1, +1, -1, -1, -1, -1}, {+1, -1, +1, -1, +1, -1, +1, -1},
        {+1, -1, +1, -1, -1, +1, -1, +1}, {+1, +1, -1, -1, -1, -1, +1, +1}, {+1, +1, -1, -1, +1, +1, -1, -1},
        {+1, +1, +1, +1, +1, +1, +1, +1}, {+1, -1, -1, +1, +1, -1, -1, +1},
    };
    Engine engine;
    HadamardMixer8 mixer(loopMixerLoadmessName);
    room_test::standalone(mixer, engine).prepareToProcess(48000.0, 1, false);
    // The load-message clock event sets the mixer's gain. Without it the outputs stay at zero, as
    // the start-up test shows.
    mixer.processClockEvent(0.0, loadMessageClockId, false, 0.0);
    for (std::size_t x = 0; x < 8; ++x) {
        const Signals out = runStage(mixer, unitInput(x), 8, 1);
        for (std::size_t o = 0; o < 8; ++o)
            EXPECT_DOUBLE_EQ(out[o][0], signs[o][x] * inverseRootOfEight) << "input " << x + 1 << ", output " << o + 1;
    }
}

TEST(HadamardMixer8, KeepsTheEnergyOfEverySample)
{
    Engine engine;
    HadamardMixer8 mixer(firstMixerLoadmessName);
    room_test::standalone(mixer, engine).prepareToProcess(44100.0, 256, false);
    mixer.processClockEvent(0.0, loadMessageClockId, false, 0.0);
    Noise noise;
    // Compares the sum of squares across the eight channels, input against output, sample by
    // sample. The noise is scaled by 1e3 and the tolerance is relative to each sample's energy.
    Signals in(8, Signal(256));
    for (auto& channel : in)
        for (double& x : channel)
            x = noise.next() * 1e3;
    const Signals out = runStage(mixer, in, 8, 256);
    for (std::size_t i = 0; i < 256; ++i) {
        double inEnergy = 0.0, outEnergy = 0.0;
        for (std::size_t k = 0; k < 8; ++k) {
            inEnergy += in[k][i] * in[k][i];
            outEnergy += out[k][i] * out[k][i];
        }
        EXPECT_NEAR(outEnergy, inEnergy, inEnergy * 1e-13) << "at " << i;
    }
}

TEST(OrderGainStages, AreSilentUntilTheirOwnStartupObjectSetsOneOverRootEight)
{
    struct Case {
        std::function<std::unique_ptr<OrderGainStage8>()> make;
        const char* ownObject;
        std::size_t outputOfFirstInput;  // where a 1 on input 1 shows
    };
    const Case cases[] = {
        {[] { return std::make_unique<HadamardMixer8>(firstMixerLoadmessName); }, "FDN/p_obj-60/loadmess_obj-1", 7},
        {[] { return std::make_unique<HadamardMixer8>(loopMixerLoadmessName); }, "FDN/p_obj-53/loadmess_obj-1", 7},
        {[] { return std::make_unique<ChannelGain8>(); }, "FDN/p_obj-30/loadmess_obj-1", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ownObject);
        Engine engine;
        auto stage = c.make();
        room_test::standalone(*stage, engine).prepareToProcess(48000.0, 1, false);
        // Before any start-up message the gain is zero, so the impulse yields 0 at the watched
        // output.
        EXPECT_EQ(runStage(*stage, unitInput(0), 8, 1)[c.outputOfFirstInput][0], 0.0);

        // A start-up bang from a different object, followed by the start-up clock event, must
        // leave the gain at zero.
        stage->processBangMessage(startupBangTag, tagHash("FDN/p_obj-62/loadmess_obj-1"), 0.0);
        stage->processClockEvent(0.0, startupClockId, false, 0.0);
        EXPECT_EQ(runStage(*stage, unitInput(0), 8, 1)[c.outputOfFirstInput][0], 0.0) << "another object's start-up";

        // Only the bang tagged with the stage's own object sets the gain, and here no clock event
        // follows it. resolveTag must map the hash back to the same name.
        stage->processBangMessage(startupBangTag, tagHash(c.ownObject), 0.0);
        EXPECT_DOUBLE_EQ(runStage(*stage, unitInput(0), 8, 1)[c.outputOfFirstInput][0], inverseRootOfEight);
        EXPECT_STREQ(stage->resolveTag(tagHash(c.ownObject)), c.ownObject);
    }
}

TEST(OutputDownmix8to4, EachOutputIsItsOwnChannelsMinusATenthOfTheSumOfAll)
{
    struct Case {
        std::vector<double> in;
        std::vector<double> out;
    };
    // Worked example for the all-ones input: a tenth of the sum is 0.8. Output 1 carries channels
    // 2 and 8, giving 2 - 0.8 = 1.2, while output 3 carries only channel 4, giving 1 - 0.8 = 0.2.
    // Channel 7 reaches the outputs only through the subtracted sum.
    const Case cases[] = {
        {{1, 0, 0, 0, 0, 0, 0, 0}, {-0.1, 0.9, -0.1, -0.1}}, {{0, 1, 0, 0, 0, 0, 0, 0}, {0.9, -0.1, -0.1, -0.1}},
        {{0, 0, 1, 0, 0, 0, 0, 0}, {-0.1, -0.1, -0.1, 0.9}}, {{0, 0, 0, 1, 0, 0, 0, 0}, {-0.1, -0.1, 0.9, -0.1}},
        {{0, 0, 0, 0, 1, 0, 0, 0}, {-0.1, 0.9, -0.1, -0.1}}, {{0, 0, 0, 0, 0, 1, 0, 0}, {-0.1, -0.1, -0.1, 0.9}},
        {{0, 0, 0, 0, 0, 0, 1, 0}, {-0.1, -0.1, -0.1, -0.1}}, {{0, 0, 0, 0, 0, 0, 0, 1}, {0.9, -0.1, -0.1, -0.1}},
        {{1, 1, 1, 1, 1, 1, 1, 1}, {1.2, 1.2, 0.2, 1.2}},
    };
    Engine engine;
    OutputDownmix8to4 downmix;
    room_test::standalone(downmix, engine).prepareToProcess(48000.0, 1, false);
    for (const auto& c : cases) {
        Signals in;
        for (double x : c.in)
            in.push_back({x});
        const Signals out = runStage(downmix, in, 4, 1);
        for (std::size_t k = 0; k < 4; ++k)
            EXPECT_NEAR(out[k][0], c.out[k], 1e-15) << "output " << k + 1;
    }
}

TEST(FeedbackCopies, HandTheirEightChannelsOnBitForBit)
{
    Engine engine;
    FeedbackSend8 send;
    FeedbackReceive8 receive;
    // The send takes eight input channels and hands them out as eight extra outputs, and the
    // receive works the other way round, so each side counts 16.
    EXPECT_EQ(send.getNumInputChannels() + send.getNumExtraSignalOutputs(), 16u);
    EXPECT_EQ(receive.getNumExtraSignalInputs() + receive.getNumOutputChannels(), 16u);
    Noise noise;
    Signals in(8, Signal(64));
    for (auto& channel : in)
        for (double& x : channel)
            x = noise.next() * 1e-300;
    for (PatcherFrame* stage : {static_cast<PatcherFrame*>(&send), static_cast<PatcherFrame*>(&receive)}) {
        room_test::standalone(*stage, engine).prepareToProcess(48000.0, 64, false);
        EXPECT_EQ(runStage(*stage, in, 8, 64), in);
    }
}
