/*
 * Tests for the stereo Limiter through LimiterRig, which sends settings lists stamped with the
 * engine's time and runs two inputs to four outputs. The outputs are the two limited channels,
 * then the two gains the tests read per channel. The seven-item list gives input gain, output
 * gain, look-ahead, ceiling, attack, release and stereo link, as the shipped list shows. The tests
 * cover the conversion to per-sample values, hold and release on an impulse, the peak bound, and
 * linked reduction.
 */
#include "patch/stereo/Limiter.h"
#include "tests/patch/stereo/Stereo2Rig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

using namespace stereo2_test;
using stereo_test::noise;

namespace {

struct LimiterRig {
    explicit LimiterRig(double rate = 48000.0, Index block = 512) { start(limiter, engine, rate, block); }

    // Stamps the limiter with the engine's time before handing over the list.
    void send(const list& settings)
    {
        limiter.updateTime(engine.now);
        limiter.setLimiterSettings(settings);
    }

    Signals run(const Signal& left, const Signal& right, Index block = 512) { return stereo2_test::run(limiter, {left, right}, 4, block); }

    RecordingEngine engine;
    Limiter limiter;
};

// "s[1]" in SPHERE mode 0: +11.5 dB in, -0.1 dB out, 3 ms look-ahead, ceiling -0.2 dB, attack
// 5 ms, release 300 ms, unlinked.
const list shipped{11.5, -0.1, 3, -0.2, 5, 300, 0};
// std::exp(sixty) is 1000, a 60 dB change, so exp(sixty / N) moves a gain 60 dB over N samples;
// 300 ms at 48000 Hz gives N = 14400.
constexpr double sixty = 6.9077552789821;

double peak(const Signal& x, std::size_t from, std::size_t to)
{
    double m = 0.0;
    for (std::size_t i = from; i < to; ++i)
        m = std::max(m, std::fabs(x[i]));
    return m;
}

}  // namespace

// Until settings arrive every output is exactly 0, even for noise scaled by 4; the two delay
// buffers already exist, each 100 ms long.
TEST(Limiter, SilentUntilItsFirstSettingsList)
{
    LimiterRig rig;
    const Signals outs = rig.run(scaled(noise(2048, 1), 4.0), noise(2048, 2));
    for (const auto& out : outs)
        EXPECT_EQ(out, Signal(2048, 0.0));

    const char* names[] = {"gen_05_delay_1_bufferobj", "gen_06_delay_1_bufferobj"};
    ASSERT_EQ(rig.limiter.getNumDataRefs(), 2u);
    for (Index i = 0; i < 2; ++i) {
        const DataRef* ref = rig.limiter.getDataRef(i);
        ASSERT_NE(ref, nullptr);
        EXPECT_STREQ(ref->getName(), names[i]);
        EXPECT_STREQ(ref->getType(), "buffer~");
        EXPECT_EQ(ref->getIndex(), static_cast<DataRefIndex>(i));
        EXPECT_EQ(rig.limiter.getDelayLine(static_cast<int>(i)).getMaxDelay(), 4800u) << "100 ms at 48000 Hz";
    }
    EXPECT_EQ(rig.limiter.getDataRef(2), nullptr);
}

TEST(Limiter, ConvertsItsSettingsAtTheCurrentRate)
{
    constexpr double rate = 48000.0;
    struct Case {
        const char* what;
        list settings;
        double lookahead, attack, release;
    };
    const double instant = std::numeric_limits<double>::max();
    // 3 ms at 48000 Hz is 144 samples of look-ahead, 5 ms gives exp(-sixty / 240) and 300 ms gives
    // exp(sixty / 14400). Times of 0 or below count as one second, 48000 samples, and a release
    // whose factor would overflow counts as instant, stored as the largest double.
    const Case cases[] = {
        {"shipped", shipped, 144.0, std::exp(-sixty / 240.0), std::exp(sixty / 14400.0)},
        {"times of 0 ms last a second", {11.5, -0.1, 0, -0.2, 0, 0, 0}, 0.0, std::exp(-sixty / rate), std::exp(sixty / rate)},
        {"negative times count as 0", {11.5, -0.1, -3, -0.2, -5, -300, 0}, 0.0, std::exp(-sixty / rate), std::exp(sixty / rate)},
        {"a release too short to represent is instant", {11.5, -0.1, 3, -0.2, 5, 1e-300, 0}, 144.0, std::exp(-sixty / 240.0), instant},
    };
    for (const auto& c : cases) {
        LimiterRig rig(rate);
        rig.send(c.settings);
        const Limiter& lim = rig.limiter;
        EXPECT_DOUBLE_EQ(lim.getLookahead(), c.lookahead) << c.what;
        EXPECT_DOUBLE_EQ(lim.getAttackCoefficient(), c.attack) << c.what;
        EXPECT_DOUBLE_EQ(lim.getReleaseFactor(), c.release) << c.what;
        // +11.5 dB is 10^(11.5 / 20) = 3.758374; -0.1 dB and -0.2 dB give 0.988553 and 0.977237,
        // whatever the times.
        EXPECT_NEAR(lim.getInputGain(), 3.758374, 1e-6) << c.what;
        EXPECT_NEAR(lim.getOutputGain(), 0.988553, 1e-6) << c.what;
        EXPECT_NEAR(lim.getCeiling(), 0.977237, 1e-6) << c.what;
    }

    LimiterRig rig(rate);
    rig.send(shipped);
    // Each item is non-finite or, for the 7000 dB ceiling, no finite gain, so all are dropped and
    // the shipped values stay.
    rig.send({NAN, INFINITY, NAN, 7000, -INFINITY, NAN, NAN});
    EXPECT_NEAR(rig.limiter.getCeiling(), 0.977237, 1e-6) << "a ceiling of 7000 dB is no finite gain: ignored";
    EXPECT_NEAR(rig.limiter.getInputGain(), 3.758374, 1e-6);
    EXPECT_DOUBLE_EQ(rig.limiter.getLookahead(), 144.0);
    EXPECT_DOUBLE_EQ(rig.limiter.getReleaseFactor(), std::exp(sixty / 14400.0));
    EXPECT_EQ(rig.limiter.getStereoLink(), 0.0);
}

TEST(Limiter, TimesFollowAChangeOfSampleRate)
{
    LimiterRig rig(44100.0);
    rig.send(shipped);
    EXPECT_DOUBLE_EQ(rig.limiter.getLookahead(), 132.3);

    // The millisecond settings are converted again at the new rate: 3 ms becomes 288 samples, and
    // the delay lines grow to 100 ms, 9600 samples.
    rig.limiter.prepareToProcess(96000.0, 512, false);
    EXPECT_DOUBLE_EQ(rig.limiter.getLookahead(), 288.0);
    EXPECT_DOUBLE_EQ(rig.limiter.getAttackCoefficient(), std::exp(-sixty / 480.0));
    EXPECT_DOUBLE_EQ(rig.limiter.getReleaseFactor(), std::exp(sixty / 28800.0));
    EXPECT_EQ(rig.limiter.getDelayLine(0).getMaxDelay(), 9600u);
}

TEST(Limiter, GainTimingOnAnImpulse)
{
    LimiterRig rig;
    rig.send(shipped);
    // A full-scale impulse at i0, and a quiet probe at i0 + 1800 that reaches the output while the
    // gain is rising again.
    const std::size_t i0 = 48000, n = i0 + 4000, probe = i0 + 1800;
    Signal left = impulse(n, i0);
    left[probe] = 0.1;
    const Signals outs = rig.run(left, Signal(n, 0.0));
    const Limiter& lim = rig.limiter;
    const double ceilingOut = lim.getCeiling() * lim.getOutputGain();
    // A full-scale sample times 3.758374 must come down to 0.977237, so the gain drops to their
    // ratio.
    const double dropped = lim.getCeiling() / lim.getInputGain();  // 0.260016
    const Signal& gain = outs[2];

    EXPECT_EQ(gain[i0], 1.0) << "the fade-in is over after a second";
    // The drop holds for 145 samples, one past the 144-sample look-ahead.
    for (std::size_t j = 1; j <= 145; ++j)
        ASSERT_EQ(gain[i0 + j], dropped) << "held for the look-ahead from the sample after the impulse, j = " << j;
    double expected = dropped;
    std::size_t backAtOne = 0;
    for (std::size_t i = i0 + 146; i < n; ++i) {
        // Release multiplies by the factor each sample, capped at 1: ln(1 / 0.260016) / (sixty /
        // 14400) is about 2808 samples, which after the 146-sample start gives 2954.
        expected = std::min(1.0, expected * lim.getReleaseFactor());
        ASSERT_NEAR(gain[i], expected, 1e-9 * expected) << i - i0;
        if (backAtOne == 0 && gain[i] == 1.0)
            backAtOne = i - i0;
    }
    EXPECT_NEAR(static_cast<double>(backAtOne), 2954.0, 1.0) << "60 dB per 300 ms";

    for (std::size_t i = 0; i < i0 + 144; ++i)
        ASSERT_EQ(outs[0][i], 0.0) << i;
    EXPECT_EQ(outs[0][i0 + 144], ceilingOut) << "the delayed impulse is clamped to the ceiling";
    EXPECT_LT(std::fabs(outs[0][i0 + 145]), 1e-3) << "then only the DC blocker's tail";
    // Dividing by the probe's unlimited level gives the gain actually applied to it.
    const double applied = outs[0][probe + 144] / (0.1 * lim.getInputGain() * lim.getOutputGain());
    EXPECT_GT(applied, 0.8 * gain[probe + 144]);
    EXPECT_LT(applied, 0.92 * gain[probe + 144]) << "on a rise the slow smoother (eight times the attack time) lags the target";
    EXPECT_EQ(outs[1], Signal(n, 0.0));
    EXPECT_EQ(slice(outs[3], i0, n), Signal(n - i0, 1.0)) << "channel 2 is untouched";
}

TEST(Limiter, HoldsAFullScaleSineAtTheCeiling)
{
    LimiterRig rig;
    rig.send(shipped);
    // A 1000 Hz period at 48000 Hz is 48 samples; after one second each period peaks at the bound
    // and the gain sits near 0.26, the ceiling over the input gain.
    const std::size_t n = 72000, settled = 48000, period = 48;
    const Signal x = sine(n, 1000.0, 48000.0, 1.0);
    const Signals outs = rig.run(x, x);
    const double ceilingOut = rig.limiter.getCeiling() * rig.limiter.getOutputGain();

    for (int k = 0; k < 2; ++k) {
        EXPECT_LE(peak(outs[k], 0, n), ceilingOut);
        for (std::size_t from = settled; from < n; from += period)
            ASSERT_NEAR(peak(outs[k], from, from + period), ceilingOut, 1e-12) << "period at " << from;
        for (std::size_t i = settled; i < n; ++i)
            ASSERT_NEAR(outs[2 + k][i], 0.26, 0.01) << i;
    }
}

TEST(Limiter, NeverAboveItsCeilingTimesItsOutputGain)
{
    const std::size_t n = 24000;
    Signal square(n), huge = noise(n, 5), bursts(n, 0.0);
    // A square wave flipping every 50 samples, noise pushed to ±1e200, and bursts of 10 every 4000
    // samples from 3000.
    for (std::size_t i = 0; i < n; ++i)
        square[i] = (i / 50) % 2 == 0 ? 1.0 : -1.0;
    for (auto& v : huge)
        v = v < 0.0 ? -1e200 : 1e200;
    for (std::size_t i = 3000; i < n; i += 4000)
        bursts[i] = 10.0;
    const Signal inputs[] = {noise(n, 3), scaled(noise(n, 4), 100.0), square, huge, bursts};
    const list settings[] = {
        shipped,
        {11.5, -0.1, 3, -0.2, 5, 300, 1},
        {0, 6, 0, -6, 0, 50, 0.5},
        {20, 0, 150, -1, 1, 10, 0},
    };

    for (std::size_t s = 0; s < std::size(settings); ++s) {
        for (std::size_t k = 0; k < std::size(inputs); ++k) {
            LimiterRig rig;
            rig.send(settings[s]);
            // The right channel takes the next input, the last pairing with the first.
            const Signals outs = rig.run(inputs[k], inputs[(k + 1) % std::size(inputs)], 256);
            const double bound = rig.limiter.getCeiling() * rig.limiter.getOutputGain();
            EXPECT_LE(peak(outs[0], 0, n), bound) << "settings " << s << ", input " << k;
            EXPECT_LE(peak(outs[1], 0, n), bound) << "settings " << s << ", input " << k;
        }
    }
}

TEST(Limiter, StereoLinkSharesTheReduction)
{
    // Unlinked, the silent right channel keeps a gain of exactly 1; linked, it follows the left
    // gain sample for sample.
    for (const double link : {0.0, 1.0}) {
        LimiterRig rig;
        rig.send({11.5, -0.1, 3, -0.2, 5, 300, link});
        const std::size_t i0 = 48000, n = i0 + 3000;
        const Signals outs = rig.run(impulse(n, i0), Signal(n, 0.0));
        if (link == 1.0)
            EXPECT_EQ(slice(outs[3], i0, n), slice(outs[2], i0, n));
        else
            EXPECT_EQ(slice(outs[3], i0, n), Signal(n - i0, 1.0));
        EXPECT_LT(outs[2][i0 + 1], 0.3);
    }
}
