#include "patch/room/LoopFilterDesigner.h"

#include "patch/frame/Routines.h"
#include "patch/room/RoomRoutines.h"

#include <algorithm>
#include <cmath>

namespace RNBO {

namespace {
constexpr const char* loadbangName = "FDN/p_obj-95/p_obj-35/loadbang_obj-1";
constexpr ObjectTag loadbangTag = tagHash(loadbangName);

constexpr number tableOffset = 1.0;
constexpr number levelDivisor = -16.0;
constexpr number highLevelFactor = 2.0;
constexpr number highLevelOffset = 6.0;
constexpr number shelfCornerFactor = 8.0;
constexpr number millisecondFactor = 1000.0;
constexpr number secondCornerDivisor = 4.0;
// Lines are never designed below this level: a gain of 1e-10 per pass is silence already, and
// lower levels would push the shelf's pole onto the unit circle.
constexpr number minimumLevel = -200.0;
}  // namespace

LoopFilterDesigner::LoopFilterDesigner(DelayNetworkRoutes& networkRoutes) : routes(networkRoutes)
{
    delayTable.reserve(numLines);
    lineMessage.reserve(6);
}

void LoopFilterDesigner::assignDefaults()
{
    decayValue = 0.0;
    delayTable.clear();
    lookedUpLength = 0.0;
    shelfK = 0.0;
    msPerSample = 0.0;
    sampleRateWatch = 0.0;
}

void LoopFilterDesigner::setupObjects()
{
    // The first preparation with a nonzero rate always designs, since the watch starts at 0.
    if (!(preparedSampleRate == sampleRateWatch))
        updateCorners(preparedSampleRate);
}

void LoopFilterDesigner::processClockEvent(MillisecondTime time, ClockId id, bool, ParameterValue)
{
    updateTime(time);
    if (id == startupClockId)
        updateCorners(preparedSampleRate);
}

void LoopFilterDesigner::receiveBangMessage(MessageTag tag, ObjectTag objectId)
{
    if (tag == startupBangTag && objectId == loadbangTag)
        updateCorners(preparedSampleRate);
}

ConstCharPointer LoopFilterDesigner::resolveOwnTag(MessageTag tag) const
{
    if (tag == loadbangTag)
        return loadbangName;
    if (tag == startupBangTag)
        return "startupbang";
    return nullptr;
}

void LoopFilterDesigner::setDecayValue(number value)
{
    if (!std::isfinite(value))
        return;
    decayValue = value;
    designAllLines();
}

void LoopFilterDesigner::setDelayTable(const list& milliseconds)
{
    // Only the first eight lengths count, and the whole table is rejected if any of them is not
    // finite.
    const Index n = std::min(milliseconds.length(), numLines);
    if (allFinite(milliseconds.data(), n))
        delayTable.assign(milliseconds.data(), n);
}

void LoopFilterDesigner::updateCorners(number sampleRate)
{
    sampleRateWatch = sampleRate;
    msPerSample = safeDivide(millisecondFactor, sampleRate);
    shelfK = cornerTangent(msPerSample * shelfCornerFactor);
    designAllLines();
}

LoopFilterDesigner::Coefficients LoopFilterDesigner::designLine(number level, number k, number w) noexcept
{
    const number high = highLevelFactor * level - highLevelOffset;
    // Example: level -3.125 gives high -12.25, so the shelf carries 9.125 dB.
    const FirstOrderShelf shelf = lowShelf(k, dbtoa(level - high));
    const number u = dbtoa(high);
    const number m = safeDivide(w - 1.0, w + 1.0);
    const number ff0 = u * shelf.gain;
    // The feedforward terms are ff0 times the product of (1, shelf.zero) and (1, m); the feedback
    // terms are the product of (1, shelf.pole) and (1, m).
    return {ff0, ff0 * (m + shelf.zero), ff0 * m * shelf.zero, m + shelf.pole, m * shelf.pole};
}

void LoopFilterDesigner::designAllLines()
{
    const number w = cornerTangent(msPerSample / secondCornerDivisor);
    for (Index k = 0; k < numLines; ++k) {
        const number line = static_cast<number>(k) + tableOffset;
        const number index = roundToNearest(line - tableOffset);
        if (index >= 0.0 && index < static_cast<number>(delayTable.length()))
            lookedUpLength = delayTable[static_cast<Index>(index)];
        // Decay values at or below 0 and negative lengths give 0 dB: the loop never gains.
        const number d = decayValue > 0.0 ? lookedUpLength / decayValue : 0.0;
        // Example: length 100 and decay 2 give d = 50 and level -3.125 dB.
        const number level = std::clamp(d / levelDivisor, minimumLevel, 0.0);

        const Coefficients c = designLine(level, shelfK, w);
        lineMessage.clear();
        lineMessage.push(line);
        for (number value : c)
            lineMessage.push(value);
        routes.receiveBankSettings(*this, NetworkBank::loopFilters, lineMessage);
    }
}

}  // namespace RNBO
