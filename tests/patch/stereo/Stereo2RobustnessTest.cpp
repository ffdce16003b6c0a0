// Bad samples and the audio thread: every stage keeps its output finite (and free of subnormal
// values) whatever arrives, and nothing allocates once the stages are prepared. The global
// allocator and the runtime's platform allocator both count while the stages run.

#include "patch/stereo/DualFilterStage.h"
#include "patch/stereo/FeedbackDelayStage.h"
#include "patch/stereo/FilterSubStage.h"
#include "patch/stereo/Limiter.h"
#include "tests/patch/stereo/Stereo2Rig.h"
#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>


using namespace stereo2_test;
using stereo_test::noise;

namespace {


// Every stage here runs at 48 kHz in 256-frame blocks; the 16384-sample signals below are exactly
// 64 such blocks.
constexpr double fs = 48000.0;
constexpr Index blockSize = 256;

const list limiterSettings{11.5, -0.1, 3, -0.2, 5, 300, 0};
const list bandSettings{0, 1000, 1, -26, 3, 6, 15, 0.4, -1};
// The same list goes to both setChannelMode and setBandSettings; entries 5 and 14 (−26 and −30
// here) are the two the allocation test moves block by block.
const list dualSettings{2, 2, 1, 4800, 1, -26, 3, 6, 15, 0.4, -1, 0, 300, 1, -30, 1, 5, 15, 0.9, -1};
const list delaySettings{0, 12000, 0.5};

// Each call builds its own engine, starts the stage on it, sends the settings once and runs both
// signals in blocks, so two calls on fresh stages begin from the same state.
template <typename Stage, typename Send>
Signals runFresh(Stage& stage, Send send, const Signal& left, const Signal& right, Index numOutputs)
{
    RecordingEngine engine;
    start(stage, engine, fs, blockSize);
    send(stage);
    return run(stage, {left, right}, numOutputs, blockSize);
}

}  // namespace

TEST(StereoChain2Robustness, FiniteOutputAfterNaNAndInfinity)
{
    struct Case {
        const char* stage;
        std::function<Signals(const Signal&, const Signal&)> run;
        bool badSamplesActAsSilence;  // else the output only has to settle back
    };
    const Case cases[] = {
        {"limiter",
         [](const Signal& l, const Signal& r) {
             // Each call of a case's run constructs a new stage, so the damaged and the clean run
             // share no filter or delay memory.
             Limiter s;
             return runFresh(s, [](Limiter& x) { x.setLimiterSettings(limiterSettings); }, l, r, 4);
         },
         true},
        {"filter sub-stage",
         [](const Signal& l, const Signal& r) {
             FilterSubStage s;
             return runFresh(s, [](FilterSubStage& x) { x.applySettingsList(bandSettings); }, l, r, 2);
         },
         true},
        {"dual filter stage",
         [](const Signal& l, const Signal& r) {
             DualFilterStage s;
             return runFresh(s, [](DualFilterStage& x) {
                 x.setChannelMode(dualSettings);
                 x.setBandSettings(dualSettings);
             }, l, r, 4);
         },
         false},
        {"feedback delay stage",
         [](const Signal& l, const Signal& r) {
             FeedbackDelayStage s(CrossFeedbackDelay::namesInStage49);
             return runFresh(s, [](FeedbackDelayStage& x) { x.applyDelaySettings(delaySettings); }, l, r, 2);
         },
         true},
    };

    const std::size_t n = 16384;
    // The clean copies are taken before any damage; the right channel is the second noise at half
    // level.
    Signal left = noise(n, 1), right = scaled(noise(n, 2), 0.5), cleanLeft = left, cleanRight = right;
    const struct {
        std::size_t at;
        double value;
        bool onLeft;
    } bad[] = {{100, NAN, true}, {101, INFINITY, true}, {300, NAN, false}, {301, -INFINITY, false}, {5000, -INFINITY, true}, {5001, INFINITY, false}};
    // Each bad sample becomes 0 in the clean copy, so the reference is what the stage outputs if
    // bad samples counted as silence.
    for (const auto& b : bad) {
        (b.onLeft ? left : right)[b.at] = b.value;
        (b.onLeft ? cleanLeft : cleanRight)[b.at] = 0.0;
    }

    for (const auto& c : cases) {
        const Signals outs = c.run(left, right);
        const Signals reference = c.run(cleanLeft, cleanRight);
        for (const auto& out : outs)
            for (std::size_t i = 0; i < n; ++i)
                ASSERT_TRUE(std::isnormal(out[i]) || out[i] == 0.0) << c.stage << ", sample " << i << ": " << out[i];
        if (c.badSamplesActAsSilence) {
            // Vector equality: every output sample must match the silence reference exactly.
            EXPECT_EQ(outs, reference) << c.stage;
        } else {
            // Only the last 1024 of the 16384 samples must be within 1e-6 of the reference; the
            // last bad sample is at 5001, over 10000 samples earlier.
            for (std::size_t k = 0; k < outs.size(); ++k)
                for (std::size_t i = n - 1024; i < n; ++i)
                    ASSERT_NEAR(outs[k][i], reference[k][i], 1e-6) << c.stage << ", output " << k << ", sample " << i;
        }
    }
}

TEST(StereoChain2Robustness, NothingAllocatesAfterPreparation)
{
    test_support::CountingPlatformScope countingPlatform;
    {
        RecordingEngine engine;
        // Off, so list sends made during the counted loop copy no payload.
        engine.recordItems = false;
        Limiter limiter;
        DualFilterStage dual;
        FeedbackDelayStage delay(CrossFeedbackDelay::namesInStage9);
        start(limiter, engine, fs, blockSize);
        start(dual, engine, fs, blockSize);
        start(delay, engine, fs, blockSize);

        // A copy, so moving its entries below leaves the shared dualSettings untouched.
        list moving = dualSettings;
        const list mute{1}, unmute{0, 9000, 0.7};
        const Signal left = noise(blockSize, 1), right = noise(blockSize, 2);
        Signal out1(blockSize), out2(blockSize), out3(blockSize), out4(blockSize);
        const double* ins[] = {left.data(), right.data()};
        double* outs[] = {out1.data(), out2.data(), out3.data(), out4.data()};

        {
            test_support::CountAllocations counting;
            for (int block = 0; block < 32; ++block) {
                // Over the 32 blocks, entry 5 goes −26, −27, … −57 and entry 14 goes −30, −29, …
                // 1, so the settings differ every block.
                moving[5] = -26.0 - block;
                moving[14] = -30.0 + block;
                dual.updateTime(engine.now);
                dual.setChannelMode(moving);
                dual.setBandSettings(moving);
                limiter.updateTime(engine.now);
                limiter.setLimiterSettings(limiterSettings);
                delay.updateTime(engine.now);
                // Blocks 3, 7, 11, … send the one-item mute list, and the rest the three-item
                // list.
                delay.applyDelaySettings(block % 4 == 3 ? mute : unmute);
                limiter.processDataViewUpdate(block % 2, engine.now);
                delay.processBangMessage(CrossFeedbackDelay::startupBangTag, delay.getDelay().getDelTag(), engine.now);

                // All stages read the same inputs and write into the same output buffers; the
                // delay stage writes only the first two.
                limiter.process(ins, 2, outs, 4, blockSize);
                dual.process(ins, 2, outs, 4, blockSize);
                delay.process(ins, 2, outs, 2, blockSize);
                // clear() keeps the vector's capacity, so the next block's clock requests reuse
                // the reserved space.
                deliverClocks(engine);
            }
        }
        EXPECT_EQ(test_support::allocationCount(), 0);
    }
}
