#include "patch/room/TapBanks.h"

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
    for (Index k = 0; k < numTaps; ++k) {
        Channel& c = channels[k];
        const number f = values[k];
        if (n > 0 && (!(f == c.cutoffUsed) || c.recompute)) {
            const number pole = std::exp(f * -6.283185307179586 / preparedSampleRate);
            const number a0 = std::min(maximumCoefficient, std::max(minimumCoefficient, 1.0 - pole));
            c.a0 = a0;
            c.b1 = 1.0 - c.a0;
            c.cutoffUsed = f;
            c.recompute = false;
        }

        const SampleValue* in = ins[k];
        SampleValue* out = outs[k];
        const number a0 = c.a0;
        const number b1 = c.b1;
        SampleValue y = c.yPrev;
        for (Index i = 0; i < n; ++i) {
            y = cleanSample(a0 * cleanSample(in[i]) + b1 * y);
            out[i] = y;
        }
        c.yPrev = y;
    }
}

GainBank8::GainBank8(const CountingGeneratorSettings& settings) : TapSettingsBank8(settings, 1.0) {}

void GainBank8::processTaps(ConstSampleArray ins, SampleArray outs, Index n)
{
    for (Index k = 0; k < numTaps; ++k) {
        const number gain = values[k];
        const SampleValue* in = ins[k];
        SampleValue* out = outs[k];
        for (Index i = 0; i < n; ++i)
            out[i] = cleanSample(in[i] * gain);
    }
}

}  // namespace RNBO
