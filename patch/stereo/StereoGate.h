#pragma once

// The stereo gate: two channels that stay silent until the gate's start-up message sets both
// gate values to 1, and then pass unchanged. One class serves "gate[3]", "gate[2]", "gate[1]" and
// "gate"; each instance knows its load-message object "<patch name>/loadmess_obj-1".

#include "patch/frame/PatcherFrame.h"
#include "platform/rnbo/List.h"

#include <array>

namespace RNBO {

class StereoGate : public PatcherFrame {
public:
    // The start-up clock of a load-message object.
    static constexpr ClockId loadMessageClockId = clockId(0x35360389u);
    static constexpr MessageTag startupBangTag = tagHash("startupbang");

    explicit StereoGate(const char* gatePatchName);

    Index getNumInputChannels() const override { return 2; }
    Index getNumOutputChannels() const override { return 2; }

    void processClockEvent(MillisecondTime time, ClockId id, bool hasValue, ParameterValue value) override;

    // The load-message object sets gateValue2 and then gateValue1 to the first element of the
    // start-up list (0 when it is empty). Nothing is sent out.
    void fireStartupMessage();

    ObjectTag getLoadMessageTag() const noexcept { return loadMessageTag; }
    number getGateValue1() const noexcept { return gateValue1; }

protected:
    void assignDefaults() override;
    void processBlock(ConstSampleArray ins, SampleArray outs, Index frames) override;
    ConstCharPointer resolveOwnTag(MessageTag tag) const override;
    void receiveBangMessage(MessageTag tag, ObjectTag objectId) override;

    number gateValue1 = 0.0;
    number gateValue2 = 0.0;
    list startupList;

private:
    std::array<char, 64> loadMessageName{};
    ObjectTag loadMessageTag = 0;
};

}  // namespace RNBO
