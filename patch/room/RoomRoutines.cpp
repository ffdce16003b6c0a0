#include "patch/room/RoomRoutines.h"

#include "patch/frame/WideLanes.h"

#include <algorithm>
#include <cmath>

// The AVX2 lanes' helpers give Quads by value, and GCC warns for them and their calls in the lane
// bodies below that the AVX ABI differs; no such call is left once wide::run has inlined them (see
// patch/frame/WideLanes.h). The helpers' warnings come where GCC compiles them, at the end of this
// file, so the warning stays off to the end (a source file has no includers to pass it on to).
#pragma GCC diagnostic ignored "-Wpsabi"

namespace RNBO {

void passListUpward(PatcherFrame& sender)
{
    PatcherFrame* below = &sender;
    while (auto* above = dynamic_cast<PatcherFrame*>(below->getParentPatcher())) {
        above->updateTime(below->getCurrentTimeOfPatcher());
        below = above;
    }
}

number dbtoa(number db) noexcept
{
    return std::pow(10.0, db * 0.05);
}

number safeDivide(number a, number b) noexcept
{
    return b == 0.0 ? 0.0 : a / b;
}

number safeSqrt(number x) noexcept
{
    return x > 0.0 ? std::sqrt(x) : 0.0;
}

number powerOrZero(number base, number exponent) noexcept
{
    const number r = std::pow(base, exponent);
    return std::isfinite(r) && std::fabs(r) < std::ldexp(1.0, 1023) ? r : 0.0;
}

number mapRange(number x, number inLow, number inHigh, number outLow, number outHigh, number exponent) noexcept
{
    const number f = inHigh == inLow ? 0.0 : 1.0 / (inHigh - inLow);
    number h = (x - inLow) * f;
    if (exponent != 1.0)
        h = h > 0.0 ? powerOrZero(h, exponent) : -powerOrZero(-h, exponent);
    return h * (outHigh - outLow) + outLow;
}

number levelFromPercent(number v, number outOfRangeScale) noexcept
{
    if (v >= -100.0 && v <= 0.0) {
        const number u = 1.0 - ((v * 0.01) * -1.0);
        const number g = powerOrZero(u, 2.0);
        return g <= 0.0 ? -999.0 : 20.0 * std::log10(std::max(1e-10, g));
    }
    return v * outOfRangeScale;
}

bool allFinite(const number* values, Index count) noexcept
{
    return std::all_of(values, values + count, [](number v) { return std::isfinite(v); });
}

void scaleChannels(ConstSampleArray ins, SampleArray outs, const number* gains, Index channels, Index n) noexcept
{
    wide::run([&](auto lanes) {
        using Quad = typename decltype(lanes)::Quad;
        for (Index k = 0; k < channels; ++k) {
            const Quad g = lanes.both(gains[k]);
            const SampleValue* in = ins[k];
            SampleValue* out = outs[k];
            lanes.forEachQuad(n, [&](Index i, auto io) { io.store(out + i, lanes.clean(g * io.load(in + i))); });
        }
    });
}

number cornerTangent(number ratio) noexcept
{
    constexpr number pi = 3.141592653589793;
    const number r = ratio >= 0.0 ? ratio : 0.0;
    return std::tan(std::min(r, maximumCornerRatio) * pi);
}

FirstOrderShelf lowShelf(number k, number a) noexcept
{
    const number f = safeDivide(k, safeSqrt(a));
    return {safeDivide(f - 1.0, f + 1.0), safeDivide(a * f - 1.0, a * f + 1.0), safeDivide(a * f + 1.0, f + 1.0)};
}

}  // namespace RNBO
