/*
 * Tests FeedbackDelayStage and its CrossFeedbackDelay, two delay lines in a loop whose second
 * line's answer returns to the first one block later. The tests cover each instance's line names,
 * data references and object tags, and the start-up clocks that set attenuation, feedback and
 * delay. They also cover the impulse response with its one-block loop, the delay in whole samples
 * at several rates, the cross-fade when the delay changes, muting as an exact bypass, and the
 * settings list. DelayRig prepares a stage and sends settings at engine.now.
 */
#include "patch/stereo/CrossFeedbackDelay.h"
#include "patch/stereo/FeedbackDelayStage.h"
#include "tests/patch/stereo/Stereo2Rig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using namespace stereo2_test;
using stereo_test::noise;

namespace {

struct DelayRig {
    explicit DelayRig(double rate = 44100.0, Index block = 64) : blockSize(block) { start(stage, engine, rate, block); }

    void send(const list& settings)
    {
        stage.updateTime(engine.now);
        stage.applyDelaySettings(settings);
    }

    Signals run(const Signal& left, const Signal& right) { return stereo2_test::run(stage, {left, right}, 2, blockSize); }

    Index blockSize;
    RecordingEngine engine;
    FeedbackDelayStage stage{CrossFeedbackDelay::namesInStage9};
};

// Un-muted, wet gain 1 and a cut-off so high that the one-pole passes 0.99999 of each sample.
const list open{0, 1e7, 1};

// Asserts sample by sample so that a failure names its index.
void expectSignal(const Signal& actual, const Signal& expected, double tolerance, const std::string& what)
{
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i)
        ASSERT_NEAR(actual[i], expected[i], tolerance) << what << ", sample " << i;
}

}  // namespace

TEST(CrossFeedbackDelay, InstancesKnowTheirObjectsLinesAndStartUpClocks)
{
    struct Case {
        const CrossFeedbackDelayNames& names;
        const char* lineA;
        const char* lineB;
        ObjectTag atten, feedback, del;
    };
    // Each instance has its own line names and object tags; the tags are checked through
    // resolveTag, not derived here.
    const Case cases[] = {
        {CrossFeedbackDelay::namesInStage9, "delaytilde_25_del_bufferobj", "delaytilde_26_del_bufferobj", 0x1B7EBFBD, 0xE66C3B32, 0x1EB5CB3E},
        {CrossFeedbackDelay::namesInStage49, "delaytilde_27_del_bufferobj", "delaytilde_28_del_bufferobj", 0xF835BE67, 0x1ADA5C08, 0x5F9FFEE8},
    };
    for (const auto& c : cases) {
        RecordingEngine engine;
        engine.now = 5.0;
        FeedbackDelayStage stage(c.names);
        stage.setEngineAndPatcher(&engine, nullptr);
        stage.initialize();
        // Allocation, binding and preparation in this order. Allocation and preparation each
        // report both lines, giving four updates.
        stage.allocateDelayLines();
        stage.bindDelayLines();
        stage.prepareToProcess(44100.0, 64, false);
        CrossFeedbackDelay& delay = stage.getDelay();

        EXPECT_STREQ(delay.getDataRef(0)->getName(), c.lineA);
        EXPECT_STREQ(delay.getDataRef(1)->getName(), c.lineB);
        EXPECT_EQ(delay.getDataRef(1)->getIndex(), 1);
        // Only two data references exist; index 2 gives null.
        EXPECT_EQ(delay.getDataRef(2), nullptr);
        // 4410 samples at 44100 Hz.
        EXPECT_EQ(delay.getDelayLine(0).getMaxDelay(), 4410u);
        EXPECT_EQ(engine.dataRefUpdates, (std::vector<DataRefIndex>{0, 1, 0, 1})) << "allocation pass, then preparation";

        const ObjectTag tags[] = {c.atten, c.feedback, c.del};
        const char* names[] = {c.names.atten, c.names.feedback, c.names.del};
        for (int k = 0; k < 3; ++k)
            EXPECT_STREQ(stage.resolveTag(tags[k]), names[k]);
        EXPECT_STREQ(stage.resolveTag(0xF18A7415u), "startupbang");
        EXPECT_EQ(stage.resolveTag(tagHash("p_obj-24/atten")), nullptr);

        // Three clocks, all at the current time 5.0 and all aimed at the delay's event target.
        stage.scheduleStartupClocks(engine.now);
        ASSERT_EQ(engine.clocks.size(), 3u);
        const ClockId ids[] = {clockId(0xCE463D8Bu), clockId(0x35360389u), clockId(0x01BE208Au)};
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(engine.clocks[k].target, delay.getEventTarget());
            EXPECT_EQ(engine.clocks[k].id, ids[k]);
            EXPECT_EQ(engine.clocks[k].time, 5.0);
        }

        // Until the clocks fire, everything is 0; a "startupbang" fires one object on its own.
        EXPECT_TRUE(delay.isMuted());
        EXPECT_EQ(delay.getAtten(0), 0.0);
        // A bang for one object sets only that object: attenuation becomes 0.5 while feedback
        // stays 0 until the clocks are delivered.
        stage.processBangMessage(0xF18A7415u, c.atten, 5.0);
        EXPECT_EQ(delay.getAtten(1), 0.5);
        EXPECT_EQ(delay.getFeedbackGain(0), 0.0);
        deliverClocks(engine);
        EXPECT_EQ(delay.getFeedbackGain(1), 1.0);
        // 0.07 ms is the 70 µs delay that the other tests measure.
        EXPECT_EQ(delay.getStoredDelayMs(), 0.07);
    }
}

TEST(FeedbackDelayStage, ImpulseResponseIncludesTheOneBlockLoop)
{
    // An impulse on input 1 at sample 10: line A answers -0.5 three samples later, line B +0.25
    // three samples after that, in the same block; line B's answer reaches line A one block
    // later, at the same position in the block, and goes round again with a quarter of the level.
    for (const Index block : {Index{64}, Index{512}}) {
        DelayRig rig(44100.0, block);
        rig.send(open);
        const std::size_t n = 1600, at = 10;
        const Signals outs = rig.run(impulse(n, at), Signal(n, 0.0));

        Signal wetA(n, 0.0), dryPlusWetB = impulse(n, at);
        double level = 1.0;
        // Each round adds 6 samples plus one block and quarters the level. With block 64 and the
        // impulse at 10: -0.5 at 13 and 0.25 at 16, then -0.125 at 83 and 0.0625 at 86.
        for (std::size_t t = at; t + 6 < n; t += 6 + block, level *= 0.25) {
            wetA[t + 3] = -0.5 * level;
            dryPlusWetB[t + 6] = 0.25 * level;
        }
        const std::string what = "block " + std::to_string(block);
        // The 1e-5 tolerance allows for the one-pole passing 0.99999 of each sample.
        expectSignal(outs[1], wetA, 1e-5, what + ", output 2");
        expectSignal(outs[0], dryPlusWetB, 1e-5, what + ", output 1");
    }
}

TEST(FeedbackDelayStage, DelayOf70MicrosecondsInWholeSamples)
{
    struct Case {
        double rate;
        std::size_t samples;
    };
    // 70 µs rounded to whole samples: 3.087 gives 3 at 44100 Hz, 3.36 gives 3 at 48000, 6.72 gives
    // 7 at 96000 and 13.44 gives 13 at 192000.
    for (const Case c : {Case{44100, 3}, Case{48000, 3}, Case{96000, 7}, Case{192000, 13}}) {
        DelayRig rig(c.rate, 64);
        rig.send(open);
        const Signals outs = rig.run(impulse(256, 0), Signal(256, 0.0));
        std::size_t first = 0;
        // Finds the first sample of output 2 whose magnitude reaches 0.1.
        while (first < 256 && std::fabs(outs[1][first]) < 0.1)
            ++first;
        EXPECT_EQ(first, c.samples) << c.rate << " Hz";
    }
}

TEST(CrossFeedbackDelay, AChangeOfDelayCrossFadesOver50Milliseconds)
{
    // The loop runs at delay 0 (read as 1) for a block before the "del" clock fires; from the next
    // block on (sample 64) the line fades from delay 1 to delay 3 over 2205 samples.
    struct Case {
        std::size_t at;  // impulse position; its echoes come 1 and 3 samples later
        double weight1, weight3;
    };
    // 2205 samples is 50 ms at 44100 Hz; the fade starts at sample 64.
    const Case cases[] = {
        {64 + 100, 2104.0 / 2205.0, 103.0 / 2205.0},
        {64 + 1102, 1102.0 / 2205.0, 1105.0 / 2205.0},
        {64 + 3000, 0.0, 1.0},
    };
    for (const auto& c : cases) {
        RecordingEngine engine;
        FeedbackDelayStage stage(CrossFeedbackDelay::namesInStage9);
        stage.setEngineAndPatcher(&engine, nullptr);
        stage.initialize();
        stage.allocateDelayLines();
        stage.bindDelayLines();
        stage.prepareToProcess(44100.0, 64, false);
        stage.scheduleStartupClocks(engine.now);
        // The "del" clock is held back while the other two are delivered, so the loop first runs a
        // block at the stored delay 0.
        const auto del = engine.clocks.back();
        engine.clocks.pop_back();
        deliverClocks(engine);
        stage.updateTime(engine.now);
        stage.applyDelaySettings(open);

        const Signal silence(64, 0.0);
        run(stage, {silence, silence}, 2, 64);
        // The held clock fires after one silent block, starting the fade from delay 1 to delay 3
        // at sample 64.
        del.target->processClockEvent(del.time, del.id, false, 0.0);
        // This run starts 64 samples in and ends 8 samples past the impulse, enough to take its
        // echoes 1 and 3 samples later.
        const std::size_t n = c.at + 8 - 64;
        const Signals outs = run(stage, {impulse(n, c.at - 64), Signal(n, 0.0)}, 2, 64);
        const std::size_t at = c.at - 64;
        EXPECT_NEAR(outs[1][at + 1], -0.5 * c.weight1, 2e-5) << "impulse at " << c.at;
        // Nothing arrives at delay 2: the fade mixes the two taps rather than sweeping through the
        // delays between them.
        EXPECT_NEAR(outs[1][at + 2], 0.0, 2e-5) << "impulse at " << c.at;
        EXPECT_NEAR(outs[1][at + 3], -0.5 * c.weight3, 2e-5) << "impulse at " << c.at;
    }
}

TEST(FeedbackDelayStage, MutedStagePassesItsInputExactlyAndResumesWhereItStopped)
{
    DelayRig rig, reference;
    const Signal x1 = noise(640, 1), x2 = noise(640, 2), y1 = noise(640, 3), y2 = noise(640, 4), z = noise(640, 5);
    EXPECT_EQ(rig.run(x1, x2), (Signals{x1, x2})) << "muted from the start";

    // Unmuted with cutoff 12000 and wet gain 0.5, like the reference rig.
    rig.send({0, 12000, 0.5});
    reference.send({0, 12000, 0.5});
    const Signals wet = rig.run(x1, x2);
    EXPECT_EQ(wet, reference.run(x1, x2));
    EXPECT_NE(wet[0], x1);

    // While muted the inputs pass unchanged and the delay's state does not advance. After
    // unmuting, the rig matches the reference, which never saw z and the first y1.
    rig.send({1});
    EXPECT_EQ(rig.run(z, y1), (Signals{z, y1}));
    rig.send({0});
    EXPECT_EQ(rig.run(y1, y2), reference.run(y1, y2)) << "the delay's state stood still while muted";
}

TEST(FeedbackDelayStage, SettingsListChangesWhatItReaches)
{
    struct Step {
        list settings;
        bool muted;
        double cutoff, wet;
    };
    const Step steps[] = {
        {{0}, false, 10000, 0.5},
        {{1, 12000}, true, 12000, 0.5},
        {{0, 12000, 0.354813}, false, 12000, 0.354813},
        {{NAN}, true, 12000, 0.354813},
        {{0, NAN, INFINITY}, false, 12000, 0.354813},
        {{}, false, 12000, 0.354813},
    };
    // Each element sets the value in its position: mute, cutoff, wet gain. A NaN mute element
    // mutes, while a NaN cutoff and an infinite wet gain are ignored. An empty list changes
    // nothing, and both lines take the same cutoff and wet gain in every step.
    DelayRig rig;
    const CrossFeedbackDelay& delay = rig.stage.getDelay();
    for (std::size_t k = 0; k < std::size(steps); ++k) {
        rig.send(steps[k].settings);
        EXPECT_EQ(delay.isMuted(), steps[k].muted) << "step " << k;
        for (int line = 0; line < 2; ++line) {
            EXPECT_EQ(delay.getCutoff(line), steps[k].cutoff) << "step " << k;
            EXPECT_EQ(delay.getWetGain(line), steps[k].wet) << "step " << k;
        }
    }
}
