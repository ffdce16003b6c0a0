#include "patch/stereo/StereoSignals.h"

#include "patch/frame/SampleLanes.h"

#include <immintrin.h>

namespace RNBO {

namespace {

void copyCleanPairs(const SampleValue* in, SampleValue* out, Index n) noexcept
{
    lanes::forEachPair(n, [&](Index i, auto io) { io.store(out + i, lanes::clean(io.load(in + i))); });
}

// Four samples at a time on processors with AVX: per sample the same magnitude, the same two
// comparisons and the same masking as the pairs, so the same bits.
__attribute__((target("avx"))) void copyCleanQuads(const SampleValue* in, SampleValue* out, Index n) noexcept
{
    const __m256d sign = _mm256_set1_pd(-0.0);
    const __m256d smallest = _mm256_set1_pd(std::numeric_limits<SampleValue>::min());
    const __m256d largest = _mm256_set1_pd(std::numeric_limits<SampleValue>::max());
    Index i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d v = _mm256_loadu_pd(in + i);
        const __m256d m = _mm256_andnot_pd(sign, v);
        const __m256d normal = _mm256_and_pd(_mm256_cmp_pd(m, smallest, _CMP_GE_OQ), _mm256_cmp_pd(m, largest, _CMP_LE_OQ));
        _mm256_storeu_pd(out + i, _mm256_and_pd(v, normal));
    }
    copyCleanPairs(in + i, out + i, n - i);
}

bool detectAvx() noexcept
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx") != 0;
}

// Set while statics are initialised; a copy made before takes the pairs.
const bool hasAvx = detectAvx();

}  // namespace

void copyCleanSignal(const SampleValue* in, SampleValue* out, Index n) noexcept
{
    if (hasAvx)
        copyCleanQuads(in, out, n);
    else
        copyCleanPairs(in, out, n);
}

}  // namespace RNBO
