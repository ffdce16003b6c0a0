#pragma once

// What every patcher of the patch implements and what it reaches of the runtime:
// the primary interface, the event target the engine delivers to, the engine link, and the
// engine interface itself. PatcherInterfaceImpl holds the links and the runtime's default bodies.

#include "platform/rnbo/List.h"
#include "platform/rnbo/PatcherState.h"
#include "platform/rnbo/Types.h"

#include <memory>

namespace RNBO {

class DataRef;
class PatcherInterface;
class PatcherEventTarget;

class EngineInterface {
public:
    virtual ~EngineInterface() = default;

    // Time of the first sample of the block being processed (0 before the first block).
    virtual MillisecondTime getCurrentTime() = 0;

    // Clock events go back to the target that scheduled them, in (time, scheduling) order.
    virtual void scheduleClockEvent(PatcherEventTarget* target, ClockId id, MillisecondTime time) = 0;
    virtual void scheduleValueClockEvent(PatcherEventTarget* target, ClockId id, MillisecondTime time, ParameterValue value) = 0;
    void scheduleClockEventWithValue(PatcherEventTarget* target, ClockId id, MillisecondTime time, ParameterValue value)
    {
        scheduleValueClockEvent(target, id, time, value);
    }
    // Drops the pending clock events of (target, id); with execute set they run first, now.
    virtual void flushClockEvents(PatcherEventTarget* target, ClockId id, bool execute) = 0;

    // Applies the current value of a parameter again, after the events already scheduled.
    virtual void scheduleParameterResend(ParameterIndex index, MillisecondTime delay) = 0;

    // Outgoing messages to the event handlers; they never come back into the patch.
    virtual void sendNumMessage(MessageTag tag, ObjectTag objectId, number payload, MillisecondTime time) = 0;
    virtual void sendListMessage(MessageTag tag, ObjectTag objectId, const list& payload, MillisecondTime time) = 0;
    virtual void sendBangMessage(MessageTag tag, ObjectTag objectId, MillisecondTime time) = 0;

    // A data reference was resized or reallocated; the top patcher hears of it as a data-view update.
    virtual void sendDataRefUpdated(DataRefIndex index) = 0;

    // A parameter of the top patcher changed; listeners hear of it, the patch does not.
    virtual void notifyParameterValueChanged(ParameterIndex index, ParameterValue value, bool ignoreValue) = 0;

    // Marks the current preset as changed by the patch.
    virtual void presetTouched() = 0;
};

class EngineLink {
public:
    virtual ~EngineLink() = default;
    virtual EngineInterface* getEngine() = 0;
};

class ProbingInterface {
public:
    virtual ~ProbingInterface() = default;
    virtual void* getProbingChannels() { return nullptr; }
};

class EventTarget {
public:
    virtual ~EventTarget() = default;
};

// The event interface of a patcher; the engine knows a patcher by this subobject.
class PatcherEventTarget : public EventTarget {
public:
    virtual void processMidiEvent(MillisecondTime time, int port, ConstByteArray data, Index length) = 0;
    virtual void processClockEvent(MillisecondTime time, ClockId id, bool hasValue, ParameterValue value) = 0;
    virtual void processNormalizedParameterEvent(ParameterIndex index, ParameterValue value, MillisecondTime time) = 0;
    virtual void processParameterEvent(ParameterIndex index, ParameterValue value, MillisecondTime time) = 0;
    virtual void processOutletAtCurrentTime(EngineLink* sender, OutletIndex index, ParameterValue value, MillisecondTime time) = 0;
    virtual void processOutletEvent(EngineLink* sender, OutletIndex index, ParameterValue value) = 0;
    virtual void processDataViewUpdate(DataRefIndex index, MillisecondTime time) = 0;
    virtual void processNumMessage(MessageTag tag, ObjectTag objectId, MillisecondTime time, number payload) = 0;
    virtual void processListMessage(MessageTag tag, ObjectTag objectId, MillisecondTime time, const list& payload) = 0;
    virtual void processBangMessage(MessageTag tag, ObjectTag objectId, MillisecondTime time) = 0;
    virtual void processTempoEvent(MillisecondTime, Tempo) {}
    virtual void processTransportEvent(MillisecondTime, TransportState) {}
    virtual void processBeatTimeEvent(MillisecondTime, BeatTime) {}
    virtual void processTimeSignatureEvent(MillisecondTime, int, int) {}
    virtual void processUnusedEvent(MillisecondTime, double, double, void*) {}
    virtual void processParameterBangEvent(ParameterIndex index, MillisecondTime time) = 0;
};

// The primary interface, in slot order.
class PatcherInterface {
public:
    virtual ~PatcherInterface() = default;

    virtual ParameterIndex getNumParameters() const = 0;
    virtual ConstCharPointer getParameterName(ParameterIndex index) const = 0;
    virtual ConstCharPointer getParameterId(ParameterIndex index) const = 0;
    virtual void getParameterInfo(ParameterIndex index, ParameterInfo* info) const = 0;
    virtual ParameterValue getParameterValue(ParameterIndex index) = 0;
    virtual void setParameterValue(ParameterIndex index, ParameterValue value, MillisecondTime time) = 0;
    virtual ParameterValue getNormalizedParameterValue(ParameterIndex index) = 0;
    virtual void setNormalizedParameterValue(ParameterIndex index, ParameterValue value, MillisecondTime time) = 0;
    virtual ParameterValue convertToNormalizedParameterValue(ParameterIndex index, ParameterValue value) const = 0;
    virtual ParameterValue convertFromNormalizedParameterValue(ParameterIndex index, ParameterValue value) const = 0;
    virtual ParameterValue constrainParameterValue(ParameterIndex index, ParameterValue value) const = 0;

    virtual void initialize() = 0;
    virtual Index getNumMidiInputPorts() const = 0;
    virtual Index getNumMidiOutputPorts() const = 0;
    virtual Index getNumInputChannels() const = 0;
    virtual Index getNumOutputChannels() const = 0;
    virtual void prepareToProcess(number sampleRate, Index maxBlockSize, bool force) = 0;
    virtual void process(ConstSampleArray inputs, Index numInputs, SampleArray outputs, Index numOutputs, Index frames) = 0;

    virtual void destroy() = 0;
    virtual void unusedHook() = 0;
    virtual void captureState(PatcherState& state) = 0;
    virtual void initializeWithState(PatcherState& state) = 0;
    virtual void getPreset(PatcherState& state) = 0;
    virtual void setPreset(MillisecondTime time, PatcherState& state) = 0;

    virtual Index getNumDataRefs() const = 0;
    virtual DataRef* getDataRef(Index index) = 0;
    virtual Index getNumExtraSignalInputs() const = 0;
    virtual Index getNumExtraSignalOutputs() const = 0;
    virtual ConstCharPointer resolveTag(MessageTag tag) const = 0;
    virtual Index getNumMessages() const = 0;
    virtual const MessageInfo& getMessageInfo(Index index) const = 0;
    virtual Index getMaxBlockSize() const = 0;
    virtual number getSampleRate() const = 0;
    virtual bool requiresFixedBlockSize() const = 0;
    virtual void sendParameter(ParameterIndex index, bool ignoreValue) = 0;
    virtual ParameterValue getVoiceParameterValue(Index voice, ParameterIndex index) = 0;
    virtual void setVoiceParameterValue(Index voice, ParameterIndex index, ParameterValue value, MillisecondTime time) = 0;

    // Links a patcher into the tree: the engine it calls and the parent it belongs to (null for
    // the top patcher). The runtime links the top patcher; parents link their children.
    virtual void setEngineAndPatcher(EngineInterface* engine, PatcherEventTarget* parent) = 0;
    virtual PatcherEventTarget* getEventTarget() = 0;
};

// The links every patcher carries and the runtime's own default bodies.
class PatcherInterfaceImpl : public PatcherInterface, public PatcherEventTarget, public EngineLink, public ProbingInterface {
public:
    EngineInterface* getEngine() override { return runtimeEngine; }
    PatcherEventTarget* getEventTarget() override { return this; }

    void setEngineAndPatcher(EngineInterface* engine, PatcherEventTarget* parent) override
    {
        runtimeEngine = engine;
        parentPatcher = parent;
    }

    // The patcher whose event target is the stored parent; null without one.
    PatcherInterface* getParentPatcher() const { return dynamic_cast<PatcherInterface*>(parentPatcher); }

    ParameterValue getNormalizedParameterValue(ParameterIndex index) override
    {
        return convertToNormalizedParameterValue(index, getParameterValue(index));
    }

    void setNormalizedParameterValue(ParameterIndex index, ParameterValue value, MillisecondTime time) override
    {
        setParameterValue(index, convertFromNormalizedParameterValue(index, value), time);
    }

    void destroy() override { delete this; }
    void initializeWithState(PatcherState&) override { initialize(); }

    ParameterValue getVoiceParameterValue(Index, ParameterIndex index) override { return getParameterValue(index); }
    void setVoiceParameterValue(Index, ParameterIndex index, ParameterValue value, MillisecondTime time) override
    {
        setParameterValue(index, value, time);
    }

    void processNormalizedParameterEvent(ParameterIndex index, ParameterValue value, MillisecondTime time) override
    {
        setNormalizedParameterValue(index, value, time);
    }

    void processParameterEvent(ParameterIndex index, ParameterValue value, MillisecondTime time) override
    {
        setParameterValue(index, value, time);
    }

    void processParameterBangEvent(ParameterIndex index, MillisecondTime time) override
    {
        setParameterValue(index, getParameterValue(index), time);
    }

protected:
    EngineInterface* runtimeEngine = nullptr;
    PatcherEventTarget* parentPatcher = nullptr;
};

using UniquePatcherInterfacePtr = std::unique_ptr<PatcherInterface>;

}  // namespace RNBO
