/*
 * Runs the count of eight: each step maps its count through mapRange with the current low, high
 * and curve, converts the value as the settings say, and collects display and settings values in
 * separate accumulators, each of which sends a list of eight to the parent when full.
 * assignDefaults restores the range from the settings; a range list overrides it and reruns the
 * count. The sample-rate operand for the millisecond conversion is set from preparedSampleRate at
 * setup when that rate changed, or by the sample-rate clock or load-bang.
 */
#include "patch/room/CountingSettingsGenerator.h"

#include <cmath>

namespace RNBO {

namespace {
// The loop index runs 0 to 7, so the counts run 1 to 8.
constexpr number countOffset = 1.0;
// The mapped domain matches the counts: count 1 gives low and count 8 gives high, so the cutoff
// generator, with 10000 for both, sends eight values of 10000.
constexpr number curveInputLow = 1.0;
constexpr number curveInputHigh = 8.0;

// A null name gives tag 0; the null-name checks in receiveBangMessage and resolveOwnTag keep that
// tag from matching.
ObjectTag tagOrZero(const char* name) noexcept
{
    return name != nullptr ? tagHash(name) : 0;
}
}  // namespace

CountingSettingsGenerator::CountingSettingsGenerator(const CountingGeneratorSettings& generatorSettings, ChildListReceiver& receiver)
    : settings(generatorSettings),
      parent(receiver),
      loadbangTag(tagOrZero(generatorSettings.loadbangName)),
      sampleRateLoadbangTag(tagOrZero(generatorSettings.sampleRateLoadbangName))
{
    // Room for two groups, so pushes and splices stay inside the reserved storage.
    displayAccumulator.reserve(2 * count);
    settingsAccumulator.reserve(2 * count);
    group.reserve(count);
}

void CountingSettingsGenerator::assignDefaults()
{
    low = settings.low;
    high = settings.high;
    curve = settings.curve;
    sampleRateOperand = 0.0;
    // Resetting to 0 means the next setupObjects announces any nonzero prepared rate again.
    lastAnnouncedRate = 0.0;
    displayAccumulator.clear();
    settingsAccumulator.clear();
}

void CountingSettingsGenerator::setupObjects()
{
    // Only the delay generator converts milliseconds; an unchanged rate is not announced again.
    if (settings.conversion == CountingConversion::millisecondsToSamples && !(lastAnnouncedRate == preparedSampleRate))
        announceSampleRate();
}

void CountingSettingsGenerator::announceSampleRate() noexcept
{
    lastAnnouncedRate = preparedSampleRate;
    sampleRateOperand = preparedSampleRate;
}

void CountingSettingsGenerator::processClockEvent(MillisecondTime time, ClockId id, bool, ParameterValue)
{
    updateTime(time);
    // Other clock ids are ignored; the sample-rate clock acts only when a second load-bang exists.
    if (id == startupClockId)
        loadbangCountLoop();
    else if (id == sampleRateClockId && settings.sampleRateLoadbangName != nullptr)
        announceSampleRate();
}

void CountingSettingsGenerator::receiveBangMessage(MessageTag tag, ObjectTag objectId)
{
    if (tag != startupBangTag)
        return;
    if (objectId == loadbangTag)
        loadbangCountLoop();
    else if (settings.sampleRateLoadbangName != nullptr && objectId == sampleRateLoadbangTag)
        announceSampleRate();
}

ConstCharPointer CountingSettingsGenerator::resolveOwnTag(MessageTag tag) const
{
    if (settings.sampleRateLoadbangName != nullptr && tag == sampleRateLoadbangTag)
        return settings.sampleRateLoadbangName;
    if (tag == loadbangTag)
        return settings.loadbangName;
    if (tag == startupBangTag)
        return "startupbang";
    return nullptr;
}

void CountingSettingsGenerator::setRangeList(const list& range)
{
    const Index n = range.length();
    // Each element is checked on its own: (30, NaN) sets low to 30 and keeps high and curve.
    if (n >= 3 && std::isfinite(range[2]))
        curve = range[2];
    if (n >= 2 && std::isfinite(range[1]))
        high = range[1];
    if (n >= 1 && std::isfinite(range[0]))
        low = range[0];
    // The count reruns even when the list changed nothing.
    loadbangCountLoop();
}

void CountingSettingsGenerator::loadbangCountLoop()
{
    for (Index i = 0; i < count; ++i)
        countStep(static_cast<number>(i) + countOffset);
}

void CountingSettingsGenerator::countStep(number x)
{
    // For the delay generator, count 1 gives 25 ms; with an operand of 48000 that becomes 25 x
    // 0.001 x 48000 = 1200 samples.
    const number y = mapRange(x, curveInputLow, curveInputHigh, low, high, curve);

    switch (settings.conversion) {
    case CountingConversion::none:
        // The settings accumulator stays unused; collect sends the display group to both outlets.
        collect(displayAccumulator, ChildOutlet::display, y);  // sent to both outlets
        break;
    case CountingConversion::decibelsToGain:
        collect(displayAccumulator, ChildOutlet::display, y);
        collect(settingsAccumulator, ChildOutlet::settings, dbtoa(y));
        break;
    case CountingConversion::millisecondsToSamples:
        collect(displayAccumulator, ChildOutlet::display, y);
        // Until a rate is announced the operand is 0, so every settings value is 0.
        collect(settingsAccumulator, ChildOutlet::settings, (y * 0.001) * sampleRateOperand);
        break;
    }
}

void CountingSettingsGenerator::collect(list& accumulator, ChildOutlet outlet, number value)
{
    accumulator.push(value);
    // Each run pushes eight values into an empty accumulator, so the display list is sent on step
    // 8 just before the settings list.
    while (accumulator.length() >= count) {
        group.assign(accumulator.data(), count);
        // group is a reused buffer; the parent gets it by reference during the call.
        parent.receiveChildList(*this, outlet, group);
        // Without a conversion the same list is also the parent's settings.
        if (settings.conversion == CountingConversion::none)
            parent.receiveChildList(*this, ChildOutlet::settings, group);
        // Drops the eight values just delivered, leaving the accumulator empty for the next run.
        accumulator.spliceFront(count);
    }
}

}  // namespace RNBO
