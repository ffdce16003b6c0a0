#pragma once

// The top patcher of the patch: owns the three parameters (`bypass`, `SPHERE`, `CONTOUR`), their
// normalisation and MIDI control mapping, and the patch state; creates its 49 children in member
// order, runs them with the fixed wiring of the chain, dips the level while a mode changes
// (fade ramp) and cross-fades to the dry input when bypassed (bypass ramp).
//
// Signal flow of a block (each name a child; every line a stereo pair unless counted):
//
//   in x 0.501187 --+--> "gate[3]" ---------------------------------------------> direct
//                   +--> "early" --+-------> "gate[2]" ---------------------(+)--> filled
//                                  |                                          ^ x trim
//                                  +-- 8 --> "FDN" --+--> "gate" --> "p_obj-8" -+   (4 of its 12 outputs)
//                                                    +--> "gate[1]" ---------------> network
//
//   direct, filled, network --> "DUMMY" (the renderer) --+--> front ------------------------(+)--> mix
//                                                        +--> "p_obj-1" > "p_obj-4" > "p_obj-9" -^
//                                                        +--> "p_obj-23" > "p_obj-16" > "p_obj-49" -^
//
//   mix --> "p_obj-57" > "-46" > "-39" > "-40" > "-41" > "-42" > "-90" > "-120" (mid/side stages)
//       --> "p_obj-68" > "p_obj-86" (dual stages) --> "lim" --> limited
//
//   out = (1 - b) faded + b in, faded = (1 - f) limited + f 0.6 limited
//
// f and b are the fade and bypass ramps, one value per sample. A non-finite input sample reaches
// the output only while bypass is fully on (b = 1). The 24 mode lists ("s...", "c...") carry no
// signal; each block only moves their time on.
//
// A mode change: the fade ramp is aimed at 1 (the output falls to 0.6 of its level), the first
// clock hands the new mode to the mode lists and the renderer's box, the second clock bangs
// "bangout" and aims the ramp back at 0.

#include "patch/frame/NumberBox.h"
#include "patch/frame/PatcherFrame.h"
#include "patch/modes/ModeListPatcher.h"

#include <array>
#include <atomic>

namespace RNBO {

class StereoGate;
class MidSideFilterStage;
class ReportingMidSideFilterStage;
class DualFilterStage;
class Limiter;
class EarlyReflections;
class FeedbackDelayNetwork;
class FeedbackDelayStage;
class RNBOSubpatcher_DUMMY;
class RNBOSubpatcher_1940;

class rnbomatic : public PatcherFrame, private ModeListOutlet {
public:
    enum ParameterId : ParameterIndex { bypassIndex = 0, sphereIndex = 1, contourIndex = 2, ownParameterCount = 3 };

    static constexpr Index numChildren = 49;
    static constexpr Index numWorkSignals = 16;
    static constexpr number inputGain = 0.501187;
    static constexpr number dipGain = 0.6;
    // Segment storage of each ramp, reserved so that ramp changes on the audio thread allocate nothing.
    static constexpr Index rampSegmentCapacity = 192;
    static constexpr Index boxCapacity = 64;

    static constexpr ClockId sphereFirstClockId = clockId(0x6565749Eu);
    static constexpr ClockId sphereSecondClockId = clockId(0xF3098568u);
    static constexpr ClockId contourFirstClockId = clockId(0x4F39135Fu);
    static constexpr ClockId contourSecondClockId = clockId(0xAF1D2667u);
    static constexpr ClockId fadeTimeLoaderClockId = clockId(0x01BE208Au);
    static constexpr ClockId sphereStartLoaderClockId = clockId(0x9ACE5A8Cu);
    static constexpr ClockId silenceTimeLoaderClockId = clockId(0x35360389u);
    static constexpr ClockId contourStartLoaderClockId = clockId(0xCE463D8Bu);
    static constexpr ClockId fadeRampDoneClockId = clockId(0xFC4D4C4Fu);
    static constexpr ClockId bypassRampDoneClockId = clockId(0x9F5EFE0Eu);

    rnbomatic();
    ~rnbomatic() override;

    Index getNumMidiInputPorts() const override { return 1; }
    Index getNumInputChannels() const override { return 2; }
    Index getNumOutputChannels() const override { return 2; }

    ConstCharPointer getParameterName(ParameterIndex index) const override;
    ConstCharPointer getParameterId(ParameterIndex index) const override;
    void getParameterInfo(ParameterIndex index, ParameterInfo* info) const override;
    ParameterValue getParameterValue(ParameterIndex index) override;
    void setParameterValue(ParameterIndex index, ParameterValue value, MillisecondTime time) override;
    ParameterValue convertToNormalizedParameterValue(ParameterIndex index, ParameterValue value) const override;
    ParameterValue convertFromNormalizedParameterValue(ParameterIndex index, ParameterValue value) const override;
    ParameterValue constrainParameterValue(ParameterIndex index, ParameterValue value) const override;
    void sendParameter(ParameterIndex index, bool ignoreValue) override;

    void processMidiEvent(MillisecondTime time, int port, ConstByteArray data, Index length) override;
    void processClockEvent(MillisecondTime time, ClockId id, bool hasValue, ParameterValue value) override;

    void getPreset(PatcherState& state) override;
    void setPreset(MillisecondTime time, PatcherState& state) override;

    ConstCharPointer resolveTag(MessageTag tag) const override;

    // The parameter setters: clamp, round, store, report; a new SPHERE or CONTOUR mode starts a
    // transition, bypass re-aims the bypass ramp. A value that is not a number is ignored.
    void setBypass(number value);
    void setSphere(number value);
    void setContour(number value);

    // Observers for tests.
    number getFadeValue() const noexcept { return fadeRamp.currentValue; }
    number getBypassRampValue() const noexcept { return bypassRamp.currentValue; }
    MillisecondTime getSpherePipeDelay() const noexcept { return sphere.pipeDelay; }
    MillisecondTime getContourPipeDelay() const noexcept { return contour.pipeDelay; }

protected:
    ParameterIndex getNumOwnParameters() const override { return ownParameterCount; }
    void assignDefaults() override;
    void createChildPatchers() override;
    void startup() override;
    void processBlock(ConstSampleArray inputs, SampleArray outputs, Index frames) override;
    ConstCharPointer resolveOwnTag(MessageTag tag) const override;
    void receiveNumMessage(MessageTag tag, ObjectTag objectId, number payload) override;
    void receiveListMessage(MessageTag tag, ObjectTag objectId, const list& payload) override;
    void receiveBangMessage(MessageTag tag, ObjectTag objectId) override;

private:
    struct ControlChangeMapping {
        number channel;     // 1 to 16; -1 accepts any channel
        number controller;  // 0 to 127; -1 accepts any controller
        number valueScale;  // control value to normalised value
    };

    // A ramp: flat triples (target, increment per sample, end as an absolute sample index).
    struct Ramp {
        list segments;
        number currentValue = 0.0;
        number rampTime = 0.0;
        number keepRampTime = 1.0;
        list lastInput;
        ClockId doneClockId = 0;
    };

    // The transition of one mode parameter, SPHERE or CONTOUR: a new mode dips the level, reaches
    // the mode lists and the renderer's box at the first clock (pipeDelay later) and the button
    // and the level's return at the second (settleDelay after the first).
    struct ModeControl {
        using BoxSetter = void (RNBOSubpatcher_1940::*)(number);

        ModeControl(ParameterIndex parameterIndex, ClockId first, ClockId second, ObjectTag button, Index position, BoxSetter setter)
            : parameter(parameterIndex), firstClockId(first), secondClockId(second), buttonTag(button), rendererPosition(position),
              setRendererBox(setter)
        {
        }

        const ParameterIndex parameter;
        const ClockId firstClockId;
        const ClockId secondClockId;
        const ObjectTag buttonTag;
        const Index rendererPosition;  // the renderer's box gets the mode before the list at this position
        const BoxSetter setRendererBox;

        number touchedValue = 0.0;
        std::int64_t lastMode = 0;
        MillisecondTime pipeDelay = 3.0;
        MillisecondTime settleDelay = 3.0;
        number silenceShare = 0.0;
        number silenceDivisor = 2.0;
        list startList;
        std::array<ModeListPatcher*, 13> lists{};  // member (and delivery) order
        Index listCount = 0;

        void reset();
    };

    // Where a mode list goes: the child it feeds, typed once at creation.
    struct ModeListRoute {
        const ModeListPatcher* from = nullptr;
        PatcherFrame* receiver = nullptr;
    };

    // ModeListOutlet
    void deliverModeList(const ModeListPatcher& from, const list& values) override;

    void setOwnParameter(ParameterIndex index, number value);
    // Stores a clamped, rounded value and reports it; returns it.
    number storeParameter(ParameterIndex index, number value, number& touchedValue);
    void setMode(ModeControl& control, number value);
    // Hands a mode to the control's mode lists and the renderer's box, in their order.
    void applyMode(ModeControl& control, number mode);
    // The same with the first item of a list (0 for an empty one).
    void applyModeList(ModeControl& control, const list& modes);

    // Start-up, in this order.
    void sendInitialMessages();
    void bindDelayMemory();
    void startPatch();

    void setBypassToggle(number value);
    void sendFadeTrigger(number value);
    void rampListInput(Ramp& ramp, const number* items, Index count);
    // Writes the ramp's value at each sample, unless it is one value for the whole block (its
    // current value): then it writes nothing and returns true.
    bool renderRamp(Ramp& ramp, SampleValue* out, Index n);
    void loadFadeTime();
    void loadSilenceTime();
    void fadeTimeDisplaySet(number value);
    void bypassRampTimeBoxSet(const number* items, Index count);
    void sendBang(ObjectTag objectId);
    void runChild(PatcherFrame* child, std::initializer_list<const SampleValue*> ins,
                  std::initializer_list<SampleValue*> outs, Index n);
    PatcherFrame* findChild(const char* name) const noexcept;

    // Read by the host, the editor and the state from other threads while the patch runs.
    std::array<std::atomic<number>, ownParameterCount> values{};
    number bypassTouchedValue = 0.0;
    std::array<ControlChangeMapping, ownParameterCount> controlChangeMappings{};

    ModeControl sphere;
    ModeControl contour;
    list fadeTimeList;
    list silenceTimeList;
    number bypassToggle = 0.0;
    number otherToggle = 0.0;  // "toggle_obj-77": stored and echoed only
    list bypassRampTimeBox;
    number fadeTrigger = 0.0;
    NumberBox fadeTimeBox{"number_obj-164"};
    Ramp fadeRamp;
    Ramp bypassRamp;
    std::array<number, 2> trimGains{1.0, 1.0};
    list segmentScratch;  // the kept part of a ramp's segments while a ramp is cut

    // The children, typed (all are also owned by the frame, in member order).
    std::array<StereoGate*, 4> gates{};  // "gate[3]", "gate[2]", "gate[1]", "gate"
    RNBOSubpatcher_DUMMY* renderer = nullptr;
    std::array<MidSideFilterStage*, 8> masterStages{};  // "p_obj-57", "-46", "-39", "-40", "-41", "-42", "-90", "-120"
    ReportingMidSideFilterStage* reportingStage = nullptr;
    std::array<DualFilterStage*, 2> dualStages{};  // "p_obj-68", "p_obj-86" (chain order)
    Limiter* limiter = nullptr;
    EarlyReflections* early = nullptr;
    FeedbackDelayNetwork* network = nullptr;
    MidSideFilterStage* networkFilter = nullptr;  // "p_obj-8"
    std::array<MidSideFilterStage*, 4> chainStages{};  // "p_obj-1", "p_obj-4", "p_obj-23", "p_obj-16"
    std::array<FeedbackDelayStage*, 2> delayStages{};  // "p_obj-9", "p_obj-49"
    std::array<ModeListRoute, 24> routes{};
};

}  // namespace RNBO
