/*
 * Checks the early reflections patcher. It spreads two inputs over eight delay taps, then folds
 * the taps through per-tap low-pass filters and gains into a left/right pair with the early
 * matrix. The fixture starts it as the top patcher does, then range lists set each tap's delay,
 * cut-off and gain. Output 1 and 2 are the pair and outputs 3 to 10 are the taps. The tests
 * rebuild the impulse response sample by sample, and check silence before matrix levels, missing
 * channels, children, tags and preset. They also check bad samples, blocks longer than prepared,
 * and identical output in the baseline code.
 */
#include "patch/room/EarlyReflections.h"
#include "tests/patch/room/RoomTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

using namespace RNBO;

namespace {

using Signals = std::vector<std::vector<double>>;
constexpr double rate = 48000.0;
// The prepared block size, which is also the largest block the patcher is prepared for; the
// bad-sample test runs twice this.
constexpr Index block = 256;

// "early" as the top patcher starts it: created, delay memory allocated and bound, start-up
// scheduled, prepared, and the start-up events delivered.
struct EarlyFixture {
    EarlyFixture()
    {
        engine.setSampleRate(rate);
        engine.setTopPatcher(&early);
        room_test::standalone(early, engine);
        early.getDelayBank().allocateDelayBuffers8();
        early.getDelayBank().rebindDelayBuffers8();
        early.scheduleStartupBangs();
        early.prepareToProcess(rate, block, false);
        // Delivers the scheduled start-up bangs, which give the start-up ranges (tap delays 25 to
        // 40 ms, as the silence test shows).
        engine.runEvents(block);
    }

    // The CONTOUR mode-0 lists.
    void applyContourMode0(bool withMatrix = true)
    {
        // Each list is low end, high end and curve, applied across the eight taps; 0.0 is the
        // message time.
        early.setRangeList(EarlyReflections::delayRange, {5, 30, 1.5}, 0.0);
        early.setRangeList(EarlyReflections::cutoffRange, {5000, 1500, 1}, 0.0);
        early.setRangeList(EarlyReflections::gainRange, {-7.7, 0, 3}, 0.0);
        if (withMatrix)
            early.feedMatrixLevels({0, 0}, 0.0);
    }

    // Impulses of 1 on input 1 and 2 on input 2 at sample 0; `frames` samples of all ten outputs.
    Signals impulseResponse(std::size_t frames)
    {
        Signals out(10, std::vector<double>(frames));
        std::vector<double> in1(block), in2(block);
        // The impulse is in the first block only, and the engine time advances after every block
        // so that timed events stay in step with the audio.
        for (std::size_t start = 0; start < frames; start += block) {
            std::fill(in1.begin(), in1.end(), 0.0);
            std::fill(in2.begin(), in2.end(), 0.0);
            if (start == 0) {
                in1[0] = 1.0;
                in2[0] = 2.0;
            }
            const double* ins[] = {in1.data(), in2.data()};
            double* outs[10];
            for (std::size_t k = 0; k < 10; ++k)
                outs[k] = out[k].data() + start;
            early.process(ins, 2, outs, 10, block);
            engine.advanceTime(block);
        }
        return out;
    }

    Engine engine;
    EarlyReflections early;
};

// Tap k (0-based) of an impulse of height a delayed by d samples, read with linear interpolation.
std::vector<double> delayedImpulse(double a, double d, std::size_t frames)
{
    std::vector<double> tap(frames, 0.0);
    // Tap 2 in mode 0: 5 + 25 * (1/7)^1.5 = 6.3499 ms, or 304.79 samples, so sample 304 gets 0.21a
    // and sample 305 gets 0.79a.
    const auto whole = static_cast<std::size_t>(std::floor(d));
    const double fraction = d - std::floor(d);
    // Needs floor(d) + 1 < frames; every delay used here is far shorter.
    tap[whole] = a * (1.0 - fraction);
    tap[whole + 1] = a * fraction;
    return tap;
}

}  // namespace

TEST(EarlyReflections, AnImpulseReachesEachTapAtTheDelayOfTheModeAndThePairThroughFiltersGainsAndMatrix)
{
    EarlyFixture f;
    f.applyContourMode0();
    const std::size_t frames = 8 * block;
    const Signals out = f.impulseResponse(frames);

    // The taps: mode 0 gives delays 5 to 30 ms with curve 1.5, cut-offs 5000 to 1500 Hz, gains
    // -7.7 to 0 dB with curve 3.
    Signals taps;
    for (std::size_t k = 0; k < 8; ++k) {
        const double step = static_cast<double>(k) / 7.0;
        const double delayMs = 5.0 + 25.0 * std::pow(step, 1.5);
        // Even taps carry input 1 (height 1) and odd taps input 2 (height 2).
        taps.push_back(delayedImpulse(k % 2 == 0 ? 1.0 : 2.0, delayMs * rate / 1000.0, frames));
        room_test::expectNear(out[2 + k], taps[k], 1e-9);
    }

    // The pair, from the taps: one-pole low-pass, gain, the matrix sums and the matrix biquad.
    std::vector<double> left(frames, 0.0), right(frames, 0.0);
    for (std::size_t k = 0; k < 8; ++k) {
        const double step = static_cast<double>(k) / 7.0;
        const double cutoff = 5000.0 - 3500.0 * step;
        // Tap 1 gets 10^(-7.7/20), about 0.412, and tap 8 gets 1.
        const double gain = std::pow(10.0, (-7.7 + 7.7 * std::pow(step, 3.0)) / 20.0);
        // One-pole coefficient: at 5000 Hz, exp(-2π·5000/48000) ≈ 0.520, so a0 ≈ 0.480.
        const double a0 = 1.0 - std::exp(-2.0 * 3.141592653589793 * cutoff / rate);
        // The same side weights the matrix test finds with its powers of two.
        const double leftWeight[] = {-0.5, 1, 1, 0, 1, 0, 0, 1};
        const double rightWeight[] = {1, 0, 0, 1, 0, 1, 1, 0};
        double y = 0.0;
        for (std::size_t i = 0; i < frames; ++i) {
            y = a0 * taps[k][i] + (1.0 - a0) * y;
            left[i] += leftWeight[k] * gain * y;
            right[i] += rightWeight[k] * gain * y;
        }
    }
    // (-12, 0, -3, -6) dB through the designer at 48 kHz.
    const double c[] = {0.12932754724227422, -0.23502787350647536, 0.1064135480737493, -1.868305726255849, 0.8711451134216115};
    for (std::vector<double>* side : {&left, &right}) {
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        for (double& s : *side) {
            // Direct form I: b0, b1, b2 act on the inputs and a1, a2 are subtracted from the past
            // outputs.
            const double y = c[0] * s + c[1] * x1 + c[2] * x2 - (c[3] * y1 + c[4] * y2);
            x2 = x1;
            x1 = s;
            y2 = y1;
            y1 = y;
            s = y;
        }
    }
    room_test::expectNear(out[0], left, 1e-9);
    room_test::expectNear(out[1], right, 1e-9);
}

TEST(EarlyReflections, ThePairIsSilentUntilTheMatrixLevelsArriveWhileTheTapsRunAtStartUpDelays)
{
    EarlyFixture f;
    // The modes are set but no matrix levels are fed, so the pair must stay silent even though the
    // taps follow the new delays.
    f.applyContourMode0(false);
    EarlyFixture startup;  // only the start-up ranges: delays 25 to 40 ms
    const Signals out = startup.impulseResponse(8 * block);
    const Signals moded = f.impulseResponse(8 * block);
    for (const Signals* o : {&out, &moded}) {
        EXPECT_EQ((*o)[0], std::vector<double>(8 * block, 0.0));
        EXPECT_EQ((*o)[1], std::vector<double>(8 * block, 0.0));
    }
    // 25 ms is exactly 1200 samples, so the whole impulse lands on one sample; tap 8 at 40 ms
    // carries input 2's height of 2.
    room_test::expectNear(out[2], delayedImpulse(1.0, 25.0 * 48.0, 8 * block), 1e-9);
    room_test::expectNear(out[9], delayedImpulse(2.0, 40.0 * 48.0, 8 * block), 1e-9);
}

TEST(EarlyReflections, MissingOutputsAndInputsStillRunEveryChild)
{
    EarlyFixture full, sparse;
    full.applyContourMode0();
    sparse.applyContourMode0();

    std::vector<double> in(block, 0.0), silence(block, 0.0);
    in[3] = 1.0;
    Signals a(10, std::vector<double>(block)), b(3, std::vector<double>(block));
    for (int n = 0; n < 6; ++n) {
        const double* fullIns[] = {in.data(), silence.data()};
        double* fullOuts[10];
        for (std::size_t k = 0; k < 10; ++k)
            fullOuts[k] = a[k].data();
        full.early.process(fullIns, 2, fullOuts, 10, block);

        // Input 2 is null and output 2 is missing; the full run gives input 2 silence, so outputs
        // 1 and 3 must match sample for sample.
        const double* sparseIns[] = {in.data(), nullptr};
        double* sparseOuts[] = {b[0].data(), nullptr, b[2].data()};
        sparse.early.process(sparseIns, 2, sparseOuts, 3, block);
        EXPECT_EQ(a[0], b[0]);
        EXPECT_EQ(a[2], b[2]);
        // The impulse at sample 3 is in the first block only.
        in[3] = 0.0;
    }
    // Every block is counted even with missing channels and without the engine advancing.
    EXPECT_EQ(sparse.early.getProcessedSampleCount(), 6 * block);
}

TEST(EarlyReflections, ChildrenTimesPresetAndTags)
{
    EarlyFixture f;
    const char* names[] = {"filters", "gains", "matrice", "delay"};
    ASSERT_EQ(f.early.getNumChildren(), 4u);
    for (Index k = 0; k < 4; ++k)
        EXPECT_STREQ(f.early.getChild(k)->getPatchName(), names[k]);
    EXPECT_EQ(f.early.getNumParameters(), 0u);
    // With no parameters, index 0 still gets the name "bogus".
    EXPECT_STREQ(f.early.getParameterName(0), "bogus");

    // A mode list brings the times of "early", the generator's parent and the generator along.
    f.early.setRangeList(EarlyReflections::cutoffRange, {5000, 1500, 1}, 2.5);
    // A mode list carries its time to "early", to its filters child and to the filters' generator.
    EXPECT_EQ(f.early.getCurrentTimeOfPatcher(), 2.5);
    EXPECT_EQ(f.early.getFilters().getCurrentTimeOfPatcher(), 2.5);
    EXPECT_EQ(f.early.getFilters().getGenerator().getCurrentTimeOfPatcher(), 2.5);
    EXPECT_EQ(f.early.getFilters().getCutoff(7), 1500.0);
    f.early.feedMatrixLevels({}, 7.0);
    // A matrix list timed 7.0 does not move the time of "early".
    EXPECT_EQ(f.early.getCurrentTimeOfPatcher(), 2.5);

    PatcherState state;
    f.early.getPreset(state);
    EXPECT_EQ(presetToJsonText(state),
              R"({"__sps":{"delay":{"__sps":{"p_obj-27":null}},"filters":{"__sps":{"p_obj-19":null}},)"
              R"("gains":{"__sps":{"p_obj-19":null}},"matrice":{"__sps":{"p_obj-29":null,"p_obj-4":null}}}})");

    for (const char* tag : {"early/filters/p_obj-19/loadbang_obj-1", "early/gains/p_obj-19/loadbang_obj-1",
                            "early/matrice/p_obj-29/loadbang_obj-3", "early/delay/p_obj-27/loadbang_obj-16",
                            "early/delay/p_obj-27/loadbang_obj-1", "startupbang"})
        EXPECT_STREQ(f.early.resolveTag(tagHash(tag)), tag);
    // A tag from the network's tree does not resolve here.
    EXPECT_EQ(f.early.resolveTag(tagHash("FDN/p_obj-59/loadbang_obj-14")), nullptr);

    // A "startupbang" through "early" reaches the generator it names.
    f.early.getFilters().setValueList8({1, 1, 1, 1, 1, 1, 1, 1});
    f.early.processBangMessage(startupBangTag, tagHash("early/filters/p_obj-19/loadbang_obj-1"), 0.0);
    EXPECT_EQ(f.early.getFilters().getCutoff(0), 5000.0);
}

TEST(EarlyReflections, BadSamplesAndOverlongBlocksNeverLeaveItsMemoryOrOutputs)
{
    EarlyFixture f;
    f.applyContourMode0();
    const std::size_t frames = 2 * block;  // twice the prepared size
    // Input 1 is NaN apart from an infinity at sample 1 and a 1.0 at sample 2, and input 2 is
    // subnormal; outputs start at 7 so that untouched samples would show.
    std::vector<double> in1(frames, NAN), in2(frames, 1e-310);
    in1[1] = INFINITY;
    in1[2] = 1.0;
    Signals out(10, std::vector<double>(frames, 7.0));
    const double* ins[] = {in1.data(), in2.data()};
    double* outs[10];
    for (std::size_t k = 0; k < 10; ++k)
        outs[k] = out[k].data();
    for (int n = 0; n < 20; ++n) {
        f.early.process(ins, 2, outs, 10, frames);
        for (const auto& o : out) {
            // Every output sample must be exactly zero or a normal number, so no NaN, infinity or
            // subnormal gets out.
            EXPECT_TRUE(std::all_of(o.begin(), o.end(), [](double x) { return x == 0.0 || std::isnormal(x); }));
            // Samples past the prepared block size must be zero.
            EXPECT_TRUE(std::all_of(o.begin() + block, o.end(), [](double x) { return x == 0.0; }));
        }
    }
    // Tap 1's 5 ms is exactly 240 samples, so the 1.0 from sample 2 appears at 242 in the same
    // call.
    EXPECT_NEAR(out[2][2 + 240], 1.0, 1e-9) << "the finite sample reaches tap 1 after 5 ms";
}

TEST(EarlyReflections, GivesTheSameSamplesInTheBaselineCodeAsWithTheWidestRegisters)
{
    // Noise with bad samples in blocks of lengths that are and are not multiples of four.
    room_test::expectSameSamplesInBaselineCode([] {
        EarlyFixture f;
        f.applyContourMode0();
        // Lengths 61, 3, 130 and 1 are not multiples of four; each round uses the next one, and n
        // never exceeds block.
        constexpr Index lengths[] = {block, 61, 3, 130, 1, 256};
        Signals out(10);
        std::vector<double> in1(block), in2(block), o(10 * block);
        std::uint32_t noise = 7;
        for (int round = 0; round < 40; ++round) {
            const Index n = lengths[round % 6];
            for (Index i = 0; i < n; ++i) {
                noise = noise * 1664525u + 1013904223u;
                in1[i] = static_cast<double>(noise) / 4294967296.0 - 0.5;
                // One NaN, on input 2 at the start of round 9.
                in2[i] = round == 9 && i == 0 ? NAN : -in1[i] * 0.7;
            }
            const double* ins[] = {in1.data(), in2.data()};
            double* outs[10];
            for (std::size_t k = 0; k < 10; ++k)
                outs[k] = o.data() + k * block;
            f.early.process(ins, 2, outs, 10, n);
            f.engine.advanceTime(n);
            for (std::size_t k = 0; k < 10; ++k)
                out[k].insert(out[k].end(), outs[k], outs[k] + n);
        }
        EXPECT_TRUE(std::any_of(out[0].begin(), out[0].end(), [](double x) { return x != 0.0; })) << "the pair is not silent";
        // All rounds joined per output, for the helper to compare.
        return out;
    });
}
