#include "patch/room/NetworkStages.h"

#include "patch/frame/Routines.h"
#include "patch/frame/SampleLanes.h"
#include "patch/frame/WideLanes.h"
#include "patch/room/RoomRoutines.h"
#include "patch/stereo/StereoSignals.h"

#include <algorithm>

namespace RNBO {

void signalSum8(const SampleValue* s1, const SampleValue* s2, const SampleValue* s3, const SampleValue* s4,
                const SampleValue* s5, const SampleValue* s6, const SampleValue* s7, const SampleValue* s8,
                SampleValue* out, Index n) noexcept
{
    using namespace lanes;
    forEachPair(n, [&](Index i, auto io) {
        const Pair sum = add(add(add(add(add(add(add(io.load(s1 + i), io.load(s2 + i)), io.load(s3 + i)), io.load(s4 + i)),
                                         io.load(s5 + i)),
                                     io.load(s6 + i)),
                                 io.load(s7 + i)),
                             io.load(s8 + i));
        io.store(out + i, sum);
    });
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
    using wide::Quad;
    wide::run([&] {
        Quad g[numChannels];
        for (Index k = 0; k < numChannels; ++k)
            g[k] = wide::both(channelGains[k]);
        wide::forEachQuad(n, [&](Index i, auto io) {
            const Quad x1 = io.load(ins[0] + i), x2 = io.load(ins[1] + i), x3 = io.load(ins[2] + i), x4 = io.load(ins[3] + i);
            const Quad x5 = io.load(ins[4] + i), x6 = io.load(ins[5] + i), x7 = io.load(ins[6] + i), x8 = io.load(ins[7] + i);
            const Quad w0 = x1 + x2;
            const Quad w1 = x1 - x2;
            const Quad w2 = x3 + x4;
            const Quad w3 = w0 + w2;
            const Quad w4 = w0 - w2;
            const Quad w2b = x3 - x4;
            const Quad w0b = w1 + w2b;
            const Quad w5 = w1 - w2b;
            const Quad w2c = x5 + x6;
            const Quad w1b = x5 - x6;
            const Quad w6 = x7 + x8;
            const Quad w7 = w2c + w6;
            const Quad w8 = w2c - w6;
            const Quad w6b = x7 - x8;
            const Quad w8b = w1b + w6b;
            const Quad w4b = w1b - w6b;
            io.store(outs[6] + i, wide::clean(g[6] * (w3 + w7)));
            io.store(outs[1] + i, wide::clean(g[1] * (w3 - w7)));
            io.store(outs[5] + i, wide::clean(g[5] * (w4 + w8)));
            io.store(outs[4] + i, wide::clean(g[4] * (w4 - w8)));
            io.store(outs[2] + i, wide::clean(g[2] * (w0b + w8b)));
            io.store(outs[3] + i, wide::clean(g[3] * (w0b - w8b)));
            io.store(outs[7] + i, wide::clean(g[7] * (w5 + w4b)));
            io.store(outs[0] + i, wide::clean(g[0] * (w5 - w4b)));
        });
    });
}

ChannelGain8::ChannelGain8() : OrderGainStage8("FDN/p_obj-30/loadmess_obj-1") {}

void ChannelGain8::processBlock(ConstSampleArray ins, SampleArray outs, Index n)
{
    using namespace lanes;
    for (Index k = 0; k < numChannels; ++k) {
        const Pair g = both(channelGains[k]);
        const SampleValue* in = ins[k];
        SampleValue* out = outs[k];
        forEachPair(n, [&](Index i, auto io) { io.store(out + i, clean(mul(g, io.load(in + i)))); });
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
    using namespace lanes;
    SampleValue* sum = workSignal(0);
    SampleValue* common = workSignal(1);
    signalSum8(ins[1], ins[0], ins[4], ins[5], ins[3], ins[2], ins[6], ins[7], sum, n);
    const Pair gain = both(commonGain);
    forEachPair(n, [&](Index i, auto io) {
        const Pair w = mul(io.load(sum + i), gain);
        io.store(common + i, w);
        io.store(outs[0] + i, clean(add(add(io.load(ins[1] + i), w), io.load(ins[7] + i))));
        io.store(outs[1] + i, clean(add(add(io.load(ins[0] + i), io.load(ins[4] + i)), w)));
        io.store(outs[3] + i, clean(add(add(io.load(ins[5] + i), w), io.load(ins[2] + i))));
        io.store(outs[2] + i, clean(add(io.load(ins[3] + i), w)));
    });
}

}  // namespace RNBO
