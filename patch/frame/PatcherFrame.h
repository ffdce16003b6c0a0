#pragma once

// The frame every patcher class of the patch keeps: the default bodies of the patcher interface
// and its event target, the time keeping (updateTime), the life cycle of children (creation and
// linking, preparation, forwarding, destruction) and the block frame around a class's own work.
//
// A class adds its objects by overriding the hooks: assignDefaults, createChildPatchers,
// setupObjects (per-rate set-up), processBlock (the block's work, with missing inputs already
// replaced by zeroBuffer and missing outputs by dummyBuffer, and never more frames than prepared:
// the core object cuts longer blocks into chunks, and the frame guards callers that do not)
// and the receive*/resolveOwnTag
// hooks for its message objects.

#include "platform/rnbo/PatcherInterface.h"

#include <array>
#include <memory>
#include <vector>

namespace RNBO {

class PatcherFrame : public PatcherInterfaceImpl {
public:
    static constexpr Index maxFrameChannels = 32;

    explicit PatcherFrame(Index numWorkSignals = 0);
    ~PatcherFrame() override;
    PatcherFrame(const PatcherFrame&) = delete;
    PatcherFrame& operator=(const PatcherFrame&) = delete;

    // Parameters: a frame has none of its own; the requests walk the children in member order.
    ParameterIndex getNumParameters() const override;
    ConstCharPointer getParameterName(ParameterIndex index) const override;
    ConstCharPointer getParameterId(ParameterIndex index) const override;
    void getParameterInfo(ParameterIndex index, ParameterInfo* info) const override;
    ParameterValue getParameterValue(ParameterIndex index) override;
    void setParameterValue(ParameterIndex index, ParameterValue value, MillisecondTime time) override;
    ParameterValue convertToNormalizedParameterValue(ParameterIndex index, ParameterValue value) const override;
    ParameterValue convertFromNormalizedParameterValue(ParameterIndex index, ParameterValue value) const override;
    ParameterValue constrainParameterValue(ParameterIndex index, ParameterValue value) const override;

    void initialize() override;
    Index getNumMidiInputPorts() const override { return 0; }
    Index getNumMidiOutputPorts() const override { return 0; }
    Index getNumInputChannels() const override { return 0; }
    Index getNumOutputChannels() const override { return 0; }
    void prepareToProcess(number sampleRate, Index maxBlockSize, bool force) override;
    void process(ConstSampleArray inputs, Index numInputs, SampleArray outputs, Index numOutputs, Index frames) override;

    void unusedHook() override {}
    void captureState(PatcherState&) override {}
    void getPreset(PatcherState& state) override;
    void setPreset(MillisecondTime, PatcherState&) override {}

    Index getNumDataRefs() const override { return 0; }
    DataRef* getDataRef(Index) override { return nullptr; }
    Index getNumExtraSignalInputs() const override { return 0; }
    Index getNumExtraSignalOutputs() const override { return 0; }
    ConstCharPointer resolveTag(MessageTag tag) const override;
    Index getNumMessages() const override { return 0; }
    const MessageInfo& getMessageInfo(Index) const override { return NullMessageInfo; }
    Index getMaxBlockSize() const override { return preparedBlockSize; }
    number getSampleRate() const override { return preparedSampleRate; }
    bool requiresFixedBlockSize() const override { return false; }
    void sendParameter(ParameterIndex index, bool ignoreValue) override;

    // Event target.
    void processMidiEvent(MillisecondTime, int, ConstByteArray, Index) override {}
    void processClockEvent(MillisecondTime, ClockId, bool, ParameterValue) override {}
    void processOutletAtCurrentTime(EngineLink* sender, OutletIndex index, ParameterValue value, MillisecondTime time) override;
    void processOutletEvent(EngineLink*, OutletIndex, ParameterValue) override {}
    void processDataViewUpdate(DataRefIndex index, MillisecondTime time) override;
    void processNumMessage(MessageTag tag, ObjectTag objectId, MillisecondTime time, number payload) override;
    void processListMessage(MessageTag tag, ObjectTag objectId, MillisecondTime time, const list& payload) override;
    void processBangMessage(MessageTag tag, ObjectTag objectId, MillisecondTime time) override;

    // Sets currentTime and the event's sample offset in the current block: the time difference to
    // the engine time in samples, rounded, clamped to [0, vectorSize - 1].
    void updateTime(MillisecondTime time);

    // A block of a class that has no channels and no processBlock of its own, run by its parent:
    // the time keeping of process() without the calls. `engineTime` is the engine's current time.
    void advanceIdleBlock(Index frames, MillisecondTime engineTime) noexcept
    {
        vectorSize = frames;
        currentTime = engineTime;
        sampleOffset = 0;
        processedSampleCount += frames;
    }

    // Global index of a child's first parameter (0 for a patcher that is not a child of this one).
    ParameterIndex getParameterOffset(const PatcherInterface* child) const;

    const char* getPatchName() const noexcept { return patchName; }
    MillisecondTime getCurrentTimeOfPatcher() const noexcept { return currentTime; }
    std::int64_t getSampleOffset() const noexcept { return sampleOffset; }
    Index getVectorSize() const noexcept { return vectorSize; }
    SampleIndex getProcessedSampleCount() const noexcept { return processedSampleCount; }
    ParameterIndex getParameterOffsetInParent() const noexcept { return parameterOffset; }
    Index getNumChildren() const noexcept { return children.size(); }
    PatcherFrame* getChild(Index i) const noexcept { return children[i].get(); }

protected:
    virtual void assignDefaults() {}
    virtual void createChildPatchers() {}
    virtual void startup() {}
    virtual void setupObjects() {}
    virtual void processBlock(ConstSampleArray, SampleArray, Index) {}
    virtual ParameterIndex getNumOwnParameters() const { return 0; }
    virtual ConstCharPointer resolveOwnTag(MessageTag) const { return nullptr; }
    virtual void receiveNumMessage(MessageTag, ObjectTag, number) {}
    virtual void receiveListMessage(MessageTag, ObjectTag, const list&) {}
    virtual void receiveBangMessage(MessageTag, ObjectTag) {}
    virtual void dataViewUpdated(DataRefIndex, MillisecondTime) {}

    // Creates a child in member order: stores it, links engine and parent, initialises it and
    // gives it its parameter offset. Returns it for the class's own typed member.
    template <typename Child>
    Child* addChild(const char* name, std::unique_ptr<Child> child)
    {
        Child* raw = child.get();
        children.push_back(std::move(child));
        raw->patchName = name;
        raw->setEngineAndPatcher(getEngine(), getEventTarget());
        raw->initialize();
        raw->parameterOffset = getParameterOffset(raw);
        return raw;
    }

    // The child that owns a parameter index below the own parameters, with the index made local
    // to that child; null when no child has it.
    PatcherFrame* findParameterChild(ParameterIndex& index) const;

    SampleValue* workSignal(Index k) const noexcept { return signals[k]; }
    // False while a signal buffer could not be allocated (the class then processes nothing).
    bool signalBuffersReady() const noexcept;

    MillisecondTime currentTime = 0.0;
    SampleIndex processedSampleCount = 0;
    std::int64_t sampleOffset = 0;
    SampleValue* zeroBuffer = nullptr;
    SampleValue* dummyBuffer = nullptr;
    std::vector<SampleValue*> signals;
    bool signalsAllocated = false;
    Index vectorSize = 0;
    Index preparedBlockSize = 0;
    number preparedSampleRate = 44100.0;
    number invSampleRate = 1.0 / 44100.0;
    ParameterIndex parameterOffset = 0;

private:
    // True when `count` pointers include `needed` leading ones that are not null.
    template <typename Pointer>
    static bool allPresent(Pointer const* pointers, Index count, Index needed) noexcept;

    const char* patchName = "";
    // Set when preparing: the buffers are allocated; the channels the class processes.
    bool buffersReady = false;
    Index frameInputs = 0;
    Index frameOutputs = 0;
    std::vector<std::unique_ptr<PatcherFrame>> children;
    bool objectsSetUp = false;
};

}  // namespace RNBO
