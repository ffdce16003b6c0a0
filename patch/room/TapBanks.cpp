#include "patch/room/TapBanks.h"

#include "patch/frame/SampleLanes.h"
#include "patch/stereo/StereoSignals.h"

#include <algorithm>
#include <cmath>
#include <memory>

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

    // Channels 2p and 2p + 1 side by side in lane pair p.
    constexpr Index numPairs = numTaps / 2;
    lanes::Pair a0[numPairs], b1[numPairs], y[numPairs];
    for (Index p = 0; p < numPairs; ++p) {
        const Channel& c0 = channels[2 * p];
        const Channel& c1 = channels[2 * p + 1];
        a0[p] = lanes::set(c0.a0, c1.a0);
        b1[p] = lanes::set(c0.b1, c1.b1);
        y[p] = lanes::set(c0.yPrev, c1.yPrev);
    }
    for (Index i = 0; i < n; ++i) {
#pragma GCC unroll 4
        for (Index p = 0; p < numPairs; ++p) {
            const lanes::Pair x = lanes::clean(lanes::load(ins[2 * p] + i, ins[2 * p + 1] + i));
            y[p] = lanes::clean(_mm_add_pd(_mm_mul_pd(a0[p], x), _mm_mul_pd(b1[p], y[p])));
            lanes::store(outs[2 * p] + i, outs[2 * p + 1] + i, y[p]);
        }
    }
    for (Index p = 0; p < numPairs; ++p)
        lanes::store(&channels[2 * p].yPrev, &channels[2 * p + 1].yPrev, y[p]);
}

GainBank8::GainBank8(const CountingGeneratorSettings& settings) : TapSettingsBank8(settings, 1.0) {}

void GainBank8::processTaps(ConstSampleArray ins, SampleArray outs, Index n)
{
    using namespace lanes;
    for (Index k = 0; k < numTaps; ++k) {
        const Pair gain = both(values[k]);
        const SampleValue* in = ins[k];
        SampleValue* out = outs[k];
        forEachPair(n, [&](Index i, auto io) { io.store(out + i, clean(mul(io.load(in + i), gain))); });
    }
}

}  // namespace RNBO
