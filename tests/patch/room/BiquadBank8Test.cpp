/*
 * Tests an eight-band filter bank in which band k filters input k into output k. The checks cover
 * silence before any coefficients, lists that set every band or one named band, what preparation
 * does to history and coefficients, and sample-exact agreement with a separate BiquadFilter per
 * band. The fixture attaches the bank to an engine and prepares it at 48 kHz with 8-sample blocks.
 * Each test then pushes whole blocks through runBlock.
 */
#include "patch/room/BiquadBank8.h"
#include "tests/patch/room/RoomTestSupport.h"
#include "tests/support/BlockRunner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

using namespace RNBO;

namespace {

struct BankFixture {
    BankFixture()
    {
        room_test::standalone(bank, engine);
        // The preparation test relies on this rate and block size: preparing again with the same
        // pair keeps the history.
        bank.prepareToProcess(48000.0, 8, false);
    }

    // One block with `inputs` inputs, each 1, 2, ..., 8 times (input number); all eight outputs.
    std::vector<std::vector<double>> run(std::size_t inputs, bool silent = false)
    {
        std::vector<std::vector<double>> in(inputs, std::vector<double>(8));
        for (std::size_t k = 0; k < inputs; ++k)
            for (std::size_t i = 0; i < 8; ++i)
                in[k][i] = silent ? 0.0 : static_cast<double>((i + 1) * (k + 1));
        // For example, with inputs = 3, input 3 holds 3, 6, ..., 24, and outputs 4 to 8 have no
        // input behind them.
        return test_support::runBlock(bank, in, 8, 8, -1.0);
    }

    Engine engine;
    BiquadBank8 bank;
};

}  // namespace

TEST(BiquadBank8, BandsAreSilentUntilCoefficientsArriveAndThenFilterTheirOwnInput)
{
    BankFixture f;
    for (const auto& out : f.run(8))
        EXPECT_EQ(out, std::vector<double>(8, 0.0));

    // Only the first weight is 1, so each band passes its input unchanged. The sixth value does
    // not show in the output.
    f.bank.setAllBandCoefficients({1, 0, 0, 0, 0, 7});
    // Only three inputs are passed, so bands 4 to 8 get no signal and must stay at 0.
    auto out = f.run(3);
    for (std::size_t k = 0; k < 8; ++k)
        for (std::size_t i = 0; i < 8; ++i)
            EXPECT_EQ(out[k][i], k < 3 ? static_cast<double>((i + 1) * (k + 1)) : 0.0);

    // Three numbers change only the feed-forward weights.
    f.bank.setAllBandCoefficients({0.5, 0.25, 0});
    // This list leaves every band as the three-number list set it.
    f.bank.setAllBandCoefficients({NAN, INFINITY});
    const BiquadCoefficients expected{0.5, 0.25, 0, 0, 0, 0};
    EXPECT_EQ(f.bank.getBandCoefficients(5), expected);
    out = f.run(1);
    // Input 1 ended the previous block at 8, so the first output is 0.5·1 + 0.25·8 = 2.5.
    EXPECT_EQ(out[0][0], 0.5 * 1 + 0.25 * 8);  // the previous block's last input is kept
    EXPECT_EQ(out[0][7], 0.5 * 8 + 0.25 * 7);
}

TEST(BiquadBank8, ARoutedListReachesOnlyTheBandItNames)
{
    const BiquadCoefficients zero{};
    const BiquadCoefficients passing{1, 0, 0, 0, 0, 0};
    struct Case {
        list routed;
        Index changedBand;  // 8: none
    };
    // The first number is a band from 1 to 8 and the next five are its coefficients. 3 sets band
    // index 2, and a seventh number is ignored. A lone number, 0, 9, a fraction or an empty list
    // changes no band.
    const Case cases[] = {
        {{3, 1, 0, 0, 0, 0}, 2}, {{8, 1, 0, 0, 0, 0, 5}, 7}, {{3}, 8}, {{0, 1, 0, 0, 0, 0}, 8},
        {{9, 1, 0, 0, 0, 0}, 8}, {{2.5, 1, 0, 0, 0, 0}, 8}, {{}, 8},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh bank, so no earlier case's coefficients carry over.
        BankFixture f;
        f.bank.routeBandCoefficients(c.routed);
        for (Index band = 0; band < 8; ++band)
            EXPECT_EQ(f.bank.getBandCoefficients(band), band == c.changedBand ? passing : zero) << band;
    }
}

TEST(BiquadBank8, AnEffectivePreparationClearsTheHistoriesAndKeepsTheCoefficients)
{
    BankFixture f;
    f.bank.setAllBandCoefficients({1, 0, 0, -0.5, 0});  // y = x + 0.5 y[n-1]
    f.run(8);
    f.bank.prepareToProcess(48000.0, 8, false);
    EXPECT_NE(f.run(8, true)[0][0], 0.0);  // the same rate and size keep the history

    // A different rate clears the history, so silent input now gives only zeros.
    f.bank.prepareToProcess(44100.0, 8, false);
    EXPECT_EQ(f.run(8, true)[0], std::vector<double>(8, 0.0));
    f.bank.prepareToProcess(44100.0, 8, true);
    EXPECT_EQ(f.bank.getBandCoefficients(4)[3], -0.5);
    // The history is empty and the first weight is 1, so an input of 1 gives 1 + 0.5·0 = 1.
    EXPECT_EQ(f.run(1)[0][0], 1.0);
}

TEST(BiquadBank8, EachBandGivesTheSamplesOfItsOwnBiquadFilter)
{
    // The bands run side by side; each must give what a BiquadFilter of its own gives, also when
    // a neighbour's output runs away (history cleared, sample 0) and for bad inputs, in the
    // baseline code and then in the AVX2 code where the processor has AVX2.
    for (const bool baseline : {true, false}) {
        if (!baseline && !wide::usesAvx2())
            GTEST_SKIP() << "no AVX2 on this processor: the baseline code alone was checked";
        SCOPED_TRACE(baseline ? "baseline code" : "AVX2 code");
        // These are created only for the baseline pass and destroyed when that loop pass ends.
        std::unique_ptr<room_test::BaselineRegisters> registers;
        if (baseline)
            registers = std::make_unique<room_test::BaselineRegisters>();
        BankFixture f;
        const BiquadCoefficients bands[8] = {
            {0.2, 0.3, 0.1, -0.5, 0.2, 0},   {1.0, 0.0, 0.0, -2.5, 1.0, 0},  // band 2 grows until it overflows
            {0.9, -1.2, 0.4, -1.1, 0.3, 0},  {1e-300, 0, 0, 0, 0, 0},         // band 4 gives subnormal samples
            {0.5, 0.5, 0.5, 0.1, -0.2, 0},   {1e300, 0, 0, -1e10, 0, 0},     // band 6 overflows every other sample
            {0.01, 0.02, 0.01, -1.9, 0.91, 0}, {1, 0, 0, 0, 0, 0},
        };
        for (Index k = 0; k < 8; ++k)
            f.bank.setBandCoefficients(k, bands[k].data(), 5);
        BiquadFilter reference[8];
        for (auto& filter : reference)
            filter.prepare();

        std::uint32_t noise = 99;
        for (int block = 0; block < 400; ++block) {
            std::vector<std::vector<double>> in(8, std::vector<double>(8));
            for (auto& channel : in)
                for (auto& x : channel) {
                    // A linear congruential step with seed 99 gives the same noise on every run,
                    // scaled into [-0.5, 0.5).
                    noise = noise * 1664525u + 1013904223u;
                    x = static_cast<double>(noise) / 4294967296.0 - 0.5;
                }
            if (block == 7)
                in[0][3] = NAN, in[1][0] = INFINITY, in[7][5] = 1e-310;
            std::vector<std::vector<double>> out(8, std::vector<double>(8));
            std::vector<const double*> ins;
            std::vector<double*> outs;
            for (std::size_t k = 0; k < 8; ++k) {
                ins.push_back(in[k].data());
                outs.push_back(out[k].data());
            }
            f.bank.process(ins.data(), 8, outs.data(), 8, 8);
            for (std::size_t k = 0; k < 8; ++k)
                for (std::size_t i = 0; i < 8; ++i)
                    ASSERT_EQ(out[k][i], reference[k].process(in[k][i], bands[k])) << "band " << k << ", block " << block << ", sample " << i;
        }
    }
}
