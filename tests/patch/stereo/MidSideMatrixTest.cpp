/*
 * Checks the sum-and-difference matrix. It maps (left, right) to (0.707·(left+right),
 * 0.707·(left−right)) and reads a missing second input as zeros. Applied twice, it returns each
 * input times 2·0.707² = 0.999698. The fixture sets up two instances the same way, at 44.1 kHz
 * with 16-frame blocks, so one can encode and the other decode.
 */
#include "patch/stereo/MidSideMatrix.h"
#include "tests/patch/stereo/FilterReference.h"

#include <gtest/gtest.h>

#include <vector>

using namespace RNBO;

namespace {

struct MatrixFixture : ::testing::Test {
    MatrixFixture()
    {
        for (MidSideMatrix* m : {&st, &ms}) {
            m->initialize();
            m->prepareToProcess(44100.0, 16, false);
        }
    }
    MidSideMatrix st, ms;
};

}  // namespace

TEST_F(MatrixFixture, SumAndDifferenceScaledBy0707)
{
    struct Case {
        double in1, in2, out1, out2;
    };
    // Worked case: (0.5, −0.25) gives 0.707·0.25 = 0.17675 and 0.707·0.75 = 0.53025.
    const Case cases[] = {{1, 1, 1.414, 0}, {1, 0, 0.707, 0.707}, {0, 1, 0.707, -0.707}, {0.5, -0.25, 0.17675, 0.53025}};
    for (const auto& c : cases) {
        // Outputs start at 9, so a sample the matrix never writes fails the check.
        double a = c.in1, b = c.in2, y1 = 9, y2 = 9;
        const double* ins[] = {&a, &b};
        double* outs[] = {&y1, &y2};
        st.process(ins, 2, outs, 2, 1);
        EXPECT_DOUBLE_EQ(y1, c.out1) << c.in1 << ", " << c.in2;
        EXPECT_DOUBLE_EQ(y2, c.out2) << c.in1 << ", " << c.in2;
    }
}

TEST_F(MatrixFixture, RoundTripReturnsTheInputTimes0999698)
{
    const std::vector<double> left = stereo_test::noise(16, 7), right = stereo_test::noise(16, 8);
    std::vector<double> mid(16), side(16), backLeft(16), backRight(16);
    const double* ins[] = {left.data(), right.data()};
    double* sumDiff[] = {mid.data(), side.data()};
    st.process(ins, 2, sumDiff, 2, 16);
    const double* msIns[] = {mid.data(), side.data()};
    double* back[] = {backLeft.data(), backRight.data()};
    ms.process(msIns, 2, back, 2, 16);
    for (int i = 0; i < 16; ++i) {
        // Mid and side go through the matrix again: 0.707·(0.707(l+r) + 0.707(l−r)) =
        // 1.414·0.707·l = 0.999698·l, and the tiny tolerance only covers rounding.
        EXPECT_NEAR(backLeft[i], 0.999698 * left[i], 1e-15);
        EXPECT_NEAR(backRight[i], 0.999698 * right[i], 1e-15);
    }
}

TEST_F(MatrixFixture, MissingSecondInputReadsZeros)
{
    const std::vector<double> left = stereo_test::noise(16, 9);
    std::vector<double> out1(16), out2(16);
    const double* ins[] = {left.data()};
    double* outs[] = {out1.data(), out2.data()};
    st.process(ins, 1, outs, 2, 16);
    for (int i = 0; i < 16; ++i) {
        // Exact equality: with the second input zero, sum and difference both reduce to
        // left·0.707.
        EXPECT_EQ(out1[i], left[i] * 0.707);
        EXPECT_EQ(out2[i], left[i] * 0.707);
    }
}
