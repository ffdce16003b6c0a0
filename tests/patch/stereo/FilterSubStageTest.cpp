/*
 * Tests FilterSubStage, one band of a dynamic equaliser. A filtered detector signal drives an
 * envelope that is compared with a threshold, and the resulting gain sets a shelf or peaking
 * filter on the audio and appears as the second output. Settings come as a list of up to nine
 * values: kind, frequency, Q, threshold, attack, release, ratio, make-up and gain scale. The tests
 * cover the flat start-up state, the choice of filter types, the threshold glide, the steady gain,
 * the sample-accurate make-up and stability with zero or negative times.
 */
#include "patch/stereo/FilterSubStage.h"
#include "tests/patch/stereo/Stereo2Rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace stereo2_test;
using stereo_test::noise;

namespace {

constexpr double fs = 44100.0;

struct SubStageRig {
    explicit SubStageRig(Index block = 64) { start(stage, engine, fs, block); }

    void send(const list& settings)
    {
        stage.updateTime(engine.now);
        stage.applySettingsList(settings);
    }

    // Output 1 is the filtered audio, output 2 the gain.
    Signals run(const Signal& audio, const Signal& detector, Index block = 64) { return stereo2_test::run(stage, {audio, detector}, 2, block); }

    RecordingEngine engine;
    FilterSubStage stage;
};

Signal joined(std::initializer_list<Signal> parts)
{
    Signal x;
    for (const auto& p : parts)
        x.insert(x.end(), p.begin(), p.end());
    return x;
}

}  // namespace

TEST(FilterSubStage, StartsAsAFlatHighShelfWithUnitGain)
{
    SubStageRig rig;
    const Signal x = noise(1024, 1);
    // Ratio 1 at start-up, so even a loud detector leaves the audio unchanged to within 1e-12.
    const Signals outs = rig.run(x, scaled(noise(1024, 2), 3.0));
    EXPECT_EQ(outs[1], Signal(1024, 1.0)) << "ratio 1: no gain change";
    for (std::size_t i = 0; i < x.size(); ++i)
        ASSERT_NEAR(outs[0][i], x[i], 1e-12) << i;
    EXPECT_EQ(rig.stage.getDetectorType(), HighPass);
    EXPECT_EQ(rig.stage.getEqType(), HighShelf);
}

TEST(FilterSubStage, BandKindSelectsBothFilterTypes)
{
    struct Case {
        double kind;
        std::int64_t detector, eq;
    };
    // Each case starts from band kind 2 (band-pass detector, peaking equaliser).
    const Case cases[] = {
        {0, LowPass, LowShelf},      {1, HighPass, HighShelf}, {2, BandPass, Peaking},  {1.4, HighPass, HighShelf},
        {-0.4, LowPass, LowShelf},   {2.5, BandPass, Peaking}, {-0.6, BandPass, Peaking}, {NAN, BandPass, Peaking},
        {1e10, BandPass, Peaking},   {-INFINITY, BandPass, Peaking},
    };
    // 1.4 acts as 1 and -0.4 as 0. The values -0.6, 2.5, NaN, 1e10 and -infinity keep the previous
    // kind 2.
    for (const auto& c : cases) {
        SubStageRig rig;
        rig.send({2});
        rig.send({c.kind});
        EXPECT_EQ(rig.stage.getDetectorType(), c.detector) << "kind " << c.kind;
        EXPECT_EQ(rig.stage.getEqType(), c.eq) << "kind " << c.kind;
    }

    SubStageRig rig;
    // Three elements: kind, frequency, Q.
    rig.send({0, 500, 2});
    EXPECT_EQ(rig.stage.getBandFrequency(), 500.0);
    EXPECT_EQ(rig.stage.getBandQ(), 2.0);
    EXPECT_EQ(rig.stage.getThresholdRamp().getNumSegments(), 0u) << "a list of three leaves the compressor alone";
    rig.send({1, NAN, 0.7, -10, 3, 6, 15, 0.4, -2, 99});
    EXPECT_EQ(rig.stage.getBandFrequency(), 500.0) << "a frequency that is not a number is ignored";
    EXPECT_EQ(rig.stage.getBandQ(), 0.7);
    EXPECT_EQ(rig.stage.getGainScale(), -2.0) << "the ninth element; the tenth is ignored";
}

TEST(FilterSubStage, ThresholdGlidesOverTenMilliseconds)
{
    SubStageRig rig;
    rig.send({1, 1000, 1, -26});
    const Signal silence(64, 0.0);
    for (int block = 1; block <= 8; ++block) {
        rig.run(silence, silence);
        // The threshold glides from 0 to -26 over 441 samples, so it is -26 × 64 / 441 ≈ -3.77
        // after one block and holds -26 from the seventh block (448 samples) on.
        const double expected = -26.0 * std::min(1.0, 64.0 * block / 441.0);
        EXPECT_NEAR(rig.stage.getThresholdRamp().getValue(), expected, 1e-12) << "after " << 64 * block << " samples";
    }
    EXPECT_EQ(rig.stage.getThresholdRamp().getValue(), -26.0);
}

TEST(FilterSubStage, SteadyGainBelowAndAboveTheThreshold)
{
    // Low-pass detector and low shelf at 1000 Hz; threshold -26 dB, ratio 15, make-up 0.4 dB.
    // A constant detector level below 10^(-26/20) = 0.0501 leaves only the make-up; a level of
    // 0.5 settles the envelope on 0.5 - 0.0501, a cut of (20 log10 0.5 + 26) (1 - 1/15) dB.
    struct Case {
        double level;
        double gainDb;
    };
    const Case cases[] = {{0.01, 0.4}, {0.5, 0.4 - (20.0 * std::log10(0.5) + 26.0) * (1.0 - 1.0 / 15.0)}};
    // One second of a 100 Hz sine; only the last period of 441 samples is checked, after the
    // envelope has settled.
    const std::size_t n = 44100, period = 441;
    for (const auto& c : cases) {
        SubStageRig rig;
        rig.send({0, 1000, 1, -26, 3, 6, 15, 0.4, -1});
        const Signals outs = rig.run(sine(n, 100.0, fs, 0.5), Signal(n, c.level));
        const double gain = std::pow(10.0, c.gainDb / 20.0);
        for (std::size_t i = n - period; i < n; ++i)
            ASSERT_NEAR(outs[1][i], gain, 1e-9 * gain) << "level " << c.level << ", sample " << i;

        double peak = 0.0;
        for (std::size_t i = n - period; i < n; ++i)
            peak = std::max(peak, std::fabs(outs[0][i]));
        // The expected peak follows the cookbook low shelf (type 5, slope 1) at 100 Hz with the
        // settled gain.
        const double shelf = stereo_test::magnitude(stereo_test::cookbook(5, 1000, 1, c.gainDb, fs), 100.0, fs);
        EXPECT_NEAR(peak, 0.5 * shelf, 1e-3 * shelf) << "level " << c.level << ": the low shelf follows the gain";
    }
}

TEST(FilterSubStage, MakeupSwitchesAtTheEventsSample)
{
    SubStageRig rig;
    const Signal silence(64, 0.0);
    rig.run(silence, silence);
    // The block starts at 64 samples and the event is 20 samples later, so the change lands on
    // sample 20 of the next block.
    rig.engine.now = 64.0 / 44.1;
    rig.stage.updateTime(rig.engine.now + 20.0 / 44.1);
    // Threshold 0 dB and ratio 1 keep the compressor out, so only the 6 dB make-up moves the gain,
    // to 10^0.3 ≈ 1.995.
    rig.stage.applySettingsList({1, 1000, 1, 0, 10, 100, 1, 6});
    const Signals outs = rig.run(silence, silence);
    for (std::size_t i = 0; i < 64; ++i)
        ASSERT_EQ(outs[1][i], i < 20 ? 1.0 : std::pow(10.0, 6.0 * 0.05)) << i;
}

TEST(FilterSubStage, ZeroOrNegativeTimesNeverDestabilise)
{
    // Ramps settle in the leading silence; then a loud detector burst and silence again.
    const Signal detector = joined({Signal(1024, 0.0), Signal(4096, 0.5), Signal(8192, 0.0)});
    const Signal audio = noise(detector.size(), 3);
    const auto runWith = [&](double attack, double release) {
        SubStageRig rig;
        rig.send({0, 1000, 1, -26, attack, release, 15, 0, -1});
        return rig.run(audio, detector);
    };

    // With an attack of 0 or below the envelope never rises, and the gain stays 1 throughout.
    for (const double attack : {0.0, -5.0}) {
        const Signals outs = runWith(attack, 100.0);
        for (std::size_t i = 0; i < detector.size(); ++i)
            ASSERT_NEAR(outs[1][i], 1.0, 1e-12) << "attack " << attack << ": the envelope cannot rise, sample " << i;
    }

    // With a release of 0 the gain stays at its reduced value after the burst instead of
    // recovering.
    const Signals held = runWith(3.0, 0.0);
    const auto tail = slice(held[1], detector.size() - 8192, detector.size());
    EXPECT_LT(tail.front(), 0.5);
    EXPECT_EQ(*std::min_element(tail.begin(), tail.end()), *std::max_element(tail.begin(), tail.end())) << "a release of 0 ms holds";
    // A release of -5 must give exactly the output of a release of 0.
    EXPECT_EQ(runWith(3.0, -5.0), held) << "a negative release counts as 0";
    for (const auto& out : held)
        for (double v : out)
            ASSERT_TRUE(std::isfinite(v));
}
