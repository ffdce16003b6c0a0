/*
 * Tests for the eight-tap banks OnePoleBank8 and GainBank8. Each fixture prepares a bank at a rate
 * with 16-sample blocks and runs one block with the same input on all eight taps. A value list
 * sets taps from the first one on. Taps the list does not reach, and entries that are not finite,
 * leave the tap as it was: a cutoff of 10000 for the one-pole bank and a gain of 1 for the gain
 * bank. The one-pole coefficient is computed at the next block and is reset when the rate changes.
 * Gains can also come from the bank's generator as levels in dB.
 */
#include "patch/room/TapBanks.h"
#include "tests/patch/room/RoomTestSupport.h"
#include "tests/support/BlockRunner.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace RNBO;

namespace {

constexpr double pi = 3.141592653589793;

template <typename Bank>
struct TapFixture {
    explicit TapFixture(double rate = 48000.0)
    {
        room_test::standalone(bank, engine);
        bank.prepareToProcess(rate, 16, false);
    }

    // One block of 16 samples with the same input on every tap.
    std::vector<std::vector<double>> run(double input)
    {
        return test_support::runBlock(bank, test_support::Signals(8, test_support::Signal(16, input)), 8, 16);
    }

    Engine engine;
    Bank bank;
};

}  // namespace

TEST(TapBanks, AValueListSetsTheTapsItReaches)
{
    struct Case {
        list values;
        std::vector<double> cutoffs;
    };
    // Extra values past the eighth are ignored, and an empty list changes nothing.
    const Case cases[] = {
        {{5, 6, 7}, {5, 6, 7, 10000, 10000, 10000, 10000, 10000}},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 2, 3, 4, 5, 6, 7, 8}},
        {{NAN, 2, INFINITY}, {10000, 2, 10000, 10000, 10000, 10000, 10000, 10000}},
        {{}, std::vector<double>(8, 10000)},
    };
    for (const auto& c : cases) {
        TapFixture<OnePoleBank8> f;
        f.bank.setValueList8(c.values);
        for (Index k = 0; k < 8; ++k)
            EXPECT_EQ(f.bank.getCutoff(k), c.cutoffs[k]) << k;
    }
}

TEST(TapBanks, EachOnePoleFollowsItsCutoffFromTheNextBlock)
{
    const double rate = 48000.0;
    struct Case {
        double cutoff;
        double a0;
    };
    // The feed-forward value is 1 - exp(-2·pi·fc/fs), clamped to between 0.00001 and 0.99999. A
    // cutoff of 0 hits the lower clamp, and twice the rate hits the upper clamp. A cutoff equal to
    // the rate gives 1 - e^(-2·pi), about 0.998, which is under the clamp.
    const Case cases[] = {
        {0, 0.00001},
        {1000, 1 - std::exp(-2 * pi * 1000 / rate)},
        {rate, 1 - std::exp(-2 * pi)},
        {2 * rate, 0.99999},
    };
    TapFixture<OnePoleBank8> f(rate);
    list cutoffs;
    for (const auto& c : cases)
        cutoffs.push(c.cutoff);
    f.bank.setValueList8(cutoffs);
    EXPECT_EQ(f.bank.getFeedforward(0), 0.0);  // nothing is computed before the block

    const auto out = f.run(1.0);  // a unit step
    for (Index k = 0; k < 4; ++k) {
        const double a0 = cases[k].a0;
        EXPECT_NEAR(f.bank.getFeedforward(k), a0, 1e-15) << k;
        for (std::size_t i = 0; i < 16; ++i)
            EXPECT_NEAR(out[k][i], 1 - std::pow(1 - a0, static_cast<double>(i + 1)), 1e-12) << k << ", " << i;
    }
}

TEST(TapBanks, ANewSampleRateRestartsTheFiltersFromSilence)
{
    TapFixture<OnePoleBank8> f(48000.0);
    f.bank.setValueList8({1000});
    f.run(1.0);
    f.bank.prepareToProcess(96000.0, 16, false);
    // A zero input right after the rate change gives exactly 0 only if the state from the earlier
    // step was cleared.
    EXPECT_EQ(f.run(0.0)[0][0], 0.0);
    EXPECT_NEAR(f.bank.getFeedforward(0), 1 - std::exp(-2 * pi * 1000 / 96000.0), 1e-15);
}

TEST(TapBanks, EachGainScalesItsTapAndFollowsItsGenerator)
{
    TapFixture<GainBank8> f;
    f.bank.setValueList8({0, 2, 0.5});
    const auto out = f.run(3.0);
    EXPECT_EQ(out[0], std::vector<double>(16, 0.0));
    EXPECT_EQ(out[1], std::vector<double>(16, 6.0));
    EXPECT_EQ(out[2], std::vector<double>(16, 1.5));
    // Tap 7 got no value, so it passes its input at gain 1.
    EXPECT_EQ(out[7], std::vector<double>(16, 3.0));

    // The generator's levels in dB arrive as linear gains.
    f.bank.getGenerator().setRangeList({-6, 0, 1});
    EXPECT_NEAR(f.bank.getGain(0), std::pow(10.0, -6.0 / 20.0), 1e-15);
    EXPECT_NEAR(f.bank.getGain(7), 1.0, 1e-15);
}
