#include "patch/room/BiquadBank8.h"

#include "patch/frame/WideLanes.h"
#include "patch/stereo/StereoSignals.h"

#include <algorithm>
#include <cmath>

// The AVX2 lanes' helpers give Quads by value, and GCC warns for them and their calls in the lane
// bodies below that the AVX ABI differs; no such call is left once wide::run has inlined them (see
// patch/frame/WideLanes.h). The helpers' warnings come where GCC compiles them, at the end of this
// file, so the warning stays off to the end (a source file has no includers to pass it on to).
#pragma GCC diagnostic ignored "-Wpsabi"

namespace RNBO {

BiquadBank8::BiquadBank8() = default;

void BiquadBank8::assignDefaults()
{
    for (Index k = 0; k < numBands; ++k) {
        coefficients[k] = BiquadCoefficients{};
        bandSelectors[k] = static_cast<number>(k + 1);
    }
    histories = Histories{};
}

void BiquadBank8::setupObjects()
{
    histories = Histories{};
}

void BiquadBank8::setBandCoefficients(Index band, const number* values, Index count) noexcept
{
    const Index n = std::min(count, coefficientCount);
    for (Index i = 0; i < n; ++i)
        if (std::isfinite(values[i]))
            coefficients[band][i] = values[i];
}

void BiquadBank8::setAllBandCoefficients(const list& items)
{
    for (Index band = 0; band < numBands; ++band)
        setBandCoefficients(band, items.data(), items.length());
}

void BiquadBank8::routeBandCoefficients(const list& items)
{
    if (items.length() < 2)
        return;
    const number selector = items[0];
    for (Index band = numBands; band > 0; --band) {
        if (selector == bandSelectors[band - 1]) {
            setBandCoefficients(band - 1, items.data() + 1, items.length() - 1);
            return;
        }
    }
}

void BiquadBank8::processBlock(ConstSampleArray ins, SampleArray outs, Index n)
{
    constexpr Index numQuads = numBands / 4;
    wide::run([&](auto lanes) {
        using Quad = typename decltype(lanes)::Quad;
        using Mask = typename decltype(lanes)::Mask;
        // Bands 4q + 1 to 4q + 4 side by side in quad q.
        struct Bands {
            Quad ff0, ff1, ff2, fb1, fb2;
            Quad x1, x2, y1, y2;
            const SampleValue* in[4];
            SampleValue* out[4];
        };
        Bands quads[numQuads];
        for (Index q = 0; q < numQuads; ++q) {
            Bands& b = quads[q];
            const Index first = 4 * q;
            const auto c = [&](Index i) {
                return lanes.set(coefficients[first][i], coefficients[first + 1][i], coefficients[first + 2][i],
                                 coefficients[first + 3][i]);
            };
            b.ff0 = c(0);
            b.ff1 = c(1);
            b.ff2 = c(2);
            b.fb1 = c(3);
            b.fb2 = c(4);
            b.x1 = lanes.load(histories.x1.data() + first);
            b.x2 = lanes.load(histories.x2.data() + first);
            b.y1 = lanes.load(histories.y1.data() + first);
            b.y2 = lanes.load(histories.y2.data() + first);
            for (Index k = 0; k < 4; ++k) {
                b.in[k] = ins[first + k];
                b.out[k] = outs[first + k];
            }
        }
        for (Index i = 0; i < n; ++i) {
#pragma GCC unroll 2
            for (Index q = 0; q < numQuads; ++q) {
                Bands& b = quads[q];
                Quad x = lanes.clean(lanes.gather(b.in, i));
                const Quad y = ((b.ff1 * b.x1 + b.ff0 * x) + b.ff2 * b.x2) - (b.fb2 * b.y2 + b.fb1 * b.y1);
                // The common case, all outputs normal, keeps the check off the feedback path: y
                // goes on as it is. Otherwise zeros and subnormal values become +0, and a band
                // whose output is not finite starts again from silence (its history cleared, the
                // sample 0).
                Quad kept = y;
                Quad size = lanes.magnitude(y);
                if (__builtin_expect(!lanes.allNormal(size), 0)) {
                    const Mask finite = lanes.finiteMask(size);
                    if (!lanes.allSet(finite)) {
                        x = lanes.keep(x, finite);
                        b.x1 = lanes.keep(b.x1, finite);
                        b.y1 = lanes.keep(b.y1, finite);
                        kept = lanes.keep(kept, finite);
                        size = lanes.magnitude(kept);
                    }
                    // Every lane is finite by now: the normal ones are those not below the
                    // smallest normal value.
                    kept = lanes.keep(kept, lanes.normalMask(size));
                }
                b.x2 = b.x1;
                b.x1 = x;
                b.y2 = b.y1;
                b.y1 = kept;
                lanes.scatter(b.out, i, kept);
            }
        }
        for (Index q = 0; q < numQuads; ++q) {
            const Bands& b = quads[q];
            lanes.store(histories.x1.data() + 4 * q, b.x1);
            lanes.store(histories.x2.data() + 4 * q, b.x2);
            lanes.store(histories.y1.data() + 4 * q, b.y1);
            lanes.store(histories.y2.data() + 4 * q, b.y2);
        }
    });
}

}  // namespace RNBO
