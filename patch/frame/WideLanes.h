#pragma once

// Four doubles side by side in one vector (GCC vector extensions), for loops over independent
// samples or channels that may use wider registers than every x86-64 processor has. A loop is
// written once, as the generic lambda given to `run`: on a processor with AVX2 (looked up once)
// it runs as compiled for AVX2, four lanes to a register; elsewhere as compiled for the baseline,
// where each four-lane operation becomes two SSE2 ones. Its argument holds the helpers that
// compare (WholeLanes or BaselineLanes), which each width needs in its own form. Lane arithmetic
// is the scalar double arithmetic of each lane (no fused or reordered operations; the AVX2 code
// has no FMA), so both give the samples that one lane at a time gives.
//
// Two loop shapes:
//   forEachQuad     four consecutive samples of a signal per step (element-wise bodies);
//   gather/scatter  sample i of four signals, for four recursions side by side.

#include "platform/rnbo/Types.h"

#include <emmintrin.h>

#include <atomic>
#include <cstdint>
#include <limits>

// The helpers are inlined into the loops `run` compiles, so no Quad crosses a call and GCC's
// warning that a Quad returned by value passes differently with AVX concerns no real call. It is
// off in every file that includes this header (the warning is given where a helper is used);
// helpers take Quads by reference, which keeps the matching note on parameters away.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace RNBO::wide {

typedef double Quad __attribute__((vector_size(32)));
// Lane masks: all ones or all zeros per lane (what a comparison of Quads gives).
typedef std::int64_t QuadMask __attribute__((vector_size(32)));

inline Quad both(SampleValue v) noexcept
{
    return Quad{v, v, v, v};
}

inline Quad keep(const Quad& v, const QuadMask& mask) noexcept
{
    return reinterpret_cast<Quad>(reinterpret_cast<QuadMask>(v) & mask);
}

inline Quad magnitude(const Quad& v) noexcept
{
    return reinterpret_cast<Quad>(reinterpret_cast<QuadMask>(v) & std::numeric_limits<std::int64_t>::max());
}

inline bool allSet(const QuadMask& mask) noexcept
{
    typedef std::int64_t HalfMask __attribute__((vector_size(16)));
    const HalfMask halves = __builtin_shufflevector(mask, mask, 0, 1) & __builtin_shufflevector(mask, mask, 2, 3);
    return _mm_movemask_pd(reinterpret_cast<__m128d>(halves)) == 3;
}

// The helpers that compare, in the form for the code of each register width (`run` gives its body
// one as its argument); both give the same masks. The masks take magnitudes (see magnitude()).
//   WholeLanes     the AVX2 code: comparisons of whole Quads.
//   BaselineLanes  the baseline code: where the target's registers are narrower than a Quad, GCC
//                  compares doubles one lane at a time, and SSE2 has no comparison of 64-bit
//                  integers; so the masks come from the signs of differences of bit patterns
//                  (which order magnitudes as their values do, NaN above infinity).
template <typename Lanes>
struct LaneHelpers {
    // Whether every lane of the magnitudes m is a normal value.
    static bool allNormal(const Quad& m) noexcept { return allSet(Lanes::normalMask(m)); }

    // cleanSample in each lane: NaN, infinities, subnormal values and zeros of either sign become +0.
    static Quad clean(const Quad& v) noexcept { return keep(v, Lanes::normalMask(magnitude(v))); }
};

struct WholeLanes : LaneHelpers<WholeLanes> {
    // The lanes whose magnitude m is finite (NaN is not).
    static QuadMask finiteMask(const Quad& m) noexcept { return m <= both(std::numeric_limits<SampleValue>::max()); }

    // The lanes whose magnitude m is a normal value: neither zero, subnormal, infinite nor NaN.
    static QuadMask normalMask(const Quad& m) noexcept
    {
        return (m >= both(std::numeric_limits<SampleValue>::min())) & finiteMask(m);
    }
};

struct BaselineLanes : LaneHelpers<BaselineLanes> {
    static QuadMask finiteMask(const Quad& m) noexcept { return below(m, std::numeric_limits<SampleValue>::infinity()); }

    static QuadMask normalMask(const Quad& m) noexcept
    {
        return finiteMask(m) & ~below(m, std::numeric_limits<SampleValue>::min());
    }

private:
    typedef std::uint64_t QuadBits __attribute__((vector_size(32)));

    // The lanes whose magnitude m lies below the magnitude bound.
    static QuadMask below(const Quad& m, SampleValue bound) noexcept
    {
        const QuadMask difference = reinterpret_cast<QuadMask>(m) - reinterpret_cast<QuadMask>(both(bound));
        return -reinterpret_cast<QuadMask>(reinterpret_cast<QuadBits>(difference) >> 63);
    }
};

// A Quad at any sample's address. Its accesses are accesses to doubles (not to any memory, as a
// copy of bytes would be), so the compiler keeps pointers and other values in registers across
// them.
typedef double UnalignedQuad __attribute__((vector_size(32), aligned(alignof(SampleValue))));

// Four consecutive samples of one signal (unaligned).
struct Four {
    static Quad load(const SampleValue* p) noexcept { return *reinterpret_cast<const UnalignedQuad*>(p); }
    static void store(SampleValue* p, const Quad& v) noexcept { *reinterpret_cast<UnalignedQuad*>(p) = v; }
};

// The last one to three samples of a loop; the other lanes read 0 and are never stored.
struct Tail {
    Index count;
    Quad load(const SampleValue* p) const noexcept
    {
        Quad v = both(0.0);
        for (Index j = 0; j < count; ++j)
            v[j] = p[j];
        return v;
    }
    void store(SampleValue* p, const Quad& v) const noexcept
    {
        for (Index j = 0; j < count; ++j)
            p[j] = v[j];
    }
};

// A sample loop four samples at a time: body(i, io) handles samples i to i + 3 through io's load
// and store (Four), the last samples of a length that is not a multiple of four through Tail.
// An element-wise body gives the samples the scalar loop gives; an output may be one of its inputs.
template <typename Body>
inline void forEachQuad(Index n, Body&& body) noexcept
{
    Index i = 0;
    for (; i + 4 <= n; i += 4)
        body(i, Four{});
    if (i < n)
        body(i, Tail{n - i});
}

// Sample i of the signals s[0] to s[3], one per lane, and back.
inline Quad gather(const SampleValue* const* s, Index i) noexcept
{
    return Quad{s[0][i], s[1][i], s[2][i], s[3][i]};
}

inline void scatter(SampleValue* const* s, Index i, const Quad& v) noexcept
{
    s[0][i] = v[0];
    s[1][i] = v[1];
    s[2][i] = v[2];
    s[3][i] = v[3];
}

// Four values from memory and back, e.g. a recursion's state between blocks.
inline Quad loadQuad(const double* p) noexcept
{
    return Four::load(p);
}

inline void storeQuad(double* p, const Quad& v) noexcept
{
    Four::store(p, v);
}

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

// Runs body(lanes) (a loop over Quads; lanes holds the helpers that compare) in the code for the
// widest registers in use.
template <typename Body>
inline void run(Body&& body) noexcept
{
    if (usesAvx2())
        detail::runAvx2(body);
    else
        detail::runBaseline(body);
}

}  // namespace RNBO::wide
