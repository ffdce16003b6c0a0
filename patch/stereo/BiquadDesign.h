#pragma once

// Second-order sections: the coefficient design of sixteen filter types, the coefficient
// generator that refreshes the design at fixed update points, and the direct-form-I biquad.
//
// Coefficient records hold ff0, ff1, ff2 (feed-forward), fb1, fb2 (feedback, normalised so that
// the leading feedback coefficient is 1) and a trailing 0:
//   y[n] = ((x[n] ff0 + x[n-1] ff1) + x[n-2] ff2) - (y[n-1] fb1 + y[n-2] fb2)
//
// Every block here keeps the same contract: prepare (the set-up for a sample rate), process
// (one sample, or one block for FilterSection) and reset (back to the state after the set-up).
//
// The block forms give exactly the samples of the one-sample forms: the same operations in the
// same order, with the filter state held in registers, the coefficients fetched once per stretch
// between update points, and independent filters side by side in the two lanes of an SSE2
// register where they can be paired (BiquadPair).

#include "patch/frame/Routines.h"
#include "patch/frame/SampleLanes.h"
#include "platform/rnbo/Types.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace RNBO {

enum FilterType : std::int64_t {
    LowPass = 0,
    HighPass = 1,
    BandPass = 2,
    BandStop = 3,
    Peaking = 4,
    LowShelf = 5,
    HighShelf = 6,
    ResonantBandPass = 7,
    AllPass = 8,
    LowPassWithGain = 9,
    HighPassWithGain = 10,
    BandPassWithGain = 11,
    BandStopWithGain = 12,
    ResonantBandPassWithGain = 13,
    AllPassWithGain = 14,
    PassThrough = 15,
};

// The coefficients of one filter type at frequency f (Hz), Q q (the slope for the shelves),
// linear gain g, for a sample rate given as 2 pi / sample rate. The inputs are expected to be
// clamped already (FilterCoefficientGenerator does it). A section whose poles would sit on the
// unit circle is never designed: a shelf of gain 0 is silent, a peaking section of gain 0 passes
// the signal, and a shelf slope too steep for the gain is taken as slope 1.
BiquadCoefficients designBiquad(number f, number q, number g, std::int64_t type, number twoPiOverSampleRate) noexcept;

// A filter type from a settings value: truncated toward zero and clamped to [0, 15]; NaN gives 0.
std::int64_t filterTypeFromValue(number value) noexcept;

class FilterCoefficientGenerator {
public:
    static constexpr number minimumQ = 1e-9;
    // Frequencies are limited to this share of the sample rate, a little below Nyquist.
    static constexpr number maximumFrequencyRatio = 0.49;

    // Settings; a value that is not finite is ignored. They take effect at the next update point.
    void setFrequency(number hz) noexcept;
    void setGain(number linearGain) noexcept;
    void setQ(number value) noexcept;
    void setFilterType(std::int64_t type) noexcept;

    number getFrequency() const noexcept { return frequency; }
    number getGain() const noexcept { return gain; }
    number getQ() const noexcept { return q; }
    std::int64_t getFilterType() const noexcept { return filterType; }

    // Set-up for a sample rate, with an update point every `interval` samples (the owner's block
    // size). The first sample after it is an update point with a forced design.
    void prepare(number sampleRate, number interval) noexcept;
    // The state right after the set-up: zero coefficients, a forced design at the next sample.
    void reset() noexcept;
    // One sample: counts down to the next update point, designs there when a setting changed,
    // and returns the coefficients in force for this sample.
    const BiquadCoefficients& process() noexcept;
    // How many samples from now pass before the next update point; those samples use
    // getCoefficients() and may be run in one go with skip().
    Index samplesBeforeUpdate() const noexcept
    {
        return updateCountdown > 1.0 ? static_cast<Index>(std::ceil(updateCountdown - 1.0)) : 0;
    }
    // Counts down `count` samples that hold no update point (count <= samplesBeforeUpdate()).
    void skip(Index count) noexcept { updateCountdown -= static_cast<number>(count); }

    const BiquadCoefficients& getCoefficients() const noexcept { return coefficients; }
    bool isSetUp() const noexcept { return generatorSetUp; }

private:
    number frequency = 1000.0;
    number gain = 1.0;
    number q = 1.0;
    std::int64_t filterType = PassThrough;

    number updateCountdown = 0.0;
    number updateInterval = 0.0;
    BiquadCoefficients coefficients{};
    number lastFrequency = -1.0;
    number lastQ = -1.0;
    number lastGain = -1.0;
    std::int64_t lastType = PassThrough;
    bool forceUpdate = true;
    bool generatorSetUp = false;
    number twoPiOverSampleRate = 6.283185307179586 / 44100.0;
    number maximumFrequency = 44100.0 * maximumFrequencyRatio;
};

class BiquadFilter {
public:
    void prepare() noexcept;
    void reset() noexcept;
    // One sample with the given coefficients. A non-finite or subnormal input counts as 0; when
    // the output turns non-finite the history is cleared and the sample is 0; subnormal
    // outputs become 0.
    SampleValue process(SampleValue x, const BiquadCoefficients& c) noexcept;
    // A block with one set of coefficients; out may be in.
    void process(const SampleValue* in, SampleValue* out, Index n, const BiquadCoefficients& c) noexcept;
    // Two filters side by side (BiquadPair), each with its own input, output and coefficients,
    // over the same n samples; an output may be its own input.
    static void processPair(BiquadFilter& a, const SampleValue* inA, SampleValue* outA, const BiquadCoefficients& ca,
                            BiquadFilter& b, const SampleValue* inB, SampleValue* outB, const BiquadCoefficients& cb,
                            Index n) noexcept;

    bool isSetUp() const noexcept { return biquadSetUp; }

    // The history, for block forms that run many filters side by side.
    struct History {
        SampleValue x1, x2, y1, y2;
    };
    History getHistory() const noexcept { return {x1, x2, y1, y2}; }
    void setHistory(const History& h) noexcept
    {
        x1 = h.x1;
        x2 = h.x2;
        y1 = h.y1;
        y2 = h.y2;
    }

private:
    friend class BiquadPair;

    SampleValue x1 = 0.0;
    SampleValue x2 = 0.0;
    SampleValue y1 = 0.0;
    SampleValue y2 = 0.0;
    bool biquadSetUp = false;
};

// Two direct-form-I biquads side by side in SSE2 lanes: lane 0 filters one signal and lane 1
// another, each with its own coefficients and history. Per lane it is BiquadFilter's arithmetic,
// operation for operation, so the samples are the ones a BiquadFilter per signal gives.
class BiquadPair {
public:
    BiquadPair() = default;
    // The histories of two filters, a in lane 0 and b in lane 1.
    BiquadPair(const BiquadFilter& a, const BiquadFilter& b) noexcept
        : x1(lanes::set(a.x1, b.x1)), x2(lanes::set(a.x2, b.x2)), y1(lanes::set(a.y1, b.y1)), y2(lanes::set(a.y2, b.y2))
    {
    }
    // Hands the histories back to the two filters.
    void storeHistories(BiquadFilter& a, BiquadFilter& b) const noexcept
    {
        lanes::store(&a.x1, &b.x1, x1);
        lanes::store(&a.x2, &b.x2, x2);
        lanes::store(&a.y1, &b.y1, y1);
        lanes::store(&a.y2, &b.y2, y2);
    }

    void reset() noexcept { x1 = x2 = y1 = y2 = _mm_setzero_pd(); }

    void setCoefficients(const BiquadCoefficients& lane0, const BiquadCoefficients& lane1) noexcept
    {
        ff0 = lanes::set(lane0[0], lane1[0]);
        ff1 = lanes::set(lane0[1], lane1[1]);
        ff2 = lanes::set(lane0[2], lane1[2]);
        fb1 = lanes::set(lane0[3], lane1[3]);
        fb2 = lanes::set(lane0[4], lane1[4]);
    }

    // One sample in each lane.
    lanes::Pair step(lanes::Pair x) noexcept
    {
        using namespace lanes;
        x = clean(x);
        const Pair y = sub(add(add(mul(ff1, x1), mul(ff0, x)), mul(ff2, x2)), add(mul(fb2, y2), mul(fb1, y1)));
        // The common case, both outputs normal, keeps the check off the feedback path: y goes on
        // as it is. Otherwise zeros and subnormal values become +0, and a lane whose output is
        // not finite starts again from silence (its history cleared, the sample 0).
        Pair kept = y;
        Pair size = magnitude(y);
        if (__builtin_expect(!bothSet(normalMask(size)), 0)) {
            const Pair finite = _mm_cmple_pd(size, both(std::numeric_limits<SampleValue>::max()));
            if (!bothSet(finite)) {
                x = _mm_and_pd(x, finite);
                x1 = _mm_and_pd(x1, finite);
                y1 = _mm_and_pd(y1, finite);
                kept = _mm_and_pd(kept, finite);
                size = magnitude(kept);
            }
            kept = _mm_and_pd(kept, _mm_cmpge_pd(size, both(std::numeric_limits<SampleValue>::min())));
        }
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = kept;
        return kept;
    }

    // Pairs filtering in[2p] and in[2p + 1] into out[2p] and out[2p + 1], all pairs stepping
    // sample by sample together. An output may be its own input, not another signal's.
    template <std::size_t N>
    static void process(BiquadPair (&pairs)[N], const SampleValue* const* in, SampleValue* const* out, Index n) noexcept
    {
        BiquadPair p[N];
        for (std::size_t k = 0; k < N; ++k)
            p[k] = pairs[k];
        for (Index i = 0; i < n; ++i) {
#pragma GCC unroll 8
            for (std::size_t k = 0; k < N; ++k) {
                const lanes::Pair y = p[k].step(lanes::load(in[2 * k] + i, in[2 * k + 1] + i));
                lanes::store(out[2 * k] + i, out[2 * k + 1] + i, y);
            }
        }
        for (std::size_t k = 0; k < N; ++k)
            pairs[k] = p[k];
    }

private:
    lanes::Pair ff0 = _mm_setzero_pd(), ff1 = _mm_setzero_pd(), ff2 = _mm_setzero_pd();
    lanes::Pair fb1 = _mm_setzero_pd(), fb2 = _mm_setzero_pd();
    lanes::Pair x1 = _mm_setzero_pd(), x2 = _mm_setzero_pd(), y1 = _mm_setzero_pd(), y2 = _mm_setzero_pd();
};

// A coefficient generator with its biquad.
class FilterSection {
public:
    FilterCoefficientGenerator generator;
    BiquadFilter biquad;

    void prepare(number sampleRate, number updateInterval) noexcept;
    void reset() noexcept;
    // out may be in.
    void process(const SampleValue* in, SampleValue* out, Index n) noexcept;
    // Two sections over the same n samples, side by side between their update points; an output
    // may be its own input.
    static void processPair(FilterSection& a, const SampleValue* inA, SampleValue* outA, FilterSection& b,
                            const SampleValue* inB, SampleValue* outB, Index n) noexcept;
};

}  // namespace RNBO
