/*
 * Tests DualFilterStage, which runs two FilterSubStage bands on a stereo pair, either on left and
 * right or on mid and side. Each band's detector is fed either from its own input or from the sum
 * of both. The outputs are checked against bands run alone on inputs built here with the same
 * 0.707 sums and differences, so the stage must equal that composition exactly. Settings arrive as
 * one list: channel mode, detector choice, then nine values per band. send sets the time before
 * each of the two setters.
 */
#include "patch/stereo/DualFilterStage.h"
#include "patch/stereo/FilterSubStage.h"
#include "tests/patch/stereo/Stereo2Rig.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace stereo2_test;
using stereo_test::noise;

namespace {

constexpr double fs = 44100.0;
constexpr Index blockSize = 64;

// The bands of "s[2]" in SPHERE mode 0: high shelves at 4800 and 6700 Hz, threshold -26 dB, ratio 15.
const std::vector<double> band1Settings{1, 4800, 1, -26, 3, 6, 15, 0.4, -1};
// Nine values per band in the order FilterSubStage::applySettingsList takes them.
const std::vector<double> band2Settings{1, 6700, 1, -26, 1, 5, 15, 0.9, -1};

// Channel mode and detector choice first, then band 1's nine values, then band 2's.
list settingsFor(double mode, double detector)
{
    list settings{mode, detector};
    for (double v : band1Settings)
        settings.push(v);
    for (double v : band2Settings)
        settings.push(v);
    return settings;
}

struct DualRig {
    DualRig() { start(stage, engine, fs, blockSize); }

    void send(const list& settings)
    {
        stage.updateTime(engine.now);
        stage.setChannelMode(settings);
        stage.updateTime(engine.now);
        stage.setBandSettings(settings);
    }

    // Four outputs: left and right audio, then band 1's and band 2's gain.
    Signals run(const Signal& left, const Signal& right) { return stereo2_test::run(stage, {left, right}, 4, blockSize); }

    RecordingEngine engine;
    DualFilterStage stage;
};

// One band on its own, fed like the stage feeds it.
Signals bandAlone(const std::vector<double>& settings, const Signal& audio, const Signal& detector)
{
    RecordingEngine engine;
    FilterSubStage band;
    start(band, engine, fs, blockSize);
    band.updateTime(engine.now);
    band.applySettingsList(settings.data(), settings.size());
    return run(band, {audio, detector}, 2, blockSize);
}

// Sum (sign 1) or difference (sign -1) scaled by 0.707; the same matrix takes left/right to
// mid/side and back.
Signal combined(const Signal& a, const Signal& b, double sign)
{
    Signal out(a.size());
    for (std::size_t i = 0; i < a.size(); ++i)
        out[i] = (a[i] + sign * b[i]) * 0.707;
    return out;
}

const Signal left = noise(4096, 1);
const Signal right = scaled(noise(4096, 2), 0.3);

}  // namespace

TEST(DualFilterStage, BandsWorkOnLeftRightOrMidSideWithTheChosenDetectors)
{
    struct Case {
        double mode, detector;
    };
    for (const Case c : {Case{1, 1}, Case{2, 1}, Case{1, 2}, Case{2, 2}}) {
        DualRig rig;
        rig.send(settingsFor(c.mode, c.detector));
        const Signals outs = rig.run(left, right);

        const bool midSide = c.mode == 2;
        // In mid/side mode band 1 gets mid and band 2 gets side; detector choice 2 feeds both
        // bands the 0.707 sum of their inputs.
        const Signal band1In = midSide ? combined(left, right, 1.0) : left;
        const Signal band2In = midSide ? combined(left, right, -1.0) : right;
        const Signal sum = combined(band2In, band1In, 1.0);
        const Signals band1 = bandAlone(band1Settings, band1In, c.detector == 2 ? sum : band1In);
        const Signals band2 = bandAlone(band2Settings, band2In, c.detector == 2 ? sum : band2In);

        const std::string what = "mode " + std::to_string(c.mode) + ", detector " + std::to_string(c.detector);
        // Mid/side results go back through the same matrix; outputs 3 and 4 are each band's gain
        // signal.
        EXPECT_EQ(outs[0], midSide ? combined(band1[0], band2[0], 1.0) : band1[0]) << what;
        EXPECT_EQ(outs[1], midSide ? combined(band1[0], band2[0], -1.0) : band2[0]) << what;
        EXPECT_EQ(outs[2], band1[1]) << what;
        EXPECT_EQ(outs[3], band2[1]) << what;
    }
}

TEST(DualFilterStage, ChannelModeChoosesThePathWithFlatBands)
{
    struct Case {
        double mode;
        double gain;  // 1: left/right, 0.999698: mid/side and back, 0: silence
    };
    // Fractional modes act as the whole number below, so 1.5 acts as 1 and 2.9 as 2, while 3, 0
    // and NaN silence both channels. The mid/side round trip scales by 2 × 0.707² = 0.999698.
    const Case cases[] = {{1, 1.0}, {1.5, 1.0}, {2, 0.999698}, {2.9, 0.999698}, {3, 0.0}, {0, 0.0}, {NAN, 0.0}};
    for (const auto& c : cases) {
        DualRig rig;
        // A one-element list sets only the channel mode, so the bands keep their flat start-up
        // settings.
        rig.send({c.mode});
        const Signals outs = rig.run(left, right);
        for (std::size_t i = 0; i < left.size(); ++i) {
            ASSERT_NEAR(outs[0][i], left[i] * c.gain, 1e-12) << "mode " << c.mode << ", sample " << i;
            ASSERT_NEAR(outs[1][i], right[i] * c.gain, 1e-12) << "mode " << c.mode << ", sample " << i;
        }
        // Flat bands give a constant gain of 1.
        EXPECT_EQ(outs[2], Signal(left.size(), 1.0));
    }

    DualRig rig;
    PatcherState state;
    rig.stage.getPreset(state);
    // A fresh stage's preset holds these four keys, all null.
    EXPECT_EQ(presetToJsonText(state), R"({"__sps":{"MS":null,"ST":null,"p_obj-49":null,"p_obj-53":null}})");
    rig.send(settingsFor(2, 2));
    // The band frequencies from the earlier full list are kept as well as the detector choice.
    rig.send({1});
    EXPECT_EQ(rig.stage.getChannelSelect(), 1.0);
    EXPECT_EQ(rig.stage.getDetectorSelect(), 2.0) << "a list of one element sets the channel mode only";
    EXPECT_EQ(rig.stage.getBand1().getBandFrequency(), 4800.0);
    EXPECT_EQ(rig.stage.getBand2().getBandFrequency(), 6700.0);
}

TEST(DualFilterStage, GainOutputsLeftMissingChangeNothingElse)
{
    // A loud detector, a threshold that glides mid-way and blocks that put the bands' update
    // points inside blocks.
    const Signal loud = scaled(noise(6000, 4), 2.5);
    const Signal quiet = scaled(noise(6000, 5), 0.2);
    // Runs the same settings and change with four outputs or with two, keeping only the two audio
    // channels for comparison.
    const auto runWith = [&](Index numOutputs) {
        DualRig rig;
        rig.send(settingsFor(2, 2));
        // Blocks of 37 and then 53 samples put the bands' update points inside blocks.
        Signals first = run(rig.stage, {slice(loud, 0, 3000), slice(quiet, 0, 3000)}, numOutputs, 37);
        // Eleven elements: mode, detector and nine values for band 1 only. Its threshold moves
        // from -26 to -40 dB and so starts a glide during the second run.
        list change{1, 1, 0, 2000, 2, -40, 1, 30, 8, 3, -0.5};
        rig.send(change);
        const Signals second = run(rig.stage, {slice(loud, 3000, 6000), slice(quiet, 3000, 6000)}, numOutputs, 53);
        for (std::size_t k = 0; k < 2; ++k)
            first[k].insert(first[k].end(), second[k].begin(), second[k].end());
        first.resize(2);
        return first;
    };
    const Signals withGains = runWith(4);
    const Signals withoutGains = runWith(2);
    // Leaving out the gain outputs must not change a single audio sample.
    for (std::size_t k = 0; k < 2; ++k)
        for (std::size_t i = 0; i < withGains[k].size(); ++i)
            ASSERT_EQ(withoutGains[k][i], withGains[k][i]) << "output " << k + 1 << ", sample " << i;
}
