#pragma once

// Direct-form-I biquads two at a time, side by side in SSE2 lanes: lane 0 filters one signal and
// lane 1 another, each with its own coefficients and history. Per lane it is BiquadFilter's
// arithmetic, operation for operation:
//   x = cleanSample(x);  y = ((ff1 x1 + ff0 x) + ff2 x2) - (fb2 y2 + fb1 y1)
//   y not finite: the lane's history is cleared and the sample is 0; otherwise y = cleanSample(y)
// so the samples are the ones a BiquadFilter per signal gives.

#include "patch/stereo/SampleLanes.h"
#include "patch/stereo/BiquadDesign.h"

#include <cstddef>
#include <limits>

namespace RNBO {

class BiquadPair {
public:
    void reset() noexcept { x1 = x2 = y1 = y2 = _mm_setzero_pd(); }

    void setCoefficients(const BiquadCoefficients& lane0, const BiquadCoefficients& lane1) noexcept
    {
        ff0 = _mm_set_pd(lane1[0], lane0[0]);
        ff1 = _mm_set_pd(lane1[1], lane0[1]);
        ff2 = _mm_set_pd(lane1[2], lane0[2]);
        fb1 = _mm_set_pd(lane1[3], lane0[3]);
        fb2 = _mm_set_pd(lane1[4], lane0[4]);
    }

    // One sample in each lane.
    lanes::Pair step(lanes::Pair x) noexcept
    {
        x = lanes::clean(x);
        lanes::Pair y = _mm_sub_pd(_mm_add_pd(_mm_add_pd(_mm_mul_pd(ff1, x1), _mm_mul_pd(ff0, x)), _mm_mul_pd(ff2, x2)),
                                   _mm_add_pd(_mm_mul_pd(fb2, y2), _mm_mul_pd(fb1, y1)));
        lanes::Pair size = lanes::magnitude(y);
        const lanes::Pair finite = _mm_cmple_pd(size, _mm_set1_pd(std::numeric_limits<SampleValue>::max()));
        if (!lanes::bothSet(finite)) {
            // Rare: a lane whose output is not finite starts again from silence.
            x = _mm_and_pd(x, finite);
            x1 = _mm_and_pd(x1, finite);
            y1 = _mm_and_pd(y1, finite);
            y = _mm_and_pd(y, finite);
            size = lanes::magnitude(y);
        }
        // y is finite here: cleanSample leaves to clear only subnormal values and zeros.
        y = _mm_and_pd(y, _mm_cmpge_pd(size, _mm_set1_pd(std::numeric_limits<SampleValue>::min())));
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }

    // Pairs filtering in[2p] and in[2p + 1] into out[2p] and out[2p + 1], sample by sample
    // together. An output may be its own input, not another signal's.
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

}  // namespace RNBO
