#include "patch/stereo/StereoSignals.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace RNBO {

void copyCleanSignal(const SampleValue* in, SampleValue* out, Index n) noexcept
{
    Index i = 0;
#if defined(__SSE2__)
    // Two samples at a time: a sample whose magnitude lies outside [smallest normal, largest
    // finite] (NaN never lies inside) becomes +0, as cleanSample does.
    const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFFll));
    const __m128d smallest = _mm_set1_pd(std::numeric_limits<SampleValue>::min());
    const __m128d largest = _mm_set1_pd(std::numeric_limits<SampleValue>::max());
    for (; i + 2 <= n; i += 2) {
        const __m128d x = _mm_loadu_pd(in + i);
        const __m128d ax = _mm_and_pd(x, magnitude);
        _mm_storeu_pd(out + i, _mm_and_pd(x, _mm_and_pd(_mm_cmpge_pd(ax, smallest), _mm_cmple_pd(ax, largest))));
    }
#endif
    for (; i < n; ++i)
        out[i] = cleanSample(in[i]);
}

}  // namespace RNBO
