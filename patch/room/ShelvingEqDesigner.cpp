/*
 * Turns a level list into the five coefficients of one biquad and sends them to the parent.
 * listInletSetter screens and stores a list, and setDesignSampleRate recomputes the two corner
 * constants and designs again from the stored list. designFromList multiplies the shelves out and
 * hands the result to the parent. A design for a new sample rate is started by setupObjects when
 * the prepared rate has changed, by the startup clock, or by the startup bang sent to this
 * instance's loadbang tag. lastList holds the last list received and workingList the last
 * non-empty one.
 */
#include "patch/room/ShelvingEqDesigner.h"

#include <algorithm>
#include <cmath>

namespace RNBO {

ShelvingEqDesigner::ShelvingEqDesigner(const ShelvingDesignerSettings& designerSettings, ChildListReceiver& receiver)
    : settings(designerSettings), parent(receiver), loadbangTag(tagHash(designerSettings.loadbangName))
{
    lastList.reserve(levelCount);
    workingList.reserve(levelCount);
    coefficientList.reserve(5);
}

void ShelvingEqDesigner::assignDefaults()
{
    lastList.clear();
    workingList.clear();
    // With all state zeroed, designing a one-element list gives ff0 = ff1 = ff2 = 0, because
    // feedforwardBase stays 0 until a list of two or more levels has been designed.
    designSampleRate = upperCornerK = lowerCornerK = 0.0;
    highLevel = highGain = midLevel = 0.0;
    upperPole = upperZero = upperGain = 0.0;
    feedforwardBase = feedforwardSum = feedforwardProduct = overallGain = 0.0;
    ff0 = ff1 = ff2 = fb1 = fb2 = 0.0;
}

void ShelvingEqDesigner::setupObjects()
{
    // The negated equality also starts a design when either rate is NaN.
    if (!(preparedSampleRate == designSampleRate))
        setDesignSampleRate(preparedSampleRate);
}

void ShelvingEqDesigner::processClockEvent(MillisecondTime time, ClockId id, bool, ParameterValue)
{
    updateTime(time);
    if (id == startupClockId)
        setDesignSampleRate(preparedSampleRate);
}

void ShelvingEqDesigner::receiveBangMessage(MessageTag tag, ObjectTag objectId)
{
    if (tag == startupBangTag && objectId == loadbangTag)
        setDesignSampleRate(preparedSampleRate);
}

ConstCharPointer ShelvingEqDesigner::resolveOwnTag(MessageTag tag) const
{
    if (tag == startupBangTag)
        return "startupbang";
    if (tag == loadbangTag)
        return settings.loadbangName;
    return nullptr;
}

void ShelvingEqDesigner::listInletSetter(const list& levels)
{
    // Positions after the fourth never take part in a design.
    const Index n = std::min(levels.length(), levelCount);
    // A list with any value that is not finite among its first four is dropped whole, so both
    // stored lists and the coefficients stay as they were.
    if (!allFinite(levels.data(), n))
        return;
    lastList.assign(levels.data(), n);
    // An empty list leaves workingList in place, so the design below repeats the last non-empty
    // list. lastList does become empty, so a later change of sample rate also keeps workingList.
    if (n > 0)
        workingList.assign(levels.data(), n);
    designFromList(workingList);
}

number ShelvingEqDesigner::cornerK(CornerScale scale, number t) const noexcept
{
    if (scale == CornerScale::quarter)
        return cornerTangent(t / 4.0);
    if (scale == CornerScale::fourfold)
        return cornerTangent(t * 4.0);
    return cornerTangent(t);
}

void ShelvingEqDesigner::setDesignSampleRate(number sampleRate)
{
    designSampleRate = sampleRate;
    // t is the corner as a share of the sample rate. For example, at 48000 Hz t is about 0.0208,
    // and the quarter scale uses about 0.0052.
    const number t = safeDivide(cornerFrequency, sampleRate);
    upperCornerK = cornerK(settings.upperCorner, t);
    lowerCornerK = cornerK(settings.lowerCorner, t);
    if (!lastList.empty())
        workingList.assign(lastList);
    designFromList(workingList);
}

void ShelvingEqDesigner::designFromList(const list& levels)
{
    const Index n = levels.length();
    // The stages run from high to low because each one needs the one above it: the upper shelf is
    // relative to highLevel and the lower shelf to midLevel. A shorter list reuses the values
    // stored by earlier designs. For example, {0, 6, 0, -6} gives a high gain of dbtoa(-6) and two
    // shelves of dbtoa(6) each.
    if (n >= 4) {
        highLevel = levels[3];
        highGain = dbtoa(levels[3]);
    }
    if (n >= 3) {
        const FirstOrderShelf upper = lowShelf(upperCornerK, dbtoa(levels[2] - highLevel));
        upperPole = upper.pole;
        upperZero = upper.zero;
        upperGain = upper.gain;
        midLevel = levels[2];
    }
    if (n >= 2) {
        const FirstOrderShelf lower = lowShelf(lowerCornerK, dbtoa(levels[1] - midLevel));
        // Multiplying the two first-order sections gives the second-order terms: fb1 is the sum of
        // the poles and fb2 their product. The feed-forward terms scale the sum and product of the
        // zeros by the combined gain.
        fb2 = lower.pole * upperPole;
        fb1 = lower.pole + upperPole;
        feedforwardBase = (lower.gain * highGain) * upperGain;
        feedforwardSum = feedforwardBase * (lower.zero + upperZero);
        feedforwardProduct = feedforwardBase * (lower.zero * upperZero);
    }
    if (n >= 1) {
        // Only a list that holds the overall level sends anything. The overall level scales all
        // three feed-forward terms, and the five values go out in the order ff0, ff1, ff2, fb1,
        // fb2.
        overallGain = dbtoa(levels[0]);
        ff2 = overallGain * feedforwardProduct;
        ff1 = overallGain * feedforwardSum;
        ff0 = overallGain * feedforwardBase;
        coefficientList.clear();
        for (number c : {ff0, ff1, ff2, fb1, fb2})
            coefficientList.push(c);
        parent.receiveChildList(*this, ChildOutlet::settings, coefficientList);
    }
}

}  // namespace RNBO
