#include "patch/room/NetworkStages.h"

#include "patch/frame/Routines.h"
#include "patch/room/RoomRoutines.h"
#include "patch/stereo/StereoSignals.h"

#include <algorithm>

namespace RNBO {

void signalSum8(const SampleValue* s1, const SampleValue* s2, const SampleValue* s3, const SampleValue* s4,
                const SampleValue* s5, const SampleValue* s6, const SampleValue* s7, const SampleValue* s8,
                SampleValue* out, Index n) noexcept
{
    for (Index i = 0; i < n; ++i)
        out[i] = ((((((s1[i] + s2[i]) + s3[i]) + s4[i]) + s5[i]) + s6[i]) + s7[i]) + s8[i];
}

OrderGainStage8::OrderGainStage8(const char* name) : loadmessName(name), loadmessTag(tagHash(name))
{
    orderValue.reserve(1);
}

void OrderGainStage8::assignDefaults()
{
    channelGains.fill(0.0);
    orderValue.clear();
    orderValue.push(storedOrder);
}

void OrderGainStage8::setGainsFromOrder() noexcept
{
    const number v = orderValue.empty() ? 0.0 : orderValue[0];
    channelGains.fill(safeDivide(1.0, safeSqrt(v)));
}

void OrderGainStage8::processClockEvent(MillisecondTime time, ClockId id, bool, ParameterValue)
{
    updateTime(time);
    if (id == loadMessageClockId)
        setGainsFromOrder();
}

void OrderGainStage8::receiveBangMessage(MessageTag tag, ObjectTag objectId)
{
    if (tag == startupBangTag && objectId == loadmessTag)
        setGainsFromOrder();
}

ConstCharPointer OrderGainStage8::resolveOwnTag(MessageTag tag) const
{
    if (tag == loadmessTag)
        return loadmessName;
    if (tag == startupBangTag)
        return "startupbang";
    return nullptr;
}

HadamardMixer8::HadamardMixer8(const char* name) : OrderGainStage8(name) {}

void HadamardMixer8::processBlock(ConstSampleArray ins, SampleArray outs, Index n)
{
    const std::array<number, numChannels> g = channelGains;
    for (Index i = 0; i < n; ++i) {
        const SampleValue x1 = ins[0][i], x2 = ins[1][i], x3 = ins[2][i], x4 = ins[3][i];
        const SampleValue x5 = ins[4][i], x6 = ins[5][i], x7 = ins[6][i], x8 = ins[7][i];
        const SampleValue w0 = x1 + x2;
        const SampleValue w1 = x1 - x2;
        const SampleValue w2 = x3 + x4;
        const SampleValue w3 = w0 + w2;
        const SampleValue w4 = w0 - w2;
        const SampleValue w2b = x3 - x4;
        const SampleValue w0b = w1 + w2b;
        const SampleValue w5 = w1 - w2b;
        const SampleValue w2c = x5 + x6;
        const SampleValue w1b = x5 - x6;
        const SampleValue w6 = x7 + x8;
        const SampleValue w7 = w2c + w6;
        const SampleValue w8 = w2c - w6;
        const SampleValue w6b = x7 - x8;
        const SampleValue w8b = w1b + w6b;
        const SampleValue w4b = w1b - w6b;
        outs[6][i] = cleanSample(g[6] * (w3 + w7));
        outs[1][i] = cleanSample(g[1] * (w3 - w7));
        outs[5][i] = cleanSample(g[5] * (w4 + w8));
        outs[4][i] = cleanSample(g[4] * (w4 - w8));
        outs[2][i] = cleanSample(g[2] * (w0b + w8b));
        outs[3][i] = cleanSample(g[3] * (w0b - w8b));
        outs[7][i] = cleanSample(g[7] * (w5 + w4b));
        outs[0][i] = cleanSample(g[0] * (w5 - w4b));
    }
}

ChannelGain8::ChannelGain8() : OrderGainStage8("FDN/p_obj-30/loadmess_obj-1") {}

void ChannelGain8::processBlock(ConstSampleArray ins, SampleArray outs, Index n)
{
    for (Index k = 0; k < numChannels; ++k) {
        const number g = channelGains[k];
        for (Index i = 0; i < n; ++i)
            outs[k][i] = cleanSample(g * ins[k][i]);
    }
}

void FeedbackCopy8::processBlock(ConstSampleArray ins, SampleArray outs, Index n)
{
    for (Index k = 0; k < numChannels; ++k)
        if (ins[k] != outs[k])
            std::copy(ins[k], ins[k] + n, outs[k]);
}

OutputDownmix8to4::OutputDownmix8to4() : PatcherFrame(2) {}

void OutputDownmix8to4::processBlock(ConstSampleArray ins, SampleArray outs, Index n)
{
    SampleValue* sum = workSignal(0);
    SampleValue* common = workSignal(1);
    signalSum8(ins[1], ins[0], ins[4], ins[5], ins[3], ins[2], ins[6], ins[7], sum, n);
    for (Index i = 0; i < n; ++i)
        common[i] = sum[i] * commonGain;
    signalAdd3(ins[1], common, ins[7], outs[0], n);
    signalAdd3(ins[0], ins[4], common, outs[1], n);
    signalAdd3(ins[5], common, ins[2], outs[3], n);
    signalAdd(ins[3], common, outs[2], n);
    for (Index k = 0; k < 4; ++k)
        copyCleanSignal(outs[k], outs[k], n);
}

}  // namespace RNBO
