#include "patch/stereo/StereoSignals.h"

#include <algorithm>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace RNBO {

void copyCleanSignal(const SampleValue* in, SampleValue* out, Index n) noexcept
{
    Index i = 0;
#if defined(__SSE2__)
    // Two samples at a time: a sample is kept where its magnitude lies in [smallest normal,
    // largest finite] (a NaN compares false), and becomes +0 elsewhere, as cleanSample does.
    const __m128d signBit = _mm_set1_pd(-0.0);
    const __m128d smallest = _mm_set1_pd(std::numeric_limits<SampleValue>::min());
    const __m128d largest = _mm_set1_pd(std::numeric_limits<SampleValue>::max());
    for (; i + 2 <= n; i += 2) {
        const __m128d x = _mm_loadu_pd(in + i);
        const __m128d magnitude = _mm_andnot_pd(signBit, x);
        const __m128d keep = _mm_and_pd(_mm_cmpge_pd(magnitude, smallest), _mm_cmple_pd(magnitude, largest));
        _mm_storeu_pd(out + i, _mm_and_pd(x, keep));
    }
#endif
    for (; i < n; ++i)
        out[i] = cleanSample(in[i]);
}

namespace {
const SampleValue* selectedPath(number selector, const SampleValue* first, const SampleValue* second) noexcept
{
    if (selector >= 1.0 && selector < 2.0)
        return first;
    return selectsSecond(selector) ? second : nullptr;
}
}  // namespace

void pathSelect(number selector, const SampleValue* first, const SampleValue* second, SampleValue* out, Index n) noexcept
{
    const SampleValue* source = selectedPath(selector, first, second);
    if (source == nullptr) {
        std::fill(out, out + n, 0.0);
    } else if (source != out) {
        std::copy(source, source + n, out);
    }
}

void selectCleanSignal(number selector, const SampleValue* first, const SampleValue* second, SampleValue* out, Index n) noexcept
{
    if (const SampleValue* source = selectedPath(selector, first, second))
        copyCleanSignal(source, out, n);
    else
        std::fill(out, out + n, 0.0);
}

}  // namespace RNBO
