#include "patch/top/rnbomatic.h"

#include "patch/frame/Routines.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace RNBO {

namespace {

struct ParameterTraits {
    const char* name;
    number minimum;
    number maximum;
    number initialValue;
    int steps;
    const char** enumValues;
};

const char* sphereModes[] = {"0", "1", "2"};
const char* contourModes[] = {"0", "1", "2"};

const ParameterTraits parameterTraits[] = {
    {"bypass", 0.0, 1.0, 0.0, 1, nullptr},
    {"SPHERE", 0.0, 2.0, 1.0, 3, sphereModes},
    {"CONTOUR", 0.0, 2.0, 1.0, 3, contourModes},
};

number clamp(number x, number low, number high) { return x < low ? low : (x > high ? high : x); }

// Snaps a normalised value to the parameter's steps.
number quantise(number q, int steps)
{
    if (steps == 1)
        return q > 0.0 ? 1.0 : q;
    if (steps >= 2) {
        const number step = 1.0 / (steps - 1);
        return roundToNearest(q / step) * step;
    }
    return q;
}

constexpr number controlValueScale = 0.007874015748;

}  // namespace

rnbomatic::rnbomatic() = default;

void rnbomatic::assignDefaults()
{
    for (ParameterIndex i = 0; i < ownParameterCount; ++i)
        values[i].store(parameterTraits[i].initialValue, std::memory_order_relaxed);
    bypassTouchedValue = sphereTouchedValue = contourTouchedValue = 0.0;
    controlChangeMappings = {{{-1.0, 3.0, controlValueScale}, {-1.0, 1.0, controlValueScale}, {-1.0, 2.0, controlValueScale}}};
}

ConstCharPointer rnbomatic::getParameterName(ParameterIndex index) const
{
    return index < ownParameterCount ? parameterTraits[index].name : PatcherFrame::getParameterName(index);
}

ConstCharPointer rnbomatic::getParameterId(ParameterIndex index) const
{
    return index < ownParameterCount ? parameterTraits[index].name : PatcherFrame::getParameterId(index);
}

void rnbomatic::getParameterInfo(ParameterIndex index, ParameterInfo* info) const
{
    if (index >= ownParameterCount) {
        PatcherFrame::getParameterInfo(index, info);
        return;
    }
    const auto& traits = parameterTraits[index];
    info->type = ParameterTypeNumber;
    info->ioType = IOTypeUndefined;
    info->min = traits.minimum;
    info->max = traits.maximum;
    info->initialValue = traits.initialValue;
    info->exponent = 1.0;
    info->steps = traits.steps;
    info->debug = false;
    info->persistent = info->transmitted = info->settable = true;
    info->visible = true;
    if (traits.enumValues != nullptr)
        info->enumValues = traits.enumValues;
    info->displayName = "";
    info->unit = "";
    info->signalIndex = -1;
}

ParameterValue rnbomatic::getParameterValue(ParameterIndex index)
{
    return index < ownParameterCount ? values[index].load(std::memory_order_relaxed) : PatcherFrame::getParameterValue(index);
}

void rnbomatic::setParameterValue(ParameterIndex index, ParameterValue value, MillisecondTime time)
{
    updateTime(time);
    if (index < ownParameterCount) {
        setOwnParameter(index, value);
        return;
    }
    ParameterIndex local = index - ownParameterCount;
    if (auto* child = findParameterChild(local))
        child->setParameterValue(local, value, time);
}

void rnbomatic::setOwnParameter(ParameterIndex index, number value)
{
    switch (index) {
    case bypassIndex:
        setBypass(value);
        break;
    case sphereIndex:
        setSphere(value);
        break;
    default:
        setContour(value);
        break;
    }
}

ParameterValue rnbomatic::convertToNormalizedParameterValue(ParameterIndex index, ParameterValue value) const
{
    if (index >= ownParameterCount)
        return PatcherFrame::convertToNormalizedParameterValue(index, value);
    const auto& traits = parameterTraits[index];
    const number v = clamp(value, traits.minimum, traits.maximum);
    return quantise((v - traits.minimum) / (traits.maximum - traits.minimum), traits.steps);
}

ParameterValue rnbomatic::convertFromNormalizedParameterValue(ParameterIndex index, ParameterValue value) const
{
    const number q = clamp(value, 0.0, 1.0);
    if (index >= ownParameterCount)
        return PatcherFrame::convertFromNormalizedParameterValue(index, q);
    const auto& traits = parameterTraits[index];
    return traits.minimum + quantise(q, traits.steps) * (traits.maximum - traits.minimum);
}

ParameterValue rnbomatic::constrainParameterValue(ParameterIndex index, ParameterValue value) const
{
    if (index >= ownParameterCount)
        return PatcherFrame::constrainParameterValue(index, value);
    const auto& traits = parameterTraits[index];
    return roundToNearest(clamp(value, traits.minimum, traits.maximum));
}

void rnbomatic::sendParameter(ParameterIndex index, bool ignoreValue)
{
    if (auto* engine = getEngine())
        engine->notifyParameterValueChanged(index, ignoreValue ? 0.0 : getParameterValue(index), ignoreValue);
}

number rnbomatic::storeParameter(ParameterIndex index, number value, number& touchedValue)
{
    const number v = roundToNearest(std::min(parameterTraits[index].maximum, std::max(0.0, value)));
    values[index].store(v, std::memory_order_relaxed);
    sendParameter(index, false);
    if (v != touchedValue) {
        if (auto* engine = getEngine())
            engine->presetTouched();
        touchedValue = v;
    }
    return v;
}

void rnbomatic::setBypass(number value)
{
    if (!std::isnan(value))
        storeParameter(bypassIndex, value, bypassTouchedValue);
}

void rnbomatic::setSphere(number value)
{
    if (!std::isnan(value))
        storeParameter(sphereIndex, value, sphereTouchedValue);
}

void rnbomatic::setContour(number value)
{
    if (!std::isnan(value))
        storeParameter(contourIndex, value, contourTouchedValue);
}

void rnbomatic::processMidiEvent(MillisecondTime time, int, ConstByteArray data, Index length)
{
    updateTime(time);
    // Only complete control changes: shorter messages carry no controller and value to read.
    if (data == nullptr || length < 3 || (data[0] & 0xF0) != 0xB0)
        return;
    const number channel = (data[0] & 0x0F) + 1;
    const number controller = data[1];
    for (ParameterIndex i = 0; i < ownParameterCount; ++i) {
        const auto& mapping = controlChangeMappings[i];
        if (mapping.channel != -1.0 && mapping.channel != channel)
            continue;
        if (mapping.controller != -1.0 && mapping.controller != controller)
            continue;
        setOwnParameter(i, convertFromNormalizedParameterValue(i, data[2] * mapping.valueScale));
    }
}

void rnbomatic::getPreset(PatcherState& state)
{
    state.setString("__presetid", "rnbo");
    for (ParameterIndex i = 0; i < ownParameterCount; ++i)
        state.getSubState(parameterTraits[i].name).setDouble("value", values[i].load(std::memory_order_relaxed));
    PatcherFrame::getPreset(state);
}

void rnbomatic::setPreset(MillisecondTime time, PatcherState& state)
{
    updateTime(time);
    for (ParameterIndex i = 0; i < ownParameterCount; ++i) {
        const PatcherState* entry = state.findSubState(parameterTraits[i].name);
        number value = 0.0;
        if (entry == nullptr || entry->isEmpty() || !entry->getDouble("value", value))
            continue;
        setOwnParameter(i, value);
    }
}

ConstCharPointer rnbomatic::resolveTag(MessageTag tag) const
{
    ConstCharPointer name = PatcherFrame::resolveTag(tag);
    return name != nullptr ? name : "";
}

void rnbomatic::processBlock(ConstSampleArray inputs, SampleArray outputs, Index frames)
{
    for (Index c = 0; c < 2; ++c)
        if (outputs[c] != inputs[c])
            std::memcpy(outputs[c], inputs[c], static_cast<std::size_t>(frames) * sizeof(SampleValue));
}

}  // namespace RNBO
