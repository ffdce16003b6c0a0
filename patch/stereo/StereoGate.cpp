/*
 * Passes or silences each of two channels by its own gate value: only a value of exactly 1 copies
 * the input through copyCleanSignal, and anything else, 0.5 or NaN included, writes zeros. Both
 * values start at 0 and are set together from startupList, either by the start-up clock event or
 * by the load-message object's startupbang.
 */
#include "patch/stereo/StereoGate.h"

#include "patch/stereo/StereoSignals.h"

#include <algorithm>
#include <cstdio>

namespace RNBO {

namespace {
void gateChannel(number gateValue, const SampleValue* in, SampleValue* out, Index n) noexcept
{
    if (gateValue == 1.0)
        copyCleanSignal(in, out, n);
    else
        std::fill(out, out + n, 0.0);
}
}  // namespace

StereoGate::StereoGate(const char* gatePatchName)
{
    // The text is cut to fit the 64-character buffer, and the tag is hashed from the stored text,
    // so resolveOwnTag returns the very name that made the tag.
    std::snprintf(loadMessageName.data(), loadMessageName.size(), "%s/loadmess_obj-1", gatePatchName);
    loadMessageTag = tagHash(loadMessageName.data());
}

void StereoGate::assignDefaults()
{
    gateValue1 = 0.0;
    gateValue2 = 0.0;
    startupList = list{1.0};
}

void StereoGate::fireStartupMessage()
{
    // An empty list closes both gates.
    const number value = startupList.empty() ? 0.0 : startupList[0];
    gateValue2 = value;
    gateValue1 = value;
}

void StereoGate::processClockEvent(MillisecondTime time, ClockId id, bool, ParameterValue)
{
    updateTime(time);
    if (id == loadMessageClockId)
        fireStartupMessage();
}

void StereoGate::receiveBangMessage(MessageTag tag, ObjectTag objectId)
{
    if (tag == startupBangTag && objectId == loadMessageTag)
        fireStartupMessage();
}

ConstCharPointer StereoGate::resolveOwnTag(MessageTag tag) const
{
    if (tag == loadMessageTag)
        return loadMessageName.data();
    if (tag == startupBangTag)
        return "startupbang";
    return nullptr;
}

void StereoGate::processBlock(ConstSampleArray ins, SampleArray outs, Index n)
{
    gateChannel(gateValue1, ins[0], outs[0], n);
    gateChannel(gateValue2, ins[1], outs[1], n);
}

}  // namespace RNBO
