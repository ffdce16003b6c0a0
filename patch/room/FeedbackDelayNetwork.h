#pragma once

// The feedback delay network "FDN": turns the eight reflection signals of the early reflections
// into four channels of late reverberation. Its thirteen children, in member order:
//   "p_obj-37" input filters (BiquadBank8)        "p_obj-30" gain stage (ChannelGain8)
//   "p_obj-29" downmix (OutputDownmix8to4)        "p_obj-39" feedback receive (FeedbackReceive8)
//   "p_obj-31" output filters (BiquadBank8)       "p_obj-33" loop filters (BiquadBank8)
//   "p_obj-59" first delays (DelayBank8)          "p_obj-32" loop delays (DelayBank8)
//   "p_obj-60" first mixer (HadamardMixer8)       "p_obj-53" loop mixer (HadamardMixer8)
//   "p_obj-43" input bank control                 "p_obj-62" feedback send (FeedbackSend8)
//   "p_obj-95" delay network control
//
// Per block, channel k of each stage feeding channel k of the next:
//   a = input filters(in 1-8), b = first mixer(a), d = first delays(b), e = output filters(d)
//   s = the loop signal of the previous block; extra outputs 5-12 = s; s += extra inputs 9-16
//   h = d + s, q = loop filters(loop delays(loop mixer(h))), kept as the next block's loop signal
//   outputs 1-4 = downmix(e + gain stage(q))
// The loop is cut only at the block boundary: its period is a loop line's delay plus the block
// length. The loop mixer keeps the energy and the loop filters never gain, so the recirculating
// sound decays at the rate the decay value of the settings mapper sets.
//
// Settings come from the CONTOUR mode list "c[2]" (feedContourList) through the number boxes of
// "p_obj-43" and "p_obj-95/p_obj-27"; the network is silent until its start-up clocks have set
// the mixer, first-delay and gain-stage gains and the boxes have set the filters.
//
// The loop signal is cleared whenever a preparation changes the rate or the block size (or is
// forced), together with the delay lines and filter histories; samples entering on the extra
// inputs are cleaned of NaN and subnormal values. When an allocation failed, the network is
// silent until a preparation succeeds.

#include "patch/room/BiquadBank8.h"
#include "patch/room/DelayBank8.h"
#include "patch/room/DelayNetworkControl.h"
#include "patch/room/InputBankControl.h"
#include "patch/room/NetworkRoutes.h"
#include "patch/room/NetworkStages.h"
#include "platform/rnbo/List.h"

namespace RNBO {

class FeedbackDelayNetwork : public PatcherFrame, public NetworkSettingsReceiver {
public:
    static constexpr Index numLines = 8;
    static constexpr Index numAudioOutputs = 4;
    static constexpr Index numWorkSignals = 40;

    FeedbackDelayNetwork();

    Index getNumInputChannels() const override { return numLines; }
    Index getNumOutputChannels() const override { return numAudioOutputs; }
    Index getNumExtraSignalInputs() const override { return numLines; }
    Index getNumExtraSignalOutputs() const override { return numLines; }

    // The top patcher's initial-message step: the number boxes of "p_obj-43" (format 6 and
    // "setup"), then SettingsMapper::initChildMessages of "p_obj-95/p_obj-27".
    void initChildMessages();
    // The top patcher's start-up: the start-up clocks of the first delays, the first mixer, the
    // input bank's designer, the gain stage, the loop mixer and the delay network control.
    void scheduleStartupBangs();

    // The four values of a "c[2]" list, each when the list holds it: value 4 to number_obj-31 and
    // value 3 to number_obj-29 of the settings mapper, value 2 to number_obj-10 and value 1 to
    // number_obj-8 of the input bank control. Before each, the times of the network and of the
    // patchers down to the box follow parentTime (the top patcher's current time).
    void feedContourList(const list& values, MillisecondTime parentTime);

    void receiveBankSettings(PatcherFrame& sender, NetworkBank bank, const list& items) override;

    BiquadBank8& getInputFilters() noexcept { return *inputFilters; }
    BiquadBank8& getOutputFilters() noexcept { return *outputFilters; }
    BiquadBank8& getLoopFilters() noexcept { return *loopFilters; }
    DelayBank8& getFirstDelays() noexcept { return *firstDelays; }
    DelayBank8& getLoopDelays() noexcept { return *loopDelays; }
    DelayNetworkControl& getDelayControl() noexcept { return *delayControl; }

protected:
    void createChildPatchers() override;
    void setupObjects() override;
    void processBlock(ConstSampleArray ins, SampleArray outs, Index frames) override;

private:
    using Group = std::array<SampleValue*, numLines>;
    Group group(Index first) const noexcept;

    BiquadBank8* inputFilters = nullptr;
    OutputDownmix8to4* downmix = nullptr;
    BiquadBank8* outputFilters = nullptr;
    DelayBank8* firstDelays = nullptr;
    HadamardMixer8* firstMixer = nullptr;
    InputBankControl* inputControl = nullptr;
    ChannelGain8* gainStage = nullptr;
    FeedbackReceive8* feedbackReceive = nullptr;
    BiquadBank8* loopFilters = nullptr;
    DelayBank8* loopDelays = nullptr;
    HadamardMixer8* loopMixer = nullptr;
    FeedbackSend8* feedbackSend = nullptr;
    DelayNetworkControl* delayControl = nullptr;
};

}  // namespace RNBO
