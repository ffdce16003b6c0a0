/*
 * Designs biquad coefficients and runs them. designBiquad maps a type, frequency, Q and gain to a
 * normalised record. FilterCoefficientGenerator calls it only at update points and only when a
 * clamped setting has changed, and it keeps the previous record when a design is not finite.
 * BiquadFilter applies a record sample by sample, or a block at a time through BiquadPair lanes.
 * FilterSection splits each block at the generator's update points, so every design takes effect
 * on exactly the sample where process() would have produced it.
 */
#include "patch/stereo/BiquadDesign.h"

#include "patch/stereo/StereoSignals.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace RNBO {

namespace {

// passThroughRecord is returned for unknown types and for a peaking gain that is not positive.
// silentRecord is returned for shelves with such a gain, and it is the record in force after
// reset.
constexpr BiquadCoefficients passThroughRecord{1.0, 0.0, 0.0, 0.0, 0.0, 0.0};
constexpr BiquadCoefficients silentRecord{0.0, 0.0, 0.0, 0.0, 0.0, 0.0};

// A design holding NaN or infinity is discarded by process(), and the previous coefficients stay
// in force.
bool isFiniteRecord(const BiquadCoefficients& c) noexcept
{
    return std::all_of(c.begin(), c.end(), [](number v) { return std::isfinite(v); });
}

// The shelves' beta: the square root of (A^2 + 1) / slope - (A - 1)^2. Where that is not
// positive the poles would sit on the unit circle; the shelf is then designed with slope 1,
// for which the term is 2 A.
number shelfBeta(number a, number q) noexcept
{
    // For example, A = 2 with slope 10 gives r = 0.5 - 1 = -0.5, so the fallback sqrt(4) = 2 is
    // used.
    const number r = (a * a + 1.0) * (1.0 / q) - (a - 1.0) * (a - 1.0);
    return r > 0.0 ? std::sqrt(r) : std::sqrt(2.0 * a);
}

}  // namespace

BiquadCoefficients designBiquad(number f, number q, number g, std::int64_t type, number twoPiOverSampleRate) noexcept
{
    BiquadCoefficients record{};
    // PassThrough returns before any trigonometry, so its record does not depend on the frequency
    // or the sample rate.
    if (type == PassThrough)
        return packBiquadCoefficients(record, 1.0, 0.0, 0.0, 0.0, 0.0);

    const number w = f * twoPiOverSampleRate;
    const number c = std::cos(w);
    const number s = std::sin(w);
    // A negative g makes invGain 0. A g of 0 makes invGain infinite, but k is then set to 0 by its
    // own guard.
    const number invGain = g < 0.0 ? 0.0 : 1.0 / g;
    const number alpha = s * 0.5 * (1.0 / q);
    // n divides by the leading feedback coefficient 1 + alpha. For example, with f at a quarter of
    // the sample rate and q = 1: c = 0, s = 1, alpha = 0.5, n = 2/3, fb1 = 0 and fb2 = 1/3.
    const number n = 1.0 / (1.0 + alpha);
    // Algebraically, k is 1/(alpha/g + 1/g) = g/(1 + alpha) = g n, so the WithGain types are their
    // plain forms scaled by g.
    const number k = g > 0.0 ? 1.0 / (alpha * invGain + invGain) : 0.0;
    const number fb1 = -2.0 * c * n;
    const number fb2 = (1.0 - alpha) * n;

    switch (type) {
    case LowPass:
        // With the quarter-rate example the feed-forward terms are 1/3, 2/3 and 1/3. The DC gain
        // is then (4/3)/(1 + 0 + 1/3) = 1.
        return packBiquadCoefficients(record, (1.0 - c) * 0.5 * n, (1.0 - c) * n, (1.0 - c) * 0.5 * n, fb1, fb2);
    case HighPass:
        return packBiquadCoefficients(record, (1.0 + c) * 0.5 * n, -(1.0 + c) * n, (1.0 + c) * 0.5 * n, fb1, fb2);
    case BandPass:
        return packBiquadCoefficients(record, alpha * n, 0.0, -alpha * n, fb1, fb2);
    case BandStop:
        return packBiquadCoefficients(record, n, -2.0 * c * n, n, fb1, fb2);
    case Peaking: {
        // The negated test also catches NaN. A gain of 0 would make invA infinite.
        if (!(g > 0.0))
            return passThroughRecord;
        const number a = std::sqrt(g);
        const number invA = 1.0 / a;
        // The numerator and the denominator share the middle term -2 c np. At the centre frequency
        // the ratio of alpha a to alpha/a is g.
        const number np = 1.0 / (alpha * invA + 1.0);
        return packBiquadCoefficients(record, (1.0 + alpha * a) * np, -2.0 * c * np, (1.0 - alpha * a) * np, -2.0 * c * np,
                                      (1.0 - alpha * invA) * np);
    }
    case LowShelf: {
        if (!(g > 0.0))
            return silentRecord;
        const number a = std::sqrt(g);
        // bs is the beta term scaled by sin w, and ns divides by the leading feedback coefficient.
        const number bs = shelfBeta(a, q) * s;
        const number ns = 1.0 / ((a - 1.0) * c + (a + 1.0) + bs);
        return packBiquadCoefficients(record, a * ((a + 1.0) - (a - 1.0) * c + bs) * ns, 2.0 * a * ((a - 1.0) - (a + 1.0) * c) * ns,
                                      a * ((a + 1.0) - (a - 1.0) * c - bs) * ns, -2.0 * ((a - 1.0) + (a + 1.0) * c) * ns,
                                      ((a + 1.0) + (a - 1.0) * c - bs) * ns);
    }
    case HighShelf: {
        if (!(g > 0.0))
            return silentRecord;
        const number a = std::sqrt(g);
        const number bs = shelfBeta(a, q) * s;
        const number ns = 1.0 / ((a + 1.0) - (a - 1.0) * c + bs);
        return packBiquadCoefficients(record, a * ((a + 1.0) + (a - 1.0) * c + bs) * ns, -2.0 * a * ((a - 1.0) + (a + 1.0) * c) * ns,
                                      a * ((a + 1.0) + (a - 1.0) * c - bs) * ns, 2.0 * ((a - 1.0) - (a + 1.0) * c) * ns,
                                      ((a + 1.0) - (a - 1.0) * c - bs) * ns);
    }
    case ResonantBandPass:
        return packBiquadCoefficients(record, alpha * q * n, 0.0, -alpha * q * n, fb1, fb2);
    case AllPass:
        // ff2 is (1 + alpha) n, which equals 1 exactly. In AllPassWithGain the same term is (1 +
        // alpha) k = g.
        return packBiquadCoefficients(record, (1.0 - alpha) * n, -2.0 * c * n, 1.0, fb1, fb2);
    case LowPassWithGain:
        return packBiquadCoefficients(record, (1.0 - c) * 0.5 * k, (1.0 - c) * k, (1.0 - c) * 0.5 * k, fb1, fb2);
    case HighPassWithGain:
        return packBiquadCoefficients(record, (1.0 + c) * 0.5 * k, -(1.0 + c) * k, (1.0 + c) * 0.5 * k, fb1, fb2);
    case BandPassWithGain:
        return packBiquadCoefficients(record, alpha * g * n, 0.0, -alpha * g * n, fb1, fb2);
    case BandStopWithGain:
        return packBiquadCoefficients(record, k, -2.0 * c * k, k, fb1, fb2);
    case ResonantBandPassWithGain:
        return packBiquadCoefficients(record, alpha * g * q * n, 0.0, -alpha * g * q * n, fb1, fb2);
    case AllPassWithGain:
        return packBiquadCoefficients(record, (1.0 - alpha) * k, -2.0 * c * k, g, fb1, fb2);
    default:
        return passThroughRecord;
    }
}

std::int64_t filterTypeFromValue(number value) noexcept
{
    if (std::isnan(value))
        return LowPass;
    // For example, 5.9 truncates to 5 (LowShelf), -0.7 gives 0, and 40 clamps to 15 (PassThrough).
    const number t = std::clamp(std::trunc(value), static_cast<number>(LowPass), static_cast<number>(PassThrough));
    return static_cast<std::int64_t>(t);
}

void FilterCoefficientGenerator::setFrequency(number hz) noexcept
{
    if (std::isfinite(hz))
        frequency = hz;
}

void FilterCoefficientGenerator::setGain(number linearGain) noexcept
{
    if (std::isfinite(linearGain))
        gain = linearGain;
}

void FilterCoefficientGenerator::setQ(number value) noexcept
{
    if (std::isfinite(value))
        q = value;
}

void FilterCoefficientGenerator::setFilterType(std::int64_t type) noexcept
{
    filterType = std::clamp<std::int64_t>(type, LowPass, PassThrough);
}

void FilterCoefficientGenerator::prepare(number sampleRate, number interval) noexcept
{
    updateInterval = interval;
    // The interval is stored before reset(), and reset() sets the countdown to 0, so the first
    // process() call is an update point.
    twoPiOverSampleRate = 6.283185307179586 / sampleRate;
    maximumFrequency = sampleRate * maximumFrequencyRatio;
    reset();
    generatorSetUp = true;
}

void FilterCoefficientGenerator::reset() noexcept
{
    // forceUpdate makes the next update point design even when the settings match the last
    // recorded ones. The silent record means block samples taken from getCoefficients() before
    // that point are 0.
    updateCountdown = 0.0;
    coefficients = silentRecord;
    lastFrequency = -1.0;
    lastQ = -1.0;
    lastGain = -1.0;
    lastType = filterType;
    forceUpdate = true;
}

const BiquadCoefficients& FilterCoefficientGenerator::process() noexcept
{
    // The frequency is clamped on every sample to the range 1 Hz to 0.49 times the sample rate.
    // For example, at 44100 Hz a setting of 30000 Hz is designed at 21609 Hz.
    number f = frequency;
    if (f > maximumFrequency)
        f = maximumFrequency;
    else if (f < 1.0)
        f = 1.0;

    updateCountdown -= 1.0;
    // With an interval of 64, the countdown reaches 0 on every 64th call. With an interval of 0 or
    // less, every call is an update point.
    if (updateCountdown <= 0.0) {
        const number qc = q < minimumQ ? minimumQ : q;
        const number gc = gain < 0.0 ? 0.0 : gain;
        // The clamped values are the ones recorded, so a new setting that clamps to the same value
        // causes no design. They are recorded even when the design is rejected, so a design that
        // was not finite is not tried again until a setting changes.
        if (forceUpdate || f != lastFrequency || qc != lastQ || gc != lastGain || filterType != lastType) {
            const BiquadCoefficients designed = designBiquad(f, qc, gc, filterType, twoPiOverSampleRate);
            if (isFiniteRecord(designed))
                coefficients = designed;
            lastFrequency = f;
            lastQ = qc;
            lastGain = gc;
            lastType = filterType;
            forceUpdate = false;
        }
        updateCountdown = updateInterval;
    }
    return coefficients;
}

void BiquadFilter::prepare() noexcept
{
    reset();
    biquadSetUp = true;
}

void BiquadFilter::reset() noexcept
{
    x1 = x2 = y1 = y2 = 0.0;
}

SampleValue BiquadFilter::process(SampleValue x, const BiquadCoefficients& c) noexcept
{
    x = cleanSample(x);
    // The terms are added in the same order as in BiquadPair::step, so the one-sample path and the
    // paired path give the same samples.
    SampleValue y = ((c[1] * x1 + c[0] * x) + c[2] * x2) - (c[4] * y2 + c[3] * y1);
    if (!std::isfinite(y)) {
        reset();
        return 0.0;
    }
    y = cleanSample(y);
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    return y;
}

void BiquadFilter::process(const SampleValue* in, SampleValue* out, Index n, const BiquadCoefficients& c) noexcept
{
    // The filter in both lanes of a pair: the same history, coefficients and input in each, so
    // both lanes give this filter's samples and lane 0 is kept.
    BiquadPair pair(*this, *this);
    pair.setCoefficients(c, c);
    for (Index i = 0; i < n; ++i)
        _mm_store_sd(out + i, pair.step(_mm_load1_pd(in + i)));
    pair.storeHistories(*this, *this);
}

void BiquadFilter::processPair(BiquadFilter& a, const SampleValue* inA, SampleValue* outA, const BiquadCoefficients& ca,
                               BiquadFilter& b, const SampleValue* inB, SampleValue* outB, const BiquadCoefficients& cb,
                               Index n) noexcept
{
    // A one-element array lets the template BiquadPair::process run with N = 1, with inA and outA
    // in lane 0 and inB and outB in lane 1.
    BiquadPair pair[1] = {BiquadPair(a, b)};
    pair[0].setCoefficients(ca, cb);
    const SampleValue* const ins[] = {inA, inB};
    SampleValue* const outs[] = {outA, outB};
    BiquadPair::process(pair, ins, outs, n);
    pair[0].storeHistories(a, b);
}

void FilterSection::prepare(number sampleRate, number updateInterval) noexcept
{
    generator.prepare(sampleRate, updateInterval);
    biquad.prepare();
}

void FilterSection::reset() noexcept
{
    generator.reset();
    biquad.reset();
}

void FilterSection::process(const SampleValue* in, SampleValue* out, Index n) noexcept
{
    for (Index i = 0; i < n;) {
        // For example, a countdown of 3.0 gives a run of 2 samples with the coefficients in force.
        // skip(2) leaves 1.0, so the third sample goes through process() and is the update point.
        const Index run = std::min(n - i, generator.samplesBeforeUpdate());
        biquad.process(in + i, out + i, run, generator.getCoefficients());
        generator.skip(run);
        i += run;
        if (i < n) {
            out[i] = biquad.process(in[i], generator.process());
            ++i;
        }
    }
}

void FilterSection::processPair(FilterSection& a, const SampleValue* inA, SampleValue* outA, FilterSection& b,
                                const SampleValue* inB, SampleValue* outB, Index n) noexcept
{
    for (Index i = 0; i < n;) {
        // The stretch ends at whichever generator reaches its update point first. At that sample
        // both generators call process(), and the one not at its point only counts down.
        const Index run = std::min({n - i, a.generator.samplesBeforeUpdate(), b.generator.samplesBeforeUpdate()});
        BiquadFilter::processPair(a.biquad, inA + i, outA + i, a.generator.getCoefficients(), b.biquad, inB + i, outB + i,
                                  b.generator.getCoefficients(), run);
        a.generator.skip(run);
        b.generator.skip(run);
        i += run;
        if (i < n) {
            const SampleValue yA = a.biquad.process(inA[i], a.generator.process());
            const SampleValue yB = b.biquad.process(inB[i], b.generator.process());
            outA[i] = yA;
            outB[i] = yB;
            ++i;
        }
    }
}

}  // namespace RNBO
