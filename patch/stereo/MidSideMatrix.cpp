#include "patch/stereo/MidSideMatrix.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace RNBO {

void MidSideMatrix::convert(const SampleValue* a, const SampleValue* b, SampleValue* sum, SampleValue* difference, Index n) noexcept
{
    Index i = 0;
#if defined(__SSE2__)
    // Two samples at a time; the same operations in the same order as one at a time.
    const __m128d s = _mm_set1_pd(scale);
    for (; i + 2 <= n; i += 2) {
        const __m128d x = _mm_loadu_pd(a + i);
        const __m128d y = _mm_loadu_pd(b + i);
        _mm_storeu_pd(sum + i, _mm_mul_pd(_mm_add_pd(x, y), s));
        _mm_storeu_pd(difference + i, _mm_mul_pd(_mm_sub_pd(x, y), s));
    }
#endif
    for (; i < n; ++i) {
        const SampleValue x = a[i];
        const SampleValue y = b[i];
        sum[i] = (x + y) * scale;
        difference[i] = (x - y) * scale;
    }
}

void MidSideMatrix::processBlock(ConstSampleArray ins, SampleArray outs, Index n)
{
    convert(ins[0], ins[1], outs[0], outs[1], n);
}

}  // namespace RNBO
