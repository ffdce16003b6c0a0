/*
 * Implements the frame's default patcher behaviour: parameter requests strip the own count and
 * walk the children in member order, messages set the event time and then go down the child tree,
 * prepareToProcess grows the signal buffers, reruns setupObjects when needed and prepares the
 * children, and process runs processBlock on the caller's arrays or on a substituted channel set.
 */
#include "patch/frame/PatcherFrame.h"

#include "patch/frame/Routines.h"

#include <algorithm>

namespace RNBO {

// Every work signal starts null until prepareToProcess allocates it.
PatcherFrame::PatcherFrame(Index numWorkSignals) : signals(numWorkSignals, nullptr) {}

PatcherFrame::~PatcherFrame()
{
    // Children are destroyed first; then each buffer is resized to zero and the result stored
    // back.
    for (auto& child : children)
        child.reset();
    for (auto it = signals.rbegin(); it != signals.rend(); ++it)
        *it = resizeSignal(*it, 0, 0);
    dummyBuffer = resizeSignal(dummyBuffer, 0, 0);
    zeroBuffer = resizeSignal(zeroBuffer, 0, 0);
}

void PatcherFrame::initialize()
{
    // Time keeping returns to an unprepared 44100 Hz state before the hooks; children are created
    // and initialised within createChildPatchers, before startup.
    currentTime = 0.0;
    processedSampleCount = 0;
    sampleOffset = 0;
    vectorSize = 0;
    preparedBlockSize = 0;
    preparedSampleRate = 44100.0;
    invSampleRate = 1.0 / 44100.0;
    assignDefaults();
    createChildPatchers();
    startup();
}

// index is taken by reference and reduced by each skipped child's count. Example: children with 3
// and 5 parameters and index 4: 4 >= 3 leaves 1, which the second child owns; index 9 leaves 1
// after both and gives null.
PatcherFrame* PatcherFrame::findParameterChild(ParameterIndex& index) const
{
    for (const auto& child : children) {
        const ParameterIndex count = child->getNumParameters();
        if (index < count)
            return child.get();
        index -= count;
    }
    return nullptr;
}

ParameterIndex PatcherFrame::getNumParameters() const
{
    ParameterIndex total = getNumOwnParameters();
    for (const auto& child : children)
        total += child->getNumParameters();
    return total;
}

ConstCharPointer PatcherFrame::getParameterName(ParameterIndex index) const
{
    index -= getNumOwnParameters();
    const auto* child = findParameterChild(index);
    return child != nullptr ? child->getParameterName(index) : "bogus";
}

ConstCharPointer PatcherFrame::getParameterId(ParameterIndex index) const
{
    index -= getNumOwnParameters();
    const auto* child = findParameterChild(index);
    return child != nullptr ? child->getParameterId(index) : "bogus";
}

void PatcherFrame::getParameterInfo(ParameterIndex index, ParameterInfo* info) const
{
    index -= getNumOwnParameters();
    if (const auto* child = findParameterChild(index))
        child->getParameterInfo(index, info);
}

ParameterValue PatcherFrame::getParameterValue(ParameterIndex index)
{
    index -= getNumOwnParameters();
    auto* child = findParameterChild(index);
    return child != nullptr ? child->getParameterValue(index) : 0.0;
}

void PatcherFrame::setParameterValue(ParameterIndex index, ParameterValue value, MillisecondTime time)
{
    // Without children nothing is forwarded and the time is not updated either.
    if (children.empty())
        return;
    // The time is set before forwarding so this frame's sample offset matches the event.
    updateTime(time);
    index -= getNumOwnParameters();
    if (auto* child = findParameterChild(index))
        child->setParameterValue(index, value, time);
}

ParameterValue PatcherFrame::convertToNormalizedParameterValue(ParameterIndex index, ParameterValue value) const
{
    index -= getNumOwnParameters();
    const auto* child = findParameterChild(index);
    return child != nullptr ? child->convertToNormalizedParameterValue(index, value) : value;
}

ParameterValue PatcherFrame::convertFromNormalizedParameterValue(ParameterIndex index, ParameterValue value) const
{
    // The normalised value is clamped to [0, 1] first, so an index no child owns returns that
    // clamped value.
    value = std::min(1.0, std::max(0.0, value));
    index -= getNumOwnParameters();
    const auto* child = findParameterChild(index);
    return child != nullptr ? child->convertFromNormalizedParameterValue(index, value) : value;
}

ParameterValue PatcherFrame::constrainParameterValue(ParameterIndex index, ParameterValue value) const
{
    index -= getNumOwnParameters();
    const auto* child = findParameterChild(index);
    return child != nullptr ? child->constrainParameterValue(index, value) : value;
}

ParameterIndex PatcherFrame::getParameterOffset(const PatcherInterface* child) const
{
    // Own parameters precede all children; addChild stores the child before asking, so a new child
    // is found.
    ParameterIndex offset = getNumOwnParameters();
    for (const auto& c : children) {
        if (c.get() == child)
            return offset;
        offset += c->getNumParameters();
    }
    return 0;
}

void PatcherFrame::sendParameter(ParameterIndex index, bool ignoreValue)
{
    // A frame parent adds its own offset in turn, so the index reaching the top is global; without
    // a parent nothing is sent.
    if (auto* parent = getParentPatcher())
        parent->sendParameter(index + parameterOffset, ignoreValue);
}

void PatcherFrame::updateTime(MillisecondTime time)
{
    currentTime = time;
    const MillisecondTime engineTime = runtimeEngine != nullptr ? runtimeEngine->getCurrentTime() : 0.0;
    // Example: an event 10 ms after engine time at 48000 Hz is 480 samples, kept with 512-sample
    // blocks and clamped to 255 with 256. Earlier events give 0, as does a vectorSize of 0, whose
    // -1 the second clamp lifts.
    const number d = (time - engineTime) * preparedSampleRate * 0.001;
    std::int64_t offset = truncateToInt64(roundToNearest(d));
    const auto size = static_cast<std::int64_t>(vectorSize);
    if (offset >= size)
        offset = size - 1;
    if (offset < 0)
        offset = 0;
    sampleOffset = offset;
}

template <typename Pointer>
bool PatcherFrame::allPresent(Pointer const* pointers, Index count, Index needed) noexcept
{
    if (needed == 0)
        return true;
    if (pointers == nullptr || count < needed)
        return false;
    for (Index k = 0; k < needed; ++k)
        if (pointers[k] == nullptr)
            return false;
    return true;
}

bool PatcherFrame::signalBuffersReady() const noexcept
{
    return zeroBuffer != nullptr && dummyBuffer != nullptr
           && std::none_of(signals.begin(), signals.end(), [](const SampleValue* s) { return s == nullptr; });
}

void PatcherFrame::prepareToProcess(number sampleRate, Index maxBlockSize, bool force)
{
    // After an allocation that failed, everything is allocated again and set up as if forced.
    const bool retry = signalsAllocated && !signalBuffersReady();
    // Releasing everything and zeroing preparedBlockSize makes the grow step below allocate from
    // scratch, and force then reruns setupObjects.
    if (retry) {
        for (auto& signal : signals)
            signal = resizeSignal(signal, 0, 0);
        zeroBuffer = resizeSignal(zeroBuffer, 0, 0);
        dummyBuffer = resizeSignal(dummyBuffer, 0, 0);
        signalsAllocated = false;
        preparedBlockSize = 0;
        force = true;
    }
    // Buffers are only ever grown: a smaller block size keeps the larger allocation, and
    // resizeSignal is given the old and new sizes.
    if (preparedBlockSize < maxBlockSize || !signalsAllocated) {
        for (auto& signal : signals)
            signal = resizeSignal(signal, preparedBlockSize, maxBlockSize);
        zeroBuffer = resizeSignal(zeroBuffer, preparedBlockSize, maxBlockSize);
        dummyBuffer = resizeSignal(dummyBuffer, preparedBlockSize, maxBlockSize);
        signalsAllocated = true;
    }

    const bool changed = !(sampleRate == preparedSampleRate) || maxBlockSize != preparedBlockSize;
    if (changed) {
        vectorSize = maxBlockSize;
        preparedBlockSize = maxBlockSize;
        preparedSampleRate = sampleRate;
        invSampleRate = 1.0 / sampleRate;
    }

    // buffersReady is taken after allocation so a failed resize sends process to the substitute
    // path; channel counts are capped at maxFrameChannels to fit its arrays.
    buffersReady = signalBuffersReady();
    frameInputs = std::min(getNumInputChannels() + getNumExtraSignalInputs(), maxFrameChannels);
    frameOutputs = std::min(getNumOutputChannels() + getNumExtraSignalOutputs(), maxFrameChannels);

    // Objects are set up on a rate or size change, when forced, and once on first preparation.
    if (changed || force || !objectsSetUp) {
        setupObjects();
        objectsSetUp = true;
    }

    for (auto& child : children)
        child->prepareToProcess(sampleRate, maxBlockSize, force);
}

void PatcherFrame::process(ConstSampleArray inputs, Index numInputs, SampleArray outputs, Index numOutputs, Index frames)
{
    // updateTime at the engine's own time: the event offset is 0.
    vectorSize = frames;
    currentTime = runtimeEngine != nullptr ? runtimeEngine->getCurrentTime() : 0.0;
    sampleOffset = 0;

    // The common case, a prepared class given every channel and no more frames than prepared,
    // runs on the caller's arrays as they are.
    if (buffersReady && frames <= preparedBlockSize && allPresent(inputs, numInputs, frameInputs)
        && allPresent(outputs, numOutputs, frameOutputs)) {
        // Zero frames skip processBlock; the count still advances by vectorSize, which is 0 here.
        if (frames > 0)
            processBlock(inputs, outputs, frames);
        processedSampleCount += vectorSize;
        return;
    }

    // Missing channels read zeroBuffer and write dummyBuffer. The class reads no more channels
    // than it has, so only those entries are set.
    std::array<const SampleValue*, maxFrameChannels> ins;
    std::array<SampleValue*, maxFrameChannels> outs;
    Index numIns = frameInputs;
    Index numOuts = frameOutputs;
    // Before any preparation frameInputs and frameOutputs are 0, so the counts are read from the
    // class instead.
    if (!buffersReady) {
        numIns = std::min(getNumInputChannels() + getNumExtraSignalInputs(), maxFrameChannels);
        numOuts = std::min(getNumOutputChannels() + getNumExtraSignalOutputs(), maxFrameChannels);
    }
    for (Index k = 0; k < numIns; ++k)
        ins[k] = (inputs != nullptr && k < numInputs && inputs[k] != nullptr) ? inputs[k] : zeroBuffer;
    for (Index k = 0; k < numOuts; ++k)
        outs[k] = (outputs != nullptr && k < numOutputs && outputs[k] != nullptr) ? outputs[k] : dummyBuffer;

    // The core object cuts host blocks to the prepared size. Called directly with more frames,
    // the work still runs on no more than the buffers hold, and not at all while a buffer is
    // missing; the caller's outputs are silent where no work reaches them.
    const Index n = buffersReady ? std::min(frames, preparedBlockSize) : 0;
    // Example: prepared for 512 and given 1024 frames, n is 512 and samples 512 to 1023 of each
    // caller output are zeroed, skipping dummyBuffer, which holds only the prepared size; with
    // buffers missing, every caller output among the class's channels is zeroed.
    if (n < frames)
        for (Index k = 0; k < numOuts; ++k)
            if (outs[k] != dummyBuffer)
                std::fill(outs[k] + n, outs[k] + frames, 0.0);
    if (n > 0)
        processBlock(ins.data(), outs.data(), n);
    // The processed count advances by every frame asked for, even those cut off.
    processedSampleCount += vectorSize;
}

void PatcherFrame::getPreset(PatcherState& state)
{
    // Each child's preset goes under a "__sps" sub-state keyed by its patch name; a frame without
    // children leaves the state untouched.
    if (children.empty())
        return;
    auto& subStates = state.getSubState("__sps");
    for (const auto& child : children)
        child->getPreset(subStates.getSubState(child->patchName));
}

ConstCharPointer PatcherFrame::resolveTag(MessageTag tag) const
{
    // The class's own names win; otherwise the first child, searched depth-first in member order,
    // that knows the tag.
    if (auto* name = resolveOwnTag(tag))
        return name;
    for (const auto& child : children)
        if (auto* name = child->resolveTag(tag))
            return name;
    return nullptr;
}

void PatcherFrame::processOutletAtCurrentTime(EngineLink* sender, OutletIndex index, ParameterValue value, MillisecondTime time)
{
    updateTime(time);
    processOutletEvent(sender, index, value);
}

void PatcherFrame::processDataViewUpdate(DataRefIndex index, MillisecondTime time)
{
    dataViewUpdated(index, time);
    for (const auto& child : children)
        child->processDataViewUpdate(index, time);
}

void PatcherFrame::processNumMessage(MessageTag tag, ObjectTag objectId, MillisecondTime time, number payload)
{
    // This class's hook runs first, then every child gets the message and sets its own time; list
    // and bang messages follow this order.
    updateTime(time);
    receiveNumMessage(tag, objectId, payload);
    for (const auto& child : children)
        child->processNumMessage(tag, objectId, time, payload);
}

void PatcherFrame::processListMessage(MessageTag tag, ObjectTag objectId, MillisecondTime time, const list& payload)
{
    updateTime(time);
    receiveListMessage(tag, objectId, payload);
    for (const auto& child : children)
        child->processListMessage(tag, objectId, time, payload);
}

void PatcherFrame::processBangMessage(MessageTag tag, ObjectTag objectId, MillisecondTime time)
{
    updateTime(time);
    receiveBangMessage(tag, objectId);
    for (const auto& child : children)
        child->processBangMessage(tag, objectId, time);
}

}  // namespace RNBO
