/*
 * Runs the per-block arithmetic of the network's stages other than its banks. OrderGainStage8
 * holds eight gains that stay 0 until its load-message object fires and then become 1/sqrt(8).
 * HadamardMixer8 and ChannelGain8 apply those gains, the mixer after its butterfly of sums and
 * differences. FeedbackCopy8 passes eight buffers through unchanged. OutputDownmix8to4 folds eight
 * channels into four around a shared -0.1 share of their sum. The vector stages run inside
 * wide::run and pass every stored sample through lanes.clean.
 */
#include "patch/room/NetworkStages.h"

#include "patch/frame/Routines.h"
#include "patch/frame/WideLanes.h"
#include "patch/room/RoomRoutines.h"
#include "patch/stereo/StereoSignals.h"

#include <algorithm>

// The AVX2 lanes' helpers give Quads by value, and GCC warns for them and their calls in the lane
// bodies below that the AVX ABI differs; no such call is left once wide::run has inlined them (see
// patch/frame/WideLanes.h). The helpers' warnings come where GCC compiles them, at the end of this
// file, so the warning stays off to the end (a source file has no includers to pass it on to).
#pragma GCC diagnostic ignored "-Wpsabi"

namespace RNBO {

OrderGainStage8::OrderGainStage8(const char* name) : loadmessName(name), loadmessTag(tagHash(name))
{
    orderValue.reserve(1);
}

void OrderGainStage8::assignDefaults()
{
    // Gains start at 0, so the stages are silent until start-up; the order list is refilled with
    // 8, the value setGainsFromOrder reads.
    channelGains.fill(0.0);
    orderValue.clear();
    orderValue.push(storedOrder);
}

void OrderGainStage8::setGainsFromOrder() noexcept
{
    // Example: v = 8 gives 1 / 2.8284 = 0.35355 on all eight channels; v of 0 or below makes
    // safeSqrt 0 and then safeDivide 0, so the stage goes silent.
    const number v = orderValue.empty() ? 0.0 : orderValue[0];
    channelGains.fill(safeDivide(1.0, safeSqrt(v)));
}

void OrderGainStage8::processClockEvent(MillisecondTime time, ClockId id, bool, ParameterValue)
{
    // Time follows the clock for every clock id; only the load-message clock also sets the gains.
    updateTime(time);
    if (id == loadMessageClockId)
        setGainsFromOrder();
}

void OrderGainStage8::receiveBangMessage(MessageTag tag, ObjectTag objectId)
{
    // Only a startupbang addressed to this stage's own load-message object sets the gains; the
    // same tag sent to any other object is ignored.
    if (tag == startupBangTag && objectId == loadmessTag)
        setGainsFromOrder();
}

ConstCharPointer OrderGainStage8::resolveOwnTag(MessageTag tag) const
{
    if (tag == loadmessTag)
        return loadmessName;
    if (tag == startupBangTag)
        return "startupbang";
    // Any other tag does not belong to this stage.
    return nullptr;
}

HadamardMixer8::HadamardMixer8(const char* name) : OrderGainStage8(name) {}

void HadamardMixer8::processBlock(ConstSampleArray ins, SampleArray outs, Index n)
{
    wide::run([&](auto lanes) {
        using Quad = typename decltype(lanes)::Quad;
        // The gains are broadcast once per block, outside the sample loop.
        Quad g[numChannels];
        for (Index k = 0; k < numChannels; ++k)
            g[k] = lanes.both(channelGains[k]);
        lanes.forEachQuad(n, [&](Index i, auto io) {
            // All eight inputs of a quad are loaded before any output is stored, so an output
            // buffer that is also an input buffer gives the same result.
            const Quad x1 = io.load(ins[0] + i), x2 = io.load(ins[1] + i), x3 = io.load(ins[2] + i), x4 = io.load(ins[3] + i);
            const Quad x5 = io.load(ins[4] + i), x6 = io.load(ins[5] + i), x7 = io.load(ins[6] + i), x8 = io.load(ins[7] + i);
            // The sums keep the patch's grouping: floating-point addition is not associative, so
            // regrouping them would change the lowest bits of the outputs.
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
            io.store(outs[6] + i, lanes.clean(g[6] * (w3 + w7)));
            io.store(outs[1] + i, lanes.clean(g[1] * (w3 - w7)));
            io.store(outs[5] + i, lanes.clean(g[5] * (w4 + w8)));
            io.store(outs[4] + i, lanes.clean(g[4] * (w4 - w8)));
            io.store(outs[2] + i, lanes.clean(g[2] * (w0b + w8b)));
            io.store(outs[3] + i, lanes.clean(g[3] * (w0b - w8b)));
            io.store(outs[7] + i, lanes.clean(g[7] * (w5 + w4b)));
            io.store(outs[0] + i, lanes.clean(g[0] * (w5 - w4b)));
        });
    });
}

ChannelGain8::ChannelGain8() : OrderGainStage8("FDN/p_obj-30/loadmess_obj-1") {}

void ChannelGain8::processBlock(ConstSampleArray ins, SampleArray outs, Index n)
{
    // Example: after start-up every gain is 0.35355, so an input sample of 1.0 becomes 0.35355.
    scaleChannels(ins, outs, channelGains.data(), numChannels, n);
}

void FeedbackCopy8::processBlock(ConstSampleArray ins, SampleArray outs, Index n)
{
    // std::copy may not write into its own source range, so a channel whose input and output are
    // the same buffer is left alone, since it already holds the input.
    for (Index k = 0; k < numChannels; ++k)
        if (ins[k] != outs[k])
            std::copy(ins[k], ins[k] + n, outs[k]);
}

OutputDownmix8to4::OutputDownmix8to4() = default;

void OutputDownmix8to4::processBlock(ConstSampleArray ins, SampleArray outs, Index n)
{
    wide::run([&](auto lanes) {
        using Quad = typename decltype(lanes)::Quad;
        // Example: all eight inputs at 1 give S = 8 and W = -0.8, so outputs 1, 2 and 4 are 1.2
        // and output 3 is 0.2.
        const Quad gain = lanes.both(commonGain);
        lanes.forEachQuad(n, [&](Index i, auto io) {
            const Quad x1 = io.load(ins[0] + i), x2 = io.load(ins[1] + i), x3 = io.load(ins[2] + i), x4 = io.load(ins[3] + i);
            const Quad x5 = io.load(ins[4] + i), x6 = io.load(ins[5] + i), x7 = io.load(ins[6] + i), x8 = io.load(ins[7] + i);
            // The sum keeps the patch's order of additions; another order could change the lowest
            // bits.
            const Quad sum = ((((((x2 + x1) + x5) + x6) + x4) + x3) + x7) + x8;
            const Quad w = sum * gain;
            io.store(outs[0] + i, lanes.clean((x2 + w) + x8));
            io.store(outs[1] + i, lanes.clean((x1 + x5) + w));
            io.store(outs[3] + i, lanes.clean((x6 + w) + x3));
            io.store(outs[2] + i, lanes.clean(x4 + w));
        });
    });
}

}  // namespace RNBO
