#include "patch/room/TapBanks.h"

#include "patch/frame/WideLanes.h"
#include "patch/stereo/StereoSignals.h"

#include <algorithm>
#include <cmath>
#include <memory>

// The AVX2 lanes' helpers give Quads by value, and GCC warns for them and their calls in the lane
// bodies below that the AVX ABI differs; no such call is left once wide::run has inlined them (see
// patch/frame/WideLanes.h). The helpers' warnings come where GCC compiles them, at the end of this
// file, so the warning stays off to the end (a source file has no includers to pass it on to).
#pragma GCC diagnostic ignored "-Wpsabi"

namespace RNBO {

TapSettingsBank8::TapSettingsBank8(const CountingGeneratorSettings& settings, number initial)
    : generatorSettings(settings), initialValue(initial)
{
}

void TapSettingsBank8::assignDefaults()
{
    values.fill(initialValue);
}

void TapSettingsBank8::createChildPatchers()
{
    generator = addChild("p_obj-19", std::make_unique<CountingSettingsGenerator>(generatorSettings, *this));
}

void TapSettingsBank8::setValueList8(const list& items)
{
    for (Index k = std::min(items.length(), numTaps); k > 0; --k)
        if (std::isfinite(items[k - 1]))
            values[k - 1] = items[k - 1];
}

void TapSettingsBank8::receiveChildList(PatcherFrame& sender, ChildOutlet outlet, const list& items)
{
    updateTime(sender.getCurrentTimeOfPatcher());
    if (outlet == ChildOutlet::display)
        passListUpward(*this);
    else
        setValueList8(items);
}

void TapSettingsBank8::processBlock(ConstSampleArray ins, SampleArray outs, Index n)
{
    processTaps(ins, outs, n);
    generator->process(nullptr, 0, nullptr, 0, n);
}

OnePoleBank8::OnePoleBank8(const CountingGeneratorSettings& settings) : TapSettingsBank8(settings, 10000.0) {}

void OnePoleBank8::assignDefaults()
{
    TapSettingsBank8::assignDefaults();
    channels.fill(Channel{});
}

void OnePoleBank8::setupObjects()
{
    for (Channel& c : channels) {
        c.recompute = true;
        c.yPrev = 0.0;
        c.a0 = 0.0;
        c.b1 = 0.0;
        c.setUp = true;
    }
}

void OnePoleBank8::processTaps(ConstSampleArray ins, SampleArray outs, Index n)
{
    if (n == 0)
        return;
    for (Index k = 0; k < numTaps; ++k) {
        Channel& c = channels[k];
        const number f = values[k];
        if (!(f == c.cutoffUsed) || c.recompute) {
            const number pole = std::exp(f * -6.283185307179586 / preparedSampleRate);
            const number a0 = std::min(maximumCoefficient, std::max(minimumCoefficient, 1.0 - pole));
            c.a0 = a0;
            c.b1 = 1.0 - c.a0;
            c.cutoffUsed = f;
            c.recompute = false;
        }
    }

    // Channels 4q to 4q + 3 side by side in quad q.
    constexpr Index numQuads = numTaps / 4;
    wide::run([&](auto lanes) {
        using Quad = typename decltype(lanes)::Quad;
        struct Taps {
            Quad a0, b1, y;
            const SampleValue* in[4];
            SampleValue* out[4];
        };
        Taps quads[numQuads];
        for (Index q = 0; q < numQuads; ++q) {
            Taps& t = quads[q];
            const Channel* c = channels.data() + 4 * q;
            t.a0 = lanes.set(c[0].a0, c[1].a0, c[2].a0, c[3].a0);
            t.b1 = lanes.set(c[0].b1, c[1].b1, c[2].b1, c[3].b1);
            t.y = lanes.set(c[0].yPrev, c[1].yPrev, c[2].yPrev, c[3].yPrev);
            for (Index k = 0; k < 4; ++k) {
                t.in[k] = ins[4 * q + k];
                t.out[k] = outs[4 * q + k];
            }
        }
        for (Index i = 0; i < n; ++i) {
#pragma GCC unroll 2
            for (Index q = 0; q < numQuads; ++q) {
                Taps& t = quads[q];
                const Quad x = lanes.clean(lanes.gather(t.in, i));
                t.y = lanes.clean(t.a0 * x + t.b1 * t.y);
                lanes.scatter(t.out, i, t.y);
            }
        }
        for (Index q = 0; q < numQuads; ++q) {
            SampleValue y[4];
            lanes.store(y, quads[q].y);
            for (Index k = 0; k < 4; ++k)
                channels[4 * q + k].yPrev = y[k];
        }
    });
}

GainBank8::GainBank8(const CountingGeneratorSettings& settings) : TapSettingsBank8(settings, 1.0) {}

void GainBank8::processTaps(ConstSampleArray ins, SampleArray outs, Index n)
{
    scaleChannels(ins, outs, values.data(), numTaps, n);
}

}  // namespace RNBO
