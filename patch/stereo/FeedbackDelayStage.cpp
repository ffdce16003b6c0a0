/*
 * Runs a cross-coupled feedback delay child on the stereo input and adds its wet signal to the dry
 * signal. A settings list sets the child's wet gain, cut-off and mute. Start-up calls from the top
 * patcher pass on the child's allocation and binding and schedule its three clocks. When the child
 * is muted it is skipped and silence stands in for its wet output.
 */
#include "patch/stereo/FeedbackDelayStage.h"

#include "patch/frame/Routines.h"
#include "patch/frame/SampleLanes.h"
#include "patch/stereo/StereoSignals.h"

#include <memory>

namespace RNBO {

namespace {
enum StageSignal : Index { wetLeft, wetRight, numStageSignals };
}  // namespace

// The names are kept until createChildPatchers builds the child.
FeedbackDelayStage::FeedbackDelayStage(const CrossFeedbackDelayNames& names) : PatcherFrame(numStageSignals), childNames(names) {}

void FeedbackDelayStage::createChildPatchers()
{
    delay = addChild("p_obj-24", std::make_unique<CrossFeedbackDelay>(childNames));
}

// Wet gain and cut-off go to the child at the stage's time, and then the mute is set.
void FeedbackDelayStage::applyDelaySettings(const list& settings)
{
    const Index length = settings.length();
    delay->updateTime(currentTime);
    if (length >= 3)
        delay->setWetGain(settings[2]);
    if (length >= 2)
        delay->setCutoff(settings[1]);
    updateTime(currentTime);
    // An empty list reads as 0 and unmutes. Because of the !(== 0) test, a NaN mutes.
    const number mute = length >= 1 ? settings[0] : 0.0;
    delay->setMuted(!(mute == 0.0));
}

void FeedbackDelayStage::allocateDelayLines()
{
    delay->allocateDelayLines();
}

void FeedbackDelayStage::bindDelayLines()
{
    delay->bindDelayLines();
}

void FeedbackDelayStage::scheduleStartupClocks(MillisecondTime engineTime)
{
    updateTime(engineTime);
    delay->updateTime(engineTime);
    auto* engine = getEngine();
    // Without an engine the times are still updated, but no clock is scheduled.
    if (engine == nullptr)
        return;
    // All three clocks fire at the child's own current time.
    const MillisecondTime at = delay->getCurrentTimeOfPatcher() + 0.0;
    for (const ClockId id : {CrossFeedbackDelay::attenClockId, CrossFeedbackDelay::feedbackClockId, CrossFeedbackDelay::delClockId})
        engine->scheduleClockEvent(delay->getEventTarget(), id, at);
}

void FeedbackDelayStage::processBlock(ConstSampleArray ins, SampleArray outs, Index n)
{
    SampleValue* left = workSignal(wetLeft);
    SampleValue* right = workSignal(wetRight);

    // The wet buffers are zeroed so the mix below passes the cleaned dry signal.
    if (delay->isMuted()) {
        zeroSignal(left, n);
        zeroSignal(right, n);
    } else {
        const SampleValue* delayIns[] = {ins[0], ins[1]};
        SampleValue* delayOuts[] = {left, right};
        delay->process(delayIns, 2, delayOuts, 2, n);
    }

    // A bad dry sample counts as silence, like a bad sample entering the delay.
    using namespace lanes;
    for (int c = 0; c < 2; ++c) {
        const SampleValue* wet = c == 0 ? left : right;
        const SampleValue* dry = ins[c];
        SampleValue* out = outs[c];
        // clean is applied to the dry sample and again to the sum, so a bad value in either reads
        // as silence.
        forEachPair(n, [&](Index i, auto io) { io.store(out + i, clean(add(io.load(wet + i), clean(io.load(dry + i))))); });
    }
}

}  // namespace RNBO
