#pragma once

// Two samples side by side in the lanes of an SSE2 register, for stages that run independent
// channels at once. Lane arithmetic is the scalar double arithmetic of each lane (no fused or
// reordered operations), so a stage gives the same samples whether it runs one channel at a time
// or two side by side.

#include "platform/rnbo/Types.h"

#include <emmintrin.h>
#include <limits>

namespace RNBO::lanes {

using Pair = __m128d;

inline Pair load(const SampleValue* lane0, const SampleValue* lane1) noexcept
{
    return _mm_loadh_pd(_mm_load_sd(lane0), lane1);
}

inline void store(SampleValue* lane0, SampleValue* lane1, Pair v) noexcept
{
    _mm_storel_pd(lane0, v);
    _mm_storeh_pd(lane1, v);
}

inline Pair magnitude(Pair v) noexcept
{
    return _mm_andnot_pd(_mm_set1_pd(-0.0), v);
}

// All ones in the lanes that hold a finite value.
inline Pair finiteMask(Pair v) noexcept
{
    return _mm_cmple_pd(magnitude(v), _mm_set1_pd(std::numeric_limits<SampleValue>::max()));
}

inline bool bothSet(Pair mask) noexcept
{
    return _mm_movemask_pd(mask) == 3;
}

// cleanSample in each lane: NaN, infinities, subnormal values and zeros of either sign become +0.
inline Pair clean(Pair v) noexcept
{
    const Pair m = magnitude(v);
    const Pair normal = _mm_and_pd(_mm_cmpge_pd(m, _mm_set1_pd(std::numeric_limits<SampleValue>::min())),
                                   _mm_cmple_pd(m, _mm_set1_pd(std::numeric_limits<SampleValue>::max())));
    return _mm_and_pd(v, normal);
}

}  // namespace RNBO::lanes
