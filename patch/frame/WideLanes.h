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

#include <atomic>
#include <cstdint>
#include <limits>

// The helpers are inlined into the loops `run` compiles, so no vector crosses a call and GCC's
// warning that a vector of four doubles returned by value passes differently with AVX concerns no
// real call. It is off in every file that includes this header (the warning is given where a
// helper is used); helpers take Quads by reference, which keeps the matching note away.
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

    static Quad keep(const Quad& v, const Mask& mask) noexcept { return reinterpret_cast<Quad>(reinterpret_cast<Mask>(v) & mask); }
    static Quad magnitude(const Quad& v) noexcept
    {
        return reinterpret_cast<Quad>(reinterpret_cast<Mask>(v) & std::numeric_limits<std::int64_t>::max());
    }
    static bool allSet(const Mask& mask) noexcept
    {
        typedef std::int64_t HalfMask __attribute__((vector_size(16)));
        const HalfMask halves = __builtin_shufflevector(mask, mask, 0, 1) & __builtin_shufflevector(mask, mask, 2, 3);
        return _mm_movemask_pd(reinterpret_cast<__m128d>(halves)) == 3;
    }

    // The lanes whose magnitude m is finite (NaN is not).
    static Mask finiteMask(const Quad& m) noexcept { return m <= both(std::numeric_limits<SampleValue>::max()); }
    // The lanes whose magnitude m is a normal value: neither zero, subnormal, infinite nor NaN.
    static Mask normalMask(const Quad& m) noexcept { return (m >= both(std::numeric_limits<SampleValue>::min())) & finiteMask(m); }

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

    static Quad keep(const Quad& v, const Mask& mask) noexcept
    {
        return {_mm_and_pd(v.low, mask.low), _mm_and_pd(v.high, mask.high)};
    }
    static Quad magnitude(const Quad& v) noexcept { return {lanes::magnitude(v.low), lanes::magnitude(v.high)}; }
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

// Tests run the baseline code on a processor with AVX2 (false) and return to AVX2 (true, which
// takes effect only where the processor has it).
inline void useAvx2(bool enabled) noexcept
{
    detail::avx2InUse.store(enabled && detail::processorHasAvx2(), std::memory_order_relaxed);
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
