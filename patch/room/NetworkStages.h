#pragma once

// The signal stages of the feedback delay network "FDN" besides its banks:
//   HadamardMixer8      "p_obj-60" (first mixer) and "p_obj-53" (loop mixer): an eight-point
//                       Hadamard transform scaled by 1/sqrt(8), so the mix keeps the signal energy
//   ChannelGain8        "p_obj-30": eight channel gains, 1/sqrt(8) once started
//   FeedbackSend8       "p_obj-62": eight audio inputs handed out unchanged as eight extra outputs
//   FeedbackReceive8    "p_obj-39": eight extra inputs handed on unchanged as eight audio outputs
//   OutputDownmix8to4   "p_obj-29": the network's four outputs from eight channels
//
// The mixers and the gain stage are silent until their start-up object ("loadmess") sets the
// gains: the start-up clock (loadMessageClockId) or a "startupbang" bang to that object.
//
// Every stage checks its signal buffers: when an allocation failed, its blocks are silent and the
// next preparation allocates again. No NaN or subnormal sample leaves the mixers, the gain stage
// or the downmix; the copies reproduce their inputs bit for bit.

#include "patch/frame/PatcherFrame.h"
#include "platform/rnbo/List.h"

#include <array>

namespace RNBO {

// The start-up clock of a load-message object.
inline constexpr ClockId loadMessageClockId = clockId(0x35360389u);

// The mixers and the gain stage: eight channel gains that a load-message object sets from its
// stored order value v: gain = 1 / sqrt(v), 0 when v is missing or not above 0.
class OrderGainStage8 : public PatcherFrame {
public:
    static constexpr Index numChannels = 8;
    static constexpr number storedOrder = 8.0;

    Index getNumInputChannels() const override { return numChannels; }
    Index getNumOutputChannels() const override { return numChannels; }

    void processClockEvent(MillisecondTime time, ClockId id, bool hasValue, ParameterValue value) override;

    void setGainsFromOrder() noexcept;

protected:
    explicit OrderGainStage8(const char* loadmessName);

    void assignDefaults() override;
    ConstCharPointer resolveOwnTag(MessageTag tag) const override;
    void receiveBangMessage(MessageTag tag, ObjectTag objectId) override;

    std::array<number, numChannels> channelGains{};

private:
    const char* loadmessName;
    ObjectTag loadmessTag;
    list orderValue;
};

// Output k = gain k x the sum of the inputs with the signs of row k:
//   out1 + - - + - + + -    out5 + + - - - - + +
//   out2 + + + + - - - -    out6 + + - - + + - -
//   out3 + - + - + - + -    out7 + + + + + + + +
//   out4 + - + - - + - +    out8 + - - + + - - +
// computed as 12 sums and 12 differences in the order of the patch.
class HadamardMixer8 : public OrderGainStage8 {
public:
    explicit HadamardMixer8(const char* loadmessName);

protected:
    void processBlock(ConstSampleArray ins, SampleArray outs, Index frames) override;
};

inline constexpr const char* firstMixerLoadmessName = "FDN/p_obj-60/loadmess_obj-1";
inline constexpr const char* loopMixerLoadmessName = "FDN/p_obj-53/loadmess_obj-1";

class ChannelGain8 : public OrderGainStage8 {
public:
    ChannelGain8();

protected:
    void processBlock(ConstSampleArray ins, SampleArray outs, Index frames) override;
};

// Eight channels copied unchanged; the two roles differ in which side are extra signals.
class FeedbackCopy8 : public PatcherFrame {
public:
    static constexpr Index numChannels = 8;

    Index getNumInputChannels() const override { return extraOutputs ? numChannels : 0; }
    Index getNumOutputChannels() const override { return extraOutputs ? 0 : numChannels; }
    Index getNumExtraSignalInputs() const override { return extraOutputs ? 0 : numChannels; }
    Index getNumExtraSignalOutputs() const override { return extraOutputs ? numChannels : 0; }

protected:
    explicit FeedbackCopy8(bool toExtraOutputs) : extraOutputs(toExtraOutputs) {}
    void processBlock(ConstSampleArray ins, SampleArray outs, Index frames) override;

private:
    const bool extraOutputs;
};

// Audio inputs 1-8 to extra outputs 1-8.
class FeedbackSend8 : public FeedbackCopy8 {
public:
    FeedbackSend8() : FeedbackCopy8(true) {}
};

// Extra inputs 1-8 to audio outputs 1-8.
class FeedbackReceive8 : public FeedbackCopy8 {
public:
    FeedbackReceive8() : FeedbackCopy8(false) {}
};

// With S = the sum of all eight inputs (in2 + in1 + in5 + in6 + in4 + in3 + in7 + in8, in this
// order) and W = -0.1 S:
//   out1 = in2 + W + in8,  out2 = in1 + in5 + W,  out3 = in4 + W,  out4 = in6 + W + in3
// (channel 7 reaches the outputs only through W).
class OutputDownmix8to4 : public PatcherFrame {
public:
    static constexpr number commonGain = -0.1;

    OutputDownmix8to4();

    Index getNumInputChannels() const override { return 8; }
    Index getNumOutputChannels() const override { return 4; }

protected:
    void processBlock(ConstSampleArray ins, SampleArray outs, Index frames) override;
};

}  // namespace RNBO
