#pragma once

// The feedback delay stage: adds the wet signal of its cross-coupled feedback delay "p_obj-24"
// to the dry stereo input. The settings list [mute, cut-off Hz, wet gain] mutes the delay (any
// first element but 0, NaN included) or lets it run, and sets its low-pass cut-off and wet gain;
// a shorter list changes only what it reaches. A muted delay is not processed at all, so its
// state stands still and the stage passes its input unchanged; the stage starts muted.

#include "patch/frame/PatcherFrame.h"
#include "patch/stereo/CrossFeedbackDelay.h"
#include "platform/rnbo/List.h"

namespace RNBO {

class FeedbackDelayStage : public PatcherFrame {
public:
    // childNames: CrossFeedbackDelay::namesInStage9 for "p_obj-9", namesInStage49 for "p_obj-49".
    explicit FeedbackDelayStage(const CrossFeedbackDelayNames& childNames);

    Index getNumInputChannels() const override { return 2; }
    Index getNumOutputChannels() const override { return 2; }

    // The settings inlet; the caller runs updateTime with its current time first.
    void applyDelaySettings(const list& settings);

    // Start-up, run by the top patcher: the child's memory requests, the allocation pass, and the
    // child's three start-up clocks ("atten", "feedback", "del") at the given engine time.
    void allocateDelayLines();
    void bindDelayLines();
    void scheduleStartupClocks(MillisecondTime engineTime);

    CrossFeedbackDelay& getDelay() noexcept { return *delay; }
    const CrossFeedbackDelay& getDelay() const noexcept { return *delay; }

protected:
    void createChildPatchers() override;
    void processBlock(ConstSampleArray ins, SampleArray outs, Index frames) override;

private:
    CrossFeedbackDelayNames childNames;
    CrossFeedbackDelay* delay = nullptr;
};

}  // namespace RNBO
