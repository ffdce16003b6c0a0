/*
 * Tests for the biquad design and filter code. designBiquad must match a cookbook reference for
 * types 0 to 8. The gain types must scale the numerator of their base type, and the magnitudes
 * must hit set values at chosen frequencies. FilterCoefficientGenerator clamps its inputs, drops
 * values that are not finite, keeps poles inside the unit circle and changes its record only at
 * its next update point. BiquadFilter counts bad input as 0, flushes subnormal outputs and clears
 * its history on overflow. The block forms, pairs and FilterSection must reproduce the one-sample
 * form bit for bit.
 */
#include "patch/stereo/BiquadDesign.h"
#include "tests/patch/stereo/FilterReference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

using namespace RNBO;
using namespace stereo_test;

namespace {

constexpr double fs = 48000.0;
// Multiplies a frequency in Hz to give radians per sample at 48 kHz.
constexpr double twoPiOverFs = 6.283185307179586 / fs;

// Multiplying by 0.05 divides the dB by 20.
double linearGain(double db) { return std::pow(10.0, db * 0.05); }

void expectRecordNear(const Record& actual, const Record& expected, double tolerance, const char* what)
{
    for (int i = 0; i < 5; ++i)
        EXPECT_NEAR(actual[i], expected[i], tolerance * std::max(1.0, std::fabs(expected[i]))) << what << " coefficient " << i;
}

struct Setting {
    double f, q, db;
};
const Setting settings[] = {{1000.0, 0.7071, 6.0}, {150.0, 3.0, -0.3}, {5000.0, 0.5, -12.0}, {100.0, 1.0, 3.0}, {14000.0, 2.0, 9.0}};

// The section a generator settles on for the given inputs at 48 kHz.
Record generated(std::int64_t type, double f, double q, double gain)
{
    FilterCoefficientGenerator generator;
    generator.setFilterType(type);
    generator.setFrequency(f);
    generator.setQ(q);
    generator.setGain(gain);
    // The second argument of prepare is the update interval in samples; the first process()
    // returns the design for the settings made before it.
    generator.prepare(fs, 64.0);
    return generator.process();
}

}  // namespace

TEST(BiquadDesign, CookbookTypesMatchTheCookbook)
{
    for (int type = 0; type <= 8; ++type)
        for (const auto& s : settings) {
            const Record designed = designBiquad(s.f, s.q, linearGain(s.db), type, twoPiOverFs);
            expectRecordNear(designed, cookbook(type, s.f, s.q, s.db, fs), 1e-12, ("type " + std::to_string(type)).c_str());
        }
}

TEST(BiquadDesign, GainTypesScaleTheNumeratorOfTheirBaseType)
{
    // Each gain type is paired with its base cookbook type. The base is designed at 0 dB and its
    // three numerator values are multiplied by the linear gain.
    const std::pair<std::int64_t, int> withGain[] = {{9, 0}, {10, 1}, {11, 2}, {12, 3}, {13, 7}, {14, 8}};
    for (const auto& [type, base] : withGain)
        for (const auto& s : settings) {
            const double g = linearGain(s.db);
            Record expected = cookbook(base, s.f, s.q, 0.0, fs);
            for (int i = 0; i < 3; ++i)
                expected[i] *= g;
            expectRecordNear(designBiquad(s.f, s.q, g, type, twoPiOverFs), expected, 1e-12, ("type " + std::to_string(type)).c_str());
        }
    const Record passThrough{1.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    // The pass-through ignores its frequency, Q and gain.
    EXPECT_EQ(designBiquad(1234.0, 0.3, 7.0, PassThrough, twoPiOverFs), passThrough);
}

TEST(BiquadDesign, LowPassExampleToSixDecimals)
{
    const Record c = designBiquad(1000.0, 0.7071, 1.0, LowPass, twoPiOverFs);
    EXPECT_NEAR(c[0], 0.003916, 5e-7);
    EXPECT_NEAR(c[1], 0.007832, 5e-7);
    EXPECT_NEAR(c[2], 0.003916, 5e-7);
    EXPECT_NEAR(c[3], -1.815340, 5e-7);
    EXPECT_NEAR(c[4], 0.831004, 5e-7);
}

TEST(BiquadDesign, MagnitudeResponsesAtChosenFrequencies)
{
    const double q = 1.0 / std::sqrt(2.0);
    struct Case {
        std::int64_t type;
        double f0, q, db, probe, expectedDb;
    };
    const Case cases[] = {
        {LowPass, 1000, q, 0, 1000, decibels(q)},       {LowPass, 1000, q, 0, 1, 0.0},
        {HighPass, 1000, q, 0, 1000, decibels(q)},      {HighPass, 1000, q, 0, fs / 2, 0.0},
        {BandPass, 2000, 2, 0, 2000, 0.0},              {Peaking, 150, 3, -0.3, 150, -0.3},
        {Peaking, 3000, 0.7, 6, 0, 0.0},                {LowShelf, 350, 0.5, -3.5, 0, -3.5},
        {LowShelf, 350, 0.5, -3.5, fs / 2, 0.0},        {HighShelf, 8000, 1, 4, fs / 2, 4.0},
        {HighShelf, 8000, 1, 4, 0, 0.0},                {ResonantBandPass, 500, 4, 0, 500, decibels(4)},
        {AllPass, 700, 0.8, 0, 123, 0.0},               {AllPass, 700, 0.8, 0, 9000, 0.0},
        {LowPassWithGain, 1000, q, -6, 0, -6.0},        {HighPassWithGain, 1000, q, 6, fs / 2, 6.0},
        {BandPassWithGain, 2000, 2, 3, 2000, 3.0},      {ResonantBandPassWithGain, 500, 4, -6, 500, decibels(4) - 6},
        {AllPassWithGain, 700, 0.8, -9, 5000, -9.0},    {BandStopWithGain, 1000, 1, 5, 0, 5.0},
        {PassThrough, 1000, 1, 12, 777, 0.0},
    };
    for (const auto& c : cases) {
        const Record r = designBiquad(c.f0, c.q, linearGain(c.db), c.type, twoPiOverFs);
        EXPECT_NEAR(decibels(magnitude(r, c.probe, fs)), c.expectedDb, 1e-6) << "type " << c.type << " at " << c.probe << " Hz";
    }
    // Band-stop sections must nearly cancel their centre frequency, whatever the gain.
    for (const std::int64_t notch : {BandStop, BandStopWithGain})
        EXPECT_LT(magnitude(designBiquad(1000, 1, 2.0, notch, twoPiOverFs), 1000, fs), 1e-9) << "type " << notch;
}

TEST(BiquadDesign, GeneratorClampsItsInputs)
{
    struct Case {
        const char* what;
        std::int64_t type;
        double f, q, gain;
        Record expected;
    };
    const Case cases[] = {
        {"above Nyquist: a little below it", LowPass, 30000, 0.7, 1, designBiquad(0.49 * fs, 0.7, 1, LowPass, twoPiOverFs)},
        {"0 Hz: 1 Hz", HighPass, 0, 0.7, 1, designBiquad(1, 0.7, 1, HighPass, twoPiOverFs)},
        {"negative Hz: 1 Hz", HighPass, -50, 0.7, 1, designBiquad(1, 0.7, 1, HighPass, twoPiOverFs)},
        {"Q 0: the minimum Q", BandPass, 1000, 0, 1, designBiquad(1000, 1e-9, 1, BandPass, twoPiOverFs)},
        {"negative gain: gain 0", LowPassWithGain, 1000, 0.7, -3, designBiquad(1000, 0.7, 0, LowPassWithGain, twoPiOverFs)},
    };
    for (const auto& c : cases)
        expectRecordNear(generated(c.type, c.f, c.q, c.gain), c.expected, 0.0, c.what);
    // A negative gain clamped to 0 zeroes the numerator of a gain type, so the filter outputs
    // silence.
    const Record silent = generated(LowPassWithGain, 1000, 0.7, -3);
    EXPECT_EQ(silent[0], 0.0);
    EXPECT_EQ(silent[1], 0.0);
    EXPECT_EQ(silent[2], 0.0);
}

TEST(BiquadDesign, NoPoleReachesTheUnitCircle)
{
    // Every type is tried at 1 MHz and 0 Hz, which are clamped, at Nyquist, and at Q from 0.1 to
    // 50.
    for (std::int64_t type = 0; type <= 14; ++type)
        for (const double f : {1e6, 0.5 * fs, 0.0})
            for (const double q : {0.1, 0.7071, 10.0, 50.0}) {
                const Record r = generated(type, f, q, linearGain(-12));
                EXPECT_LT(poleRadius(r), 1.0) << "type " << type << " at " << f << " Hz, Q " << q;
            }

    // Gain 0 gives the silence (shelves) or the pass-through (peaking) without the marginal recursion.
    EXPECT_EQ(designBiquad(1000, 2, 0, LowShelf, twoPiOverFs), (Record{}));
    EXPECT_EQ(designBiquad(1000, 2, 0, HighShelf, twoPiOverFs), (Record{}));
    EXPECT_EQ(designBiquad(1000, 2, 0, Peaking, twoPiOverFs), (Record{1, 0, 0, 0, 0, 0}));

    // A shelf slope too steep for its gain ((A^2 + 1) / S <= (A - 1)^2) is designed with slope 1.
    for (const std::int64_t shelf : {LowShelf, HighShelf}) {
        // With gain 16 and slope 3 the condition above holds, so the record must equal the
        // cookbook shelf at slope 1.
        const Record steep = designBiquad(1000, 3.0, 16.0, shelf, twoPiOverFs);
        EXPECT_LT(poleRadius(steep), 0.999) << shelf;
        expectRecordNear(steep, cookbook(static_cast<int>(shelf), 1000, 1.0, decibels(16.0), fs), 1e-12, "slope 1");
    }
}

TEST(BiquadDesign, SettingsThatAreNotFiniteAreIgnored)
{
    FilterCoefficientGenerator generator;
    generator.setFilterType(Peaking);
    generator.setFrequency(2000);
    generator.setQ(2);
    generator.setGain(2);
    for (const double bad : {std::numeric_limits<double>::quiet_NaN(), HUGE_VAL, -HUGE_VAL}) {
        generator.setFrequency(bad);
        generator.setQ(bad);
        generator.setGain(bad);
    }
    EXPECT_EQ(generator.getFrequency(), 2000);
    EXPECT_EQ(generator.getQ(), 2);
    EXPECT_EQ(generator.getGain(), 2);

    struct Case {
        double value;
        std::int64_t type;
    };
    // Values are truncated toward zero and clamped to 0 to 15. For example, 17.8 gives 15 and -0.9
    // gives 0; NaN gives 0 and +infinity gives 15.
    const Case types[] = {{17.8, 15}, {-2.5, 0}, {3.9, 3}, {-0.9, 0}, {NAN, 0}, {INFINITY, 15}, {-INFINITY, 0}, {1e300, 15}};
    for (const auto& c : types)
        EXPECT_EQ(filterTypeFromValue(c.value), c.type) << c.value;
}

TEST(BiquadDesign, ChangesTakeEffectAtTheNextUpdatePoint)
{
    FilterCoefficientGenerator generator;
    generator.setFilterType(LowPass);
    generator.prepare(fs, 512.0);
    // A generator given only a type is expected to design as at 1000 Hz, with Q 1 and gain 1.
    const Record before = designBiquad(1000, 1, 1, LowPass, twoPiOverFs);
    const Record after = designBiquad(3000, 1, 1, LowPass, twoPiOverFs);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(generator.process(), before) << i;
    // The change comes at sample 100 of a 512-sample interval, so the old record holds until the
    // update at sample 512.
    generator.setFrequency(3000);
    for (int i = 100; i < 512; ++i)
        ASSERT_EQ(generator.process(), before) << i;
    EXPECT_EQ(generator.process(), after) << "sample 512";
}

TEST(BiquadDesign, BiquadStaysFiniteAndFreeOfSubnormals)
{
    const Record lowPass = designBiquad(500, 0.7071, 1, LowPass, twoPiOverFs);
    std::vector<double> x = noise(300);
    // The reference filters a copy where the NaNs, the infinity and the subnormal input are
    // replaced with 0.
    std::vector<double> cleaned = x;
    for (const std::size_t k : {10u, 11u, 50u}) {
        x[k] = k == 50 ? INFINITY : std::numeric_limits<double>::quiet_NaN();
        cleaned[k] = 0.0;
    }
    x[60] = 1e-310;
    cleaned[60] = 0.0;

    BiquadFilter biquad;
    biquad.prepare();
    const std::vector<double> expected = filtered(lowPass, cleaned);
    for (std::size_t i = 0; i < x.size(); ++i)
        ASSERT_NEAR(biquad.process(x[i], lowPass), expected[i], 1e-12) << "a bad input sample counts as 0, sample " << i;

    // A decaying tail ends in exact zeros, never in subnormal numbers.
    for (int i = 0; i < 200000; ++i) {
        const double y = biquad.process(0.0, lowPass);
        ASSERT_NE(std::fpclassify(y), FP_SUBNORMAL) << i;
    }
    EXPECT_EQ(biquad.process(0.0, lowPass), 0.0);

    // An output that overflows clears the history: the next samples start from silence.
    const Record huge{1e300, 0, 0, 0, 0, 0};
    // 1e300 squared overflows, so this output is 0 and the history is cleared. The next output is
    // then only b0 times the input.
    EXPECT_EQ(biquad.process(1e300, huge), 0.0);
    EXPECT_EQ(biquad.process(0.5, lowPass), lowPass[0] * 0.5);
}

namespace {

std::uint64_t bits(double v)
{
    std::uint64_t b = 0;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// Cut points for blocks of 0 to 150 samples.
std::vector<std::size_t> blockLengths(std::size_t total, unsigned seed)
{
    std::mt19937 random(seed);
    std::vector<std::size_t> lengths;
    for (std::size_t done = 0; done < total;) {
        const std::size_t n = std::min<std::size_t>(random() % 151, total - done);
        lengths.push_back(n);
        done += n;
    }
    return lengths;
}

}  // namespace

TEST(BiquadDesign, BlockFormsGiveTheSamplesOfTheOneSampleForm)
{
    // Lane a: a low-pass with bad inputs; lane b: a section whose output overflows once, then
    // one that decays into the subnormal range.
    const Record lowPass = designBiquad(500, 0.7071, 1, LowPass, twoPiOverFs);
    // Lane b uses the overflowing record for samples before 1000 and the tiny record from then on.
    const Record overflowing{1e10, 0, 0, 0, 0, 0};
    const Record tiny{1e-300, 0.3e-300, 0, -0.5, 0.1, 0};
    std::vector<double> a = noise(2000, 3), b = noise(2000, 4);
    a[100] = std::numeric_limits<double>::quiet_NaN();
    a[101] = -INFINITY;
    a[700] = 1e-310;
    b[500] = 1e300;
    b[1500] = 1e-10;

    const auto coefficientsOfB = [&](std::size_t i) { return i < 1000 ? overflowing : tiny; };
    BiquadFilter oneA, oneB;
    oneA.prepare();
    oneB.prepare();
    std::vector<double> expectedA(a.size()), expectedB(b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        expectedA[i] = oneA.process(a[i], lowPass);
        expectedB[i] = oneB.process(b[i], coefficientsOfB(i));
    }

    for (const unsigned seed : {1u, 2u}) {
        BiquadFilter pairA, pairB, single;
        pairA.prepare();
        pairB.prepare();
        single.prepare();
        // outB starts as a copy of b and is passed as both input and output, so lane b is filtered
        // in place.
        std::vector<double> outA(a.size()), outB = b, outSingle(a.size());
        std::size_t at = 0;
        for (const std::size_t n : blockLengths(a.size(), seed)) {
            // Blocks never straddle the change of lane b's coefficients.
            for (std::size_t part = at; part < at + n;) {
                // A part that starts before 1000 stops at 1000, so each call to processPair sees
                // one record for lane b.
                const std::size_t end = part < 1000 ? std::min<std::size_t>(at + n, 1000) : at + n;
                BiquadFilter::processPair(pairA, &a[part], &outA[part], lowPass, pairB, &outB[part], &outB[part],
                                          coefficientsOfB(part), end - part);
                single.process(&a[part], &outSingle[part], end - part, lowPass);
                part = end;
            }
            at += n;
        }
        for (std::size_t i = 0; i < a.size(); ++i) {
            ASSERT_EQ(bits(outA[i]), bits(expectedA[i])) << "pair, lane a, sample " << i;
            ASSERT_EQ(bits(outB[i]), bits(expectedB[i])) << "pair, lane b (in place), sample " << i;
            ASSERT_EQ(bits(outSingle[i]), bits(expectedA[i])) << "single, sample " << i;
        }
    }
}

TEST(BiquadDesign, SectionsInBlocksFollowTheirUpdatePoints)
{
    // Two sections with different settings that change between blocks, against the same two run
    // one sample at a time.
    const std::vector<double> a = noise(3000, 5), b = noise(3000, 6);
    FilterSection oneA, oneB, pairA, pairB, blockA;
    for (FilterSection* s : {&oneA, &oneB, &pairA, &pairB, &blockA})
        s->prepare(fs, 64.0);
    const auto settle = [](FilterSection& s, std::int64_t type, double f, double gain) {
        s.generator.setFilterType(type);
        s.generator.setFrequency(f);
        s.generator.setGain(gain);
    };

    std::vector<double> expectedA(a.size()), expectedB(b.size()), outA(a.size()), outB(b.size()), outBlock(a.size());
    std::size_t at = 0;
    int block = 0;
    for (const std::size_t n : blockLengths(a.size(), 7)) {
        // Each block moves the frequency up by 97 Hz. With an update interval of 64, the change
        // takes effect at the next update point, wherever the block is cut.
        const double f = 300.0 + 97.0 * block++;
        for (FilterSection* s : {&oneA, &pairA, &blockA})
            settle(*s, Peaking, f, 2.0);
        for (FilterSection* s : {&oneB, &pairB})
            settle(*s, HighShelf, 2.0 * f, 0.5);
        for (std::size_t i = at; i < at + n; ++i) {
            // The reference steps the generator once per sample, so its record changes exactly at
            // the update points.
            expectedA[i] = oneA.biquad.process(a[i], oneA.generator.process());
            expectedB[i] = oneB.biquad.process(b[i], oneB.generator.process());
        }
        FilterSection::processPair(pairA, &a[at], &outA[at], pairB, &b[at], &outB[at], n);
        blockA.process(&a[at], &outBlock[at], n);
        at += n;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(bits(outA[i]), bits(expectedA[i])) << "pair, section a, sample " << i;
        ASSERT_EQ(bits(outB[i]), bits(expectedB[i])) << "pair, section b, sample " << i;
        ASSERT_EQ(bits(outBlock[i]), bits(expectedA[i])) << "block, sample " << i;
    }
}

TEST(BiquadDesign, PairsSteppedTogetherRunEachFilterAsTheOneSampleForm)
{
    // Four filters in two pairs, each with its own coefficients, in place; one input turns NaN
    // and one output overflows, each clearing only its own lane.
    constexpr std::size_t count = 4, length = 700;
    std::vector<BiquadFilter> one(count);
    std::vector<Record> records;
    std::vector<std::vector<double>> signals, expected;
    for (std::size_t k = 0; k < count; ++k) {
        one[k].prepare();
        // Filter k uses cookbook type k, so the four filters differ in type and in frequency.
        records.push_back(designBiquad(200.0 + 900.0 * static_cast<double>(k), 0.8, 1.5, static_cast<std::int64_t>(k), twoPiOverFs));
        signals.push_back(noise(length, 10 + static_cast<unsigned>(k)));
    }
    signals[3][200] = std::numeric_limits<double>::quiet_NaN();
    // Filter 2's b0 of 1e10 times an input near the double maximum overflows, while filter 3 gets
    // a NaN at sample 200. Each must clear only its own history.
    records[2][0] = 1e10;
    signals[2][300] = std::numeric_limits<double>::max();
    for (std::size_t k = 0; k < count; ++k) {
        expected.push_back(signals[k]);
        for (double& v : expected.back())
            v = one[k].process(v, records[k]);
    }

    BiquadPair pairs[2];
    for (std::size_t p = 0; p < 2; ++p)
        pairs[p].setCoefficients(records[2 * p], records[2 * p + 1]);
    std::vector<const double*> ins;
    std::vector<double*> outs;
    for (auto& signal : signals) {
        ins.push_back(signal.data());
        outs.push_back(signal.data());
    }
    // The array of two pairs covers four filters: pair p runs filters 2p and 2p+1, reading and
    // writing the same buffers.
    BiquadPair::process(pairs, ins.data(), outs.data(), length);
    for (std::size_t k = 0; k < count; ++k)
        for (std::size_t i = 0; i < length; ++i)
            ASSERT_EQ(bits(signals[k][i]), bits(expected[k][i])) << "filter " << k << ", sample " << i;
}
