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

inline Pair set(SampleValue lane0, SampleValue lane1) noexcept
{
    return _mm_set_pd(lane1, lane0);
}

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

// All ones in the lanes whose magnitude m is a normal value, neither zero, subnormal nor infinite
// (NaN is not).
inline Pair normalMask(Pair m) noexcept
{
    return _mm_and_pd(_mm_cmpge_pd(m, _mm_set1_pd(std::numeric_limits<SampleValue>::min())),
                      _mm_cmple_pd(m, _mm_set1_pd(std::numeric_limits<SampleValue>::max())));
}

inline bool bothSet(Pair mask) noexcept
{
    return _mm_movemask_pd(mask) == 3;
}

// The lanes that hold a finite value keep it; the others become +0.
inline Pair keepFinite(Pair v) noexcept
{
    return _mm_and_pd(v, finiteMask(v));
}

// cleanSample in each lane: NaN, infinities, subnormal values and zeros of either sign become +0.
inline Pair clean(Pair v) noexcept
{
    return _mm_and_pd(v, normalMask(magnitude(v)));
}

// Two consecutive samples of one signal (unaligned), or at the end of an odd block the last one
// alone (the other lane is 0 and never stored).
struct Consecutive {
    static Pair load(const SampleValue* p) noexcept { return _mm_loadu_pd(p); }
    static void store(SampleValue* p, Pair v) noexcept { _mm_storeu_pd(p, v); }
};
struct Last {
    static Pair load(const SampleValue* p) noexcept { return _mm_load_sd(p); }
    static void store(SampleValue* p, Pair v) noexcept { _mm_store_sd(p, v); }
};

// A sample loop two samples at a time: body(i, io) handles samples i and i + 1 through io's load
// and store (Consecutive), and an odd last sample alone (Last). Each lane is one sample, so an
// element-wise body gives the samples the scalar loop gives; an output may be one of its inputs.
template <typename Body>
inline void forEachPair(Index n, Body&& body) noexcept
{
    Index i = 0;
    for (; i + 2 <= n; i += 2)
        body(i, Consecutive{});
    if (i < n)
        body(i, Last{});
}

inline Pair add(Pair a, Pair b) noexcept
{
    return _mm_add_pd(a, b);
}

inline Pair sub(Pair a, Pair b) noexcept
{
    return _mm_sub_pd(a, b);
}

inline Pair mul(Pair a, Pair b) noexcept
{
    return _mm_mul_pd(a, b);
}

inline Pair both(SampleValue v) noexcept
{
    return _mm_set1_pd(v);
}

// out[0, n) = v, two samples at a time.
inline void fill(SampleValue* out, Index n, SampleValue v) noexcept
{
    const Pair value = both(v);
    forEachPair(n, [&](Index i, auto io) { io.store(out + i, value); });
}

}  // namespace RNBO::lanes
