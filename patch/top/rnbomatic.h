#pragma once

// The top patcher of the patch: owns the three parameters (`bypass`, `SPHERE`, `CONTOUR`), their
// normalisation and MIDI control mapping, and the patch state; runs the children.

#include "patch/frame/PatcherFrame.h"

#include <array>
#include <atomic>

namespace RNBO {

class rnbomatic : public PatcherFrame {
public:
    enum ParameterId : ParameterIndex { bypassIndex = 0, sphereIndex = 1, contourIndex = 2, ownParameterCount = 3 };

    rnbomatic();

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

    void getPreset(PatcherState& state) override;
    void setPreset(MillisecondTime time, PatcherState& state) override;

    ConstCharPointer resolveTag(MessageTag tag) const override;

    // The parameter setters: clamp, round, store, report. A value that is not a number is ignored.
    void setBypass(number value);
    void setSphere(number value);
    void setContour(number value);

protected:
    ParameterIndex getNumOwnParameters() const override { return ownParameterCount; }
    void assignDefaults() override;
    void processBlock(ConstSampleArray inputs, SampleArray outputs, Index frames) override;

private:
    struct ControlChangeMapping {
        number channel;     // 1 to 16; -1 accepts any channel
        number controller;  // 0 to 127; -1 accepts any controller
        number valueScale;  // control value to normalised value
    };

    void setOwnParameter(ParameterIndex index, number value);
    // Stores a clamped, rounded value and reports it; returns it.
    number storeParameter(ParameterIndex index, number value, number& touchedValue);

    // Read by the host, the editor and the state from other threads while the patch runs.
    std::array<std::atomic<number>, ownParameterCount> values{};
    number bypassTouchedValue = 0.0;
    number sphereTouchedValue = 0.0;
    number contourTouchedValue = 0.0;
    std::array<ControlChangeMapping, ownParameterCount> controlChangeMappings{};
};

}  // namespace RNBO
