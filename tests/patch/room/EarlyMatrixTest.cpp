/*
 * Checks the early matrix and its settings mapper. The matrix folds eight inputs into two outputs,
 * one biquad per side. A fixture prepares it at 48 kHz with blocks of 4 and drives input k with
 * 2^(k-1), so each output sum is a distinct pattern that shows which inputs a side takes and with
 * what weight. Further checks cover coefficient lists that give only some positions, a new rate
 * that clears the biquads but keeps their coefficients, and the mapper turning two inlet values
 * into four-value level lists.
 */
#include "patch/room/EarlyMatrix.h"
#include "tests/patch/room/RoomTestSupport.h"
#include "tests/support/BlockRunner.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace RNBO;
using room_test::RecordingReceiver;

namespace {

struct MatrixFixture {
    MatrixFixture()
    {
        room_test::standalone(matrix, engine);
        matrix.prepareToProcess(48000.0, 4, false);
    }

    // One block of 4 samples; input k (1 to 8) is 2^(k - 1) at every sample.
    std::vector<std::vector<double>> run(bool silent = false)
    {
        std::vector<std::vector<double>> in(8, std::vector<double>(4));
        for (std::size_t k = 0; k < 8; ++k)
            std::fill(in[k].begin(), in[k].end(), silent ? 0.0 : std::ldexp(1.0, static_cast<int>(k)));
        // Runs one block of four samples and returns both outputs.
        return test_support::runBlock(matrix, in, 2, 4, -1.0);
    }

    Engine engine;
    EarlyMatrix matrix;
};

}  // namespace

TEST(EarlyMatrix, FoldsTheTapsIntoTwoSidesThroughItsBiquads)
{
    MatrixFixture f;
    // All coefficients are still zero, so both biquads output silence.
    EXPECT_EQ(f.run()[0], std::vector<double>(4, 0.0));  // no coefficients yet

    // Only the first coefficient is 1 and the rest stay 0, so each biquad passes its input
    // unchanged and the output is the raw weighted sum.
    f.matrix.setBiquadCoefficients({1});
    const auto out = f.run();
    // Left takes inputs 1, 2, 3, 5 and 8 with input 1 at -0.5; right takes inputs 1, 4, 6 and 7.
    EXPECT_EQ(out[0], std::vector<double>(4, -0.5 * 1 + 2 + 4 + 16 + 128));
    EXPECT_EQ(out[1], std::vector<double>(4, 1 + 8 + 32 + 64));
}

TEST(EarlyMatrix, CoefficientListsSetThePositionsTheyHold)
{
    MatrixFixture f;
    f.matrix.setBiquadCoefficients({1, 2, 3, 4, 5, 6});
    f.matrix.setBiquadCoefficients({7, NAN, 9});
    // Positions a shorter list leaves out and the NaN keep their old values, and the sixth entry
    // stays 0 even though the first list gave it 6.
    const BiquadCoefficients expected{7, 2, 9, 4, 5, 0};
    EXPECT_EQ(f.matrix.getCoefficients(), expected);
}

TEST(EarlyMatrix, ANewRateRestartsBothBiquadsAndKeepsTheCoefficients)
{
    MatrixFixture f;
    f.matrix.setBiquadCoefficients({1, 0, 0, -0.5, 0});
    f.run();
    EXPECT_NE(f.run(true)[1][0], 0.0);
    f.matrix.prepareToProcess(44100.0, 4, false);
    const auto out = f.run(true);
    EXPECT_EQ(out[0][0], 0.0);
    EXPECT_EQ(out[1][0], 0.0);
    EXPECT_EQ(f.matrix.getCoefficients()[3], -0.5);
}

TEST(EarlyMatrix, TheMapperTurnsTwoValuesIntoLevelLists)
{
    struct Case {
        std::vector<std::pair<int, double>> inlets;  // (inlet, value), in order
        std::vector<std::vector<double>> sent;
    };
    // Positions 1 and 4 move by 0.12 per unit from bases of -12 and -6: inlet 1 at 20 gives 20 *
    // 0.12 - 12 = -9.6 and inlet 2 at 10 gives -4.8. Exactly -100 on inlet 1 gives -1011, while
    // values just beyond -100 and 0 follow the slope. In the last case, infinity on inlet 2 sends
    // nothing, so only three lists are recorded.
    const Case cases[] = {
        {{{2, 0}, {1, 0}}, {{-12, 0, -3, -6}, {-12, 0, -3, -6}, {-12, 0, -3, -6}, {-12, 0, -3, -6}}},
        {{{2, 10}, {1, -50}},
         {{-12, 0, -3, -4.8}, {-12, -1.2, -3, -4.8}, {-12.57, -1.2, -3, -4.8}, {-24.6112, -1.2, -3, -4.8}}},
        {{{1, -100}}, {{-1011, 0, -3, -6}}},
        {{{1, 20}}, {{-9.6, 0, -3, -6}}},
        {{{1, -100.0001}}, {{-100.0001 * 0.12 - 12, 0, -3, -6}}},
        {{{1, 0.0001}}, {{0.0001 * 0.12 - 12, 0, -3, -6}}},
        {{{2, -20}, {1, NAN}, {2, INFINITY}}, {{-12, 0, -3, -8.4}, {-12, 2.4, -3, -8.4}, {-13.14, 2.4, -3, -8.4}}},
    };
    for (const auto& c : cases) {
        Engine engine;
        RecordingReceiver receiver;
        MatrixSettingsMapper mapper(receiver);
        room_test::standalone(mapper, engine);
        // The order matters because each inlet keeps its last value for the lists that the other
        // inlet sends.
        for (const auto& [inlet, value] : c.inlets)
            inlet == 1 ? mapper.setLevelInlet1(value) : mapper.setLevelInlet2(value);
        ASSERT_EQ(receiver.received.size(), c.sent.size());
        for (std::size_t i = 0; i < c.sent.size(); ++i)
            room_test::expectNear(receiver.received[i].items, c.sent[i], 1e-4);
    }
}

TEST(EarlyMatrix, MapperLevelsReachTheBiquadsThroughTheDesigner)
{
    MatrixFixture f;
    f.matrix.getMapper().setLevelInlet2(0);
    const BiquadCoefficients& c = f.matrix.getCoefficients();
    // These are the coefficients the designer gives for the levels (-12, 0, -3, -6) at 48 kHz, the
    // same numbers that the early reflections test filters with.
    room_test::expectNear({c.begin(), c.end()}, {0.12932755, -0.23502787, 0.10641355, -1.8683057, 0.87114511, 0}, 1e-7);
}
