#include "platform/rnbo/CoreObject.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

namespace RNBO {

namespace {
std::int64_t steadyNanos() noexcept
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void zeroOutputs(SampleArray outputs, Index numOutputs, Index frames) noexcept
{
    for (Index c = 0; c < numOutputs; ++c)
        if (outputs != nullptr && outputs[c] != nullptr && frames > 0)
            std::memset(outputs[c], 0, static_cast<std::size_t>(frames) * sizeof(SampleValue));
}
}  // namespace

CoreObject::CoreObject() : inbound(1024) {}

CoreObject::CoreObject(UniquePatcherInterfacePtr patcher) : CoreObject() { setPatcher(std::move(patcher)); }

CoreObject::~CoreObject()
{
    std::lock_guard<std::mutex> lock(processMutex);
    top.reset();
    engine.setTopPatcher(nullptr);
}

void CoreObject::setPatcher(UniquePatcherInterfacePtr patcher)
{
    std::lock_guard<std::mutex> lock(processMutex);
    prepared.store(false, std::memory_order_release);
    engine.setTopPatcher(nullptr);
    top = std::move(patcher);
    if (top == nullptr)
        return;
    top->setEngineAndPatcher(&engine, nullptr);
    engine.setTopPatcher(top.get());
    PatcherState noState;
    top->initializeWithState(noState);
}

bool CoreObject::prepareToProcess(number sampleRate, Index maxBlockSize, bool force)
{
    if (!(sampleRate > 0.0) || !std::isfinite(sampleRate) || top == nullptr)
        return false;
    maxBlockSize = std::max<Index>(maxBlockSize, 1);
    {
        std::lock_guard<std::mutex> lock(processMutex);
        engine.setSampleRate(sampleRate);
        top->prepareToProcess(sampleRate, maxBlockSize, force);
        preparedBlockSize = maxBlockSize;
        blockNanos.store(static_cast<std::int64_t>(1.0e9 * static_cast<double>(maxBlockSize) / sampleRate), std::memory_order_relaxed);
        prepared.store(true, std::memory_order_release);
    }
    engine.releaseAppliedPresets();
    return true;
}

void CoreObject::process(ConstSampleArray inputs, Index numInputs, SampleArray outputs, Index numOutputs, Index frames,
                         const MidiEventList* midiInput, MidiEventList* midiOutput, SampleConversion* conversion)
{
    lastProcessNanos.store(steadyNanos(), std::memory_order_relaxed);
    if (midiOutput != nullptr)
        midiOutput->clear();
    if (frames == 0)
        return;

    std::unique_lock<std::mutex> lock(processMutex, std::try_to_lock);
    if (!lock.owns_lock() || !prepared.load(std::memory_order_acquire) || top == nullptr) {
        if (conversion != nullptr)
            conversion->silenceOutputs();
        else
            zeroOutputs(outputs, numOutputs, frames);
        return;
    }

    const std::uint64_t drained = drainInbound();
    if (midiInput != nullptr)
        for (const auto& event : *midiInput)
            engine.scheduleMidi(event);

    for (Index done = 0; done < frames;) {
        const Index n = std::min(frames - done, preparedBlockSize);
        // With a conversion, each chunk passes through its buffers from their start.
        if (conversion != nullptr)
            conversion->readInputs(done, n);
        processChunk(inputs, numInputs, outputs, numOutputs, conversion != nullptr ? 0 : done, n);
        if (conversion != nullptr)
            conversion->writeOutputs(done, n);
        done += n;
    }
    appliedCount.fetch_add(drained, std::memory_order_acq_rel);
}

void CoreObject::processChunk(ConstSampleArray inputs, Index numInputs, SampleArray outputs, Index numOutputs, Index offset, Index frames)
{
    std::array<const SampleValue*, maxChannels> ins{};
    std::array<SampleValue*, maxChannels> outs{};
    const Index patchIns = std::min(top->getNumInputChannels(), maxChannels);
    const Index patchOuts = std::min(top->getNumOutputChannels(), maxChannels);
    for (Index c = 0; c < patchIns; ++c)
        ins[c] = (inputs != nullptr && c < numInputs && inputs[c] != nullptr) ? inputs[c] + offset : nullptr;
    for (Index c = 0; c < patchOuts; ++c)
        outs[c] = (outputs != nullptr && c < numOutputs && outputs[c] != nullptr) ? outputs[c] + offset : nullptr;

    engine.runEvents(frames);
    top->process(ins.data(), patchIns, outs.data(), patchOuts, frames);
    engine.advanceTime(frames);

    for (Index c = patchOuts; c < numOutputs; ++c)
        if (outputs != nullptr && outputs[c] != nullptr)
            std::memset(outputs[c] + offset, 0, static_cast<std::size_t>(frames) * sizeof(SampleValue));
}

std::uint64_t CoreObject::enqueue(detail::Inbound item)
{
    const std::uint64_t ticket = enqueuedCount.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (const auto* change = std::get_if<detail::ParameterChange>(&item.payload))
        if (parameterChanges.tryPush({*change, item.timed, item.time}))
            return ticket;
    inbound.enqueue(std::move(item));
    return ticket;
}

std::uint64_t CoreObject::drainInbound()
{
    std::uint64_t drained = 0;
    // Parameter changes first: a thread that changes a parameter and then restores a state sees
    // them in that order (a restore returns once applied, so the other order holds as well).
    TimedParameterChange parameter;
    while (parameterChanges.tryPop(parameter)) {
        const MillisecondTime time = parameter.timed ? parameter.time : engine.getCurrentTime();
        engine.scheduleParameterChange(parameter.change.index, parameter.change.value, parameter.change.normalized, time);
        ++drained;
    }
    detail::Inbound item;
    while (inbound.try_dequeue(item)) {
        const MillisecondTime time = item.timed ? item.time : engine.getCurrentTime();
        if (auto* change = std::get_if<detail::ParameterChange>(&item.payload)) {
            engine.scheduleParameterChange(change->index, change->value, change->normalized, time);
        } else if (auto* message = std::get_if<MessageEvent>(&item.payload)) {
            switch (message->kind) {
            case MessageEvent::Kind::Number:
                engine.scheduleNumMessage(message->tag, message->objectId, message->value, time);
                break;
            case MessageEvent::Kind::List:
                engine.scheduleListMessage(message->tag, message->objectId, message->listItems.data(), message->listLength, time);
                break;
            case MessageEvent::Kind::Bang:
                engine.scheduleBangMessage(message->tag, message->objectId, time);
                break;
            }
        } else {
            engine.schedulePreset(std::move(std::get<UniquePresetPtr>(item.payload)), time);
        }
        ++drained;
    }
    return drained;
}

bool CoreObject::blockDueSoon() const noexcept
{
    const std::int64_t last = lastProcessNanos.load(std::memory_order_relaxed);
    if (last == 0 || !prepared.load(std::memory_order_acquire))
        return false;
    // Blocks arrive about one prepared block apart. Right after one has started there is time to
    // apply a change before the next; from half a period on, the next block is expected and will
    // apply the queue itself. Two periods without a block mean audio has stopped.
    const std::int64_t period = std::max<std::int64_t>(blockNanos.load(std::memory_order_relaxed), 1);
    const std::int64_t since = steadyNanos() - last;
    return since >= period / 2 && since < 2 * period;
}

void CoreObject::flushInbound(std::uint64_t ticket)
{
    const std::int64_t deadline = steadyNanos() + 1'000'000'000;
    while (appliedCount.load(std::memory_order_acquire) < ticket) {
        // The events only reach the patch when they have been scheduled and their time has come.
        // A block does that when it starts; between blocks, this thread does it under the lock,
        // which the audio thread only tries (a block it finds taken is silent, so this is
        // avoided while a block is due). While a block runs, the lock is taken and the wait is
        // for that block to end.
        if (!blockDueSoon()) {
            std::unique_lock<std::mutex> lock(processMutex, std::try_to_lock);
            if (lock.owns_lock()) {
                const std::uint64_t drained = drainInbound();
                engine.runEvents(1);
                appliedCount.fetch_add(drained, std::memory_order_acq_rel);
                break;
            }
        }
        // Past the deadline the change stays queued and the next block applies it.
        if (steadyNanos() > deadline)
            break;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    engine.releaseAppliedPresets();
}

ConstCharPointer CoreObject::getParameterName(ParameterIndex index) const { return top ? top->getParameterName(index) : "bogus"; }
ConstCharPointer CoreObject::getParameterId(ParameterIndex index) const { return top ? top->getParameterId(index) : "bogus"; }

void CoreObject::getParameterInfo(ParameterIndex index, ParameterInfo* info) const
{
    if (top != nullptr && info != nullptr)
        top->getParameterInfo(index, info);
}

ParameterValue CoreObject::getParameterValue(ParameterIndex index) const { return top ? top->getParameterValue(index) : 0.0; }

ParameterValue CoreObject::getParameterNormalized(ParameterIndex index) const
{
    return top ? top->convertToNormalizedParameterValue(index, top->getParameterValue(index)) : 0.0;
}

ParameterValue CoreObject::convertToNormalizedParameterValue(ParameterIndex index, ParameterValue value) const
{
    return top ? top->convertToNormalizedParameterValue(index, value) : value;
}

ParameterValue CoreObject::convertFromNormalizedParameterValue(ParameterIndex index, ParameterValue normalized) const
{
    return top ? top->convertFromNormalizedParameterValue(index, normalized) : normalized;
}

ParameterValue CoreObject::constrainParameterValue(ParameterIndex index, ParameterValue value) const
{
    return top ? top->constrainParameterValue(index, value) : value;
}

std::uint64_t CoreObject::setParameterValue(ParameterIndex index, ParameterValue value)
{
    return enqueue({detail::ParameterChange{index, value, false}, false, 0.0});
}

std::uint64_t CoreObject::setParameterValue(ParameterIndex index, ParameterValue value, MillisecondTime time)
{
    return enqueue({detail::ParameterChange{index, value, false}, true, time});
}

std::uint64_t CoreObject::setParameterValueNormalized(ParameterIndex index, ParameterValue normalized)
{
    return enqueue({detail::ParameterChange{index, normalized, true}, false, 0.0});
}

std::uint64_t CoreObject::setParameterValueNormalized(ParameterIndex index, ParameterValue normalized, MillisecondTime time)
{
    return enqueue({detail::ParameterChange{index, normalized, true}, true, time});
}

void CoreObject::sendNumMessage(MessageTag tag, ObjectTag objectId, number payload)
{
    MessageEvent message;
    message.kind = MessageEvent::Kind::Number;
    message.tag = tag;
    message.objectId = objectId;
    message.value = payload;
    enqueue({message, false, 0.0});
}

void CoreObject::sendListMessage(MessageTag tag, ObjectTag objectId, const number* items, std::size_t count)
{
    MessageEvent message;
    message.kind = MessageEvent::Kind::List;
    message.tag = tag;
    message.objectId = objectId;
    message.listLength = static_cast<std::uint32_t>(std::min(count, MessageEvent::maxListLength));
    std::copy_n(items, message.listLength, message.listItems.begin());
    enqueue({message, false, 0.0});
}

void CoreObject::sendBangMessage(MessageTag tag, ObjectTag objectId)
{
    MessageEvent message;
    message.kind = MessageEvent::Kind::Bang;
    message.tag = tag;
    message.objectId = objectId;
    enqueue({message, false, 0.0});
}

UniquePresetPtr CoreObject::getPreset()
{
    flushInbound(enqueuedCount.load(std::memory_order_acquire));
    auto state = std::make_unique<PatcherState>();
    if (top != nullptr)
        top->getPreset(*state);
    return state;
}

void CoreObject::setPreset(UniquePresetPtr state)
{
    if (state == nullptr)
        return;
    flushInbound(enqueue({std::move(state), false, 0.0}));
}

}  // namespace RNBO
