#pragma once

// Four doubles side by side, for loops over independent samples or channels that may use wider
// registers than every x86-64 processor has. A loop is written once, as the generic lambda given
// to `run`, which calls it with the lanes of the code it runs in:
//   WholeLanes     on a processor with AVX2 (looked up once): a Quad is one GCC vector of four
//                  doubles, in code compiled for AVX2 (one register);
//   BaselineLanes  elsewhere: a Quad is two SSE2 pairs (patch/frame/SampleLanes.h), since GCC's
//                  SSE2 code for a vector of four doubles compares it one lane at a time and joins
//                  its halves through memory.
// The body takes its types and helpers from its argument (`using Quad = typename
// decltype(lanes)::Quad`, lanes.clean(v), lanes.forEachQuad(n, ...)) and writes arithmetic with
// + - *. Lane arithmetic is the scalar double arithmetic of each lane (no fused or reordered
// operations; the AVX2 code has no FMA), so both give the samples that one lane at a time gives.
//
// Two loop shapes:
//   forEachQuad     four consecutive samples of a signal per step (element-wise bodies);
//   gather/scatter  sample i of four signals, for four recursions side by side.

#include "patch/frame/SampleLanes.h"
#include "platform/rnbo/Types.h"

#include <immintrin.h>

#include <atomic>
#include <cstdint>
#include <limits>

// The helpers are inlined into the loops `run` compiles, so no vector crosses a call and GCC's
// warning that a vector of four doubles returned by value passes differently with AVX concerns no
// real call. It is off for this header's own lines (pushed and popped, so that the files that
// include it keep it). GCC also gives it in the lane bodies and for the WholeLanes helpers, which
// it compiles at the end of the source file that uses them, so a source file whose lane bodies run
// with WholeLanes turns it off to its end. Helpers take Quads by reference, which keeps the
// matching note away.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

namespace RNBO::wide {

// What both kinds of lanes build on their own operations (Lanes: the kind).
template <typename Lanes>
struct LaneHelpers {
    // Four consecutive samples of one signal.
    struct Four {
        auto load(const SampleValue* p) const noexcept { return Lanes::load(p); }
        template <typename Quad>
        void store(SampleValue* p, const Quad& v) const noexcept
        {
            Lanes::store(p, v);
        }
    };

    // The last one to three samples of a loop; the other lanes read 0 and are never stored.
    struct Tail {
        Index count;
        auto load(const SampleValue* p) const noexcept
        {
            SampleValue values[4] = {};
            for (Index j = 0; j < count; ++j)
                values[j] = p[j];
            return Lanes::load(values);
        }
        template <typename Quad>
        void store(SampleValue* p, const Quad& v) const noexcept
        {
            SampleValue values[4];
            Lanes::store(values, v);
            for (Index j = 0; j < count; ++j)
                p[j] = values[j];
        }
    };

    // A sample loop four samples at a time: body(i, io) handles samples i to i + 3 through io's
    // load and store (Four), the last samples of a length that is not a multiple of four through
    // Tail. An element-wise body gives the samples the scalar loop gives; an output may be one of
    // its inputs.
    template <typename Body>
    static void forEachQuad(Index n, Body&& body) noexcept
    {
        Index i = 0;
        for (; i + 4 <= n; i += 4)
            body(i, Four{});
        if (i < n)
            body(i, Tail{n - i});
    }

    // Whether every lane of the magnitudes m is a normal value.
    template <typename Quad>
    static bool allNormal(const Quad& m) noexcept
    {
        return Lanes::allSet(Lanes::normalMask(m));
    }

    // cleanSample in each lane: NaN, infinities, subnormal values and zeros of either sign become +0.
    template <typename Quad>
    static Quad clean(const Quad& v) noexcept
    {
        return Lanes::keep(v, Lanes::normalMask(Lanes::magnitude(v)));
    }

    // a in the lanes of mask, b in the others.
    template <typename Quad, typename Mask>
    static Quad select(const Mask& mask, const Quad& a, const Quad& b) noexcept
    {
        return Lanes::either(Lanes::keep(a, mask), Lanes::drop(b, mask));
    }

    // Lane k alone.
    static auto onlyLane(Index k) noexcept { return Lanes::laneMask(k == 0, k == 1, k == 2, k == 3); }
};

// The AVX2 code's lanes.
struct WholeLanes : LaneHelpers<WholeLanes> {
    typedef double Quad __attribute__((vector_size(32)));
    // All ones or all zeros per lane (what a comparison of Quads gives).
    typedef std::int64_t Mask __attribute__((vector_size(32)));

    static Quad both(SampleValue v) noexcept { return Quad{v, v, v, v}; }
    static Quad set(SampleValue a, SampleValue b, SampleValue c, SampleValue d) noexcept { return Quad{a, b, c, d}; }

    // Four consecutive values at any sample's address. The accesses are accesses to doubles (not
    // to any memory, as a copy of bytes would be), so pointers and other values stay in registers.
    static Quad load(const SampleValue* p) noexcept { return *reinterpret_cast<const Unaligned*>(p); }
    static void store(SampleValue* p, const Quad& v) noexcept { *reinterpret_cast<Unaligned*>(p) = v; }

    // Sample i of the signals s[0] to s[3], one per lane, and back.
    static Quad gather(const SampleValue* const* s, Index i) noexcept { return Quad{s[0][i], s[1][i], s[2][i], s[3][i]}; }
    static void scatter(SampleValue* const* s, Index i, const Quad& v) noexcept
    {
        s[0][i] = v[0];
        s[1][i] = v[1];
        s[2][i] = v[2];
        s[3][i] = v[3];
    }

    // Lane k of v.
    static SampleValue lane(const Quad& v, Index k) noexcept { return v[k]; }
    // x in lane 0, lanes 0 to 2 of v in lanes 1 to 3: one step along a line of four lanes.
    static Quad shiftIn(const Quad& v, SampleValue x) noexcept { return __builtin_shufflevector(v, both(x), 4, 0, 1, 2); }
    // The same step along two lines of two lanes: x in lane 0, y in lane 2, lanes 0 and 2 of v in
    // lanes 1 and 3.
    static Quad shiftInPairs(const Quad& v, SampleValue x, SampleValue y) noexcept
    {
        return __builtin_shufflevector(v, set(x, x, y, y), 4, 0, 6, 2);
    }

    // v in the lanes of mask (keep) or in the others (drop), +0 elsewhere; either joins two Quads
    // where in each lane at least one of them is +0.
    static Quad keep(const Quad& v, const Mask& mask) noexcept { return reinterpret_cast<Quad>(reinterpret_cast<Mask>(v) & mask); }
    static Quad drop(const Quad& v, const Mask& mask) noexcept { return reinterpret_cast<Quad>(~mask & reinterpret_cast<Mask>(v)); }
    static Quad either(const Quad& a, const Quad& b) noexcept
    {
        return reinterpret_cast<Quad>(reinterpret_cast<Mask>(a) | reinterpret_cast<Mask>(b));
    }
    static Quad magnitude(const Quad& v) noexcept
    {
        return reinterpret_cast<Quad>(reinterpret_cast<Mask>(v) & std::numeric_limits<std::int64_t>::max());
    }
    // The lanes chosen (true) in lane order; the lanes set in both a and b.
    static Mask laneMask(bool a, bool b, bool c, bool d) noexcept { return Mask{-a, -b, -c, -d}; }
    static Mask common(const Mask& a, const Mask& b) noexcept { return a & b; }
    // Compiled for AVX2 like the loops that use it (taking the mask by reference and giving a bool,
    // it may also be called from other code on a processor with AVX2).
    __attribute__((target("avx2"))) static bool allSet(const Mask& mask) noexcept
    {
        return _mm256_movemask_pd(reinterpret_cast<__m256d>(mask)) == 0xF;
    }

    // The lanes whose magnitude m is finite (NaN is not).
    static Mask finiteMask(const Quad& m) noexcept { return m <= both(std::numeric_limits<SampleValue>::max()); }
    // The lanes whose magnitude m is a normal value: neither zero, subnormal, infinite nor NaN. One
    // integer comparison: the bits of a magnitude from the smallest normal value up to the largest,
    // moved by `offset`, are the signed values below `limit`; the others are not.
    static Mask normalMask(const Quad& m) noexcept
    {
        typedef std::uint64_t Bits __attribute__((vector_size(32)));
        constexpr std::uint64_t offset = 0x7FF0000000000000;  // 2^63 minus the smallest normal value's bits
        constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::min() + (0x7FF0000000000000 - 0x0010000000000000);
        return reinterpret_cast<Mask>(reinterpret_cast<Bits>(m) + offset) < limit;
    }

private:
    typedef double Unaligned __attribute__((vector_size(32), aligned(alignof(SampleValue))));
};

// Two SSE2 pairs: lanes 0 and 1 in `low`, lanes 2 and 3 in `high`.
struct PairQuad {
    lanes::Pair low, high;
};

inline PairQuad operator+(const PairQuad& a, const PairQuad& b) noexcept
{
    return {lanes::add(a.low, b.low), lanes::add(a.high, b.high)};
}

inline PairQuad operator-(const PairQuad& a, const PairQuad& b) noexcept
{
    return {lanes::sub(a.low, b.low), lanes::sub(a.high, b.high)};
}

inline PairQuad operator*(const PairQuad& a, const PairQuad& b) noexcept
{
    return {lanes::mul(a.low, b.low), lanes::mul(a.high, b.high)};
}

// The baseline code's lanes, with the same helpers as WholeLanes.
struct BaselineLanes : LaneHelpers<BaselineLanes> {
    typedef PairQuad Quad;
    typedef PairQuad Mask;

    static Quad both(SampleValue v) noexcept { return {lanes::both(v), lanes::both(v)}; }
    static Quad set(SampleValue a, SampleValue b, SampleValue c, SampleValue d) noexcept
    {
        return {lanes::set(a, b), lanes::set(c, d)};
    }

    static Quad load(const SampleValue* p) noexcept { return {_mm_loadu_pd(p), _mm_loadu_pd(p + 2)}; }
    static void store(SampleValue* p, const Quad& v) noexcept
    {
        _mm_storeu_pd(p, v.low);
        _mm_storeu_pd(p + 2, v.high);
    }

    static Quad gather(const SampleValue* const* s, Index i) noexcept
    {
        return {lanes::load(s[0] + i, s[1] + i), lanes::load(s[2] + i, s[3] + i)};
    }
    static void scatter(SampleValue* const* s, Index i, const Quad& v) noexcept
    {
        lanes::store(s[0] + i, s[1] + i, v.low);
        lanes::store(s[2] + i, s[3] + i, v.high);
    }

    static SampleValue lane(const Quad& v, Index k) noexcept { return k < 2 ? v.low[k] : v.high[k - 2]; }
    static Quad shiftIn(const Quad& v, SampleValue x) noexcept
    {
        return {_mm_unpacklo_pd(lanes::both(x), v.low), _mm_shuffle_pd(v.low, v.high, 1)};
    }
    static Quad shiftInPairs(const Quad& v, SampleValue x, SampleValue y) noexcept
    {
        return {_mm_unpacklo_pd(lanes::both(x), v.low), _mm_unpacklo_pd(lanes::both(y), v.high)};
    }

    static Quad keep(const Quad& v, const Mask& mask) noexcept
    {
        return {_mm_and_pd(v.low, mask.low), _mm_and_pd(v.high, mask.high)};
    }
    static Quad drop(const Quad& v, const Mask& mask) noexcept
    {
        return {_mm_andnot_pd(mask.low, v.low), _mm_andnot_pd(mask.high, v.high)};
    }
    static Quad either(const Quad& a, const Quad& b) noexcept { return {_mm_or_pd(a.low, b.low), _mm_or_pd(a.high, b.high)}; }
    static Quad magnitude(const Quad& v) noexcept { return {lanes::magnitude(v.low), lanes::magnitude(v.high)}; }

    static Mask laneMask(bool a, bool b, bool c, bool d) noexcept
    {
        return {_mm_castsi128_pd(_mm_set_epi64x(-std::int64_t{b}, -std::int64_t{a})),
                _mm_castsi128_pd(_mm_set_epi64x(-std::int64_t{d}, -std::int64_t{c}))};
    }
    static Mask common(const Mask& a, const Mask& b) noexcept { return keep(a, b); }
    static bool allSet(const Mask& mask) noexcept { return lanes::bothSet(_mm_and_pd(mask.low, mask.high)); }

    static Mask finiteMask(const Quad& m) noexcept
    {
        const lanes::Pair largest = lanes::both(std::numeric_limits<SampleValue>::max());
        return {_mm_cmple_pd(m.low, largest), _mm_cmple_pd(m.high, largest)};
    }
    static Mask normalMask(const Quad& m) noexcept { return {lanes::normalMask(m.low), lanes::normalMask(m.high)}; }
};

namespace detail {
inline bool processorHasAvx2() noexcept
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

inline std::atomic<bool> avx2InUse{processorHasAvx2()};

template <typename Body>
__attribute__((target("avx2"), flatten)) void runAvx2(Body& body) noexcept
{
    body(WholeLanes{});
}

template <typename Body>
__attribute__((flatten)) void runBaseline(Body& body) noexcept
{
    body(BaselineLanes{});
}
}  // namespace detail

inline bool usesAvx2() noexcept
{
    return detail::avx2InUse.load(std::memory_order_relaxed);
}

// Tests run the baseline code on a processor with AVX2 (false) and return to AVX2 (true). AVX2 is
// refused where the processor lacks it: the result says whether the code asked for is now in use
// (false only for true on such a processor, which keeps the baseline code).
inline bool useAvx2(bool enabled) noexcept
{
    const bool avx2 = enabled && detail::processorHasAvx2();
    detail::avx2InUse.store(avx2, std::memory_order_relaxed);
    return avx2 == enabled;
}

// Runs body(lanes) (a loop over Quads) with the lanes of the widest registers in use.
template <typename Body>
inline void run(Body&& body) noexcept
{
    if (usesAvx2())
        detail::runAvx2(body);
    else
        detail::runBaseline(body);
}

}  // namespace RNBO::wide

#pragma GCC diagnostic pop
