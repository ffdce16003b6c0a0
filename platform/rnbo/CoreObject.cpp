#include "platform/rnbo/CoreObject.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>

namespace RNBO {

namespace {
void zeroOutputs(SampleArray outputs, Index numOutputs, Index frames) noexcept
{
    for (Index c = 0; c < numOutputs; ++c)
        if (outputs != nullptr && outputs[c] != nullptr && frames > 0)
            std::memset(outputs[c], 0, static_cast<std::size_t>(frames) * sizeof(SampleValue));
}

// Host threads that wait for the audio thread (a state waiting for room in the queue, a prepare
// meeting a block a host should not have started) look again this often, up to their limit.
constexpr auto retryInterval = std::chrono::microseconds(200);
}  // namespace

CoreObject::CoreObject() = default;

CoreObject::CoreObject(UniquePatcherInterfacePtr patcher) : CoreObject() { setPatcher(std::move(patcher)); }

CoreObject::~CoreObject()
{
    claimForHost();
    // States no block took are still the core's.
    Inbound item;
    while (inbound.tryPop(item))
        if (item.kind == Inbound::Kind::State && item.ownsPreset)
            delete item.preset;
    top.reset();
    engine.setTopPatcher(nullptr);
}

bool CoreObject::claimForHost()
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (;;) {
        std::uint32_t current = access.load(std::memory_order_relaxed);
        if ((current & (blockRunningBit | hostApplyingBit)) == 0
            && access.compare_exchange_weak(current, hostApplyingBit, std::memory_order_acquire, std::memory_order_relaxed))
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(retryInterval);
    }
}

void CoreObject::releaseForHost(bool prepared) noexcept { access.store(prepared ? preparedBit : 0u, std::memory_order_release); }

void CoreObject::setPatcher(UniquePatcherInterfacePtr patcher)
{
    if (!claimForHost())
        return;
    engine.setTopPatcher(nullptr);
    top = std::move(patcher);
    latestCount = 0;
    latest.reset();
    if (top != nullptr) {
        top->setEngineAndPatcher(&engine, nullptr);
        engine.setTopPatcher(top.get());
        PatcherState noState;
        top->initializeWithState(noState);
        latestCount = top->getNumParameters();
        latest = std::make_unique<LatestChange[]>(latestCount);
    }
    applyClaimed();
    releaseForHost(false);
}

bool CoreObject::prepareToProcess(number sampleRate, Index maxBlockSize, bool force)
{
    if (!(sampleRate > 0.0) || !std::isfinite(sampleRate) || top == nullptr)
        return false;
    maxBlockSize = std::max<Index>(maxBlockSize, 1);
    if (!claimForHost())
        return false;
    engine.setSampleRate(sampleRate);
    top->prepareToProcess(sampleRate, maxBlockSize, force);
    preparedBlockSize = maxBlockSize;
    applyClaimed();
    releaseForHost(true);
    engine.releaseAppliedPresets();
    return true;
}

void CoreObject::release()
{
    if (claimForHost())
        releaseForHost(false);
}

void CoreObject::process(ConstSampleArray inputs, Index numInputs, SampleArray outputs, Index numOutputs, Index frames,
                         const MidiEventList* midiInput, MidiEventList* midiOutput, SampleConversion* conversion)
{
    if (midiOutput != nullptr)
        midiOutput->clear();
    if (frames == 0)
        return;

    // Only a prepared core with no host thread in it runs the patch; a host thread is in it only
    // while it is unprepared, when every block is silent anyway.
    std::uint32_t expected = preparedBit;
    if (top == nullptr || !access.compare_exchange_strong(expected, preparedBit | blockRunningBit, std::memory_order_acquire)) {
        if (conversion != nullptr)
            conversion->silenceOutputs();
        else
            zeroOutputs(outputs, numOutputs, frames);
        return;
    }
    processingThread.store(std::this_thread::get_id(), std::memory_order_relaxed);

    const std::uint64_t taken = drainInbound();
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
    if (taken != 0)
        applied.store(taken, std::memory_order_release);
    access.store(preparedBit, std::memory_order_release);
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

std::uint64_t CoreObject::enqueue(const Inbound& item)
{
    std::size_t position = 0;
    if (!inbound.tryPush(item, &position)) {
        droppedChanges.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    return static_cast<std::uint64_t>(position) + 1;
}

void CoreObject::remember(ParameterIndex index, std::uint64_t ticket, ParameterValue value) noexcept
{
    if (index >= latestCount || ticket == 0)
        return;
    auto& entry = latest[index];
    // An older ticket never replaces a newer one. Two threads changing one parameter at the same
    // moment may leave the older one's value with the newer ticket until a block takes both; the
    // patch then holds the newer one's, and reads give it.
    std::uint64_t current = entry.ticket.load(std::memory_order_relaxed);
    while (current < ticket) {
        entry.value.store(value, std::memory_order_relaxed);
        if (entry.ticket.compare_exchange_weak(current, ticket, std::memory_order_release, std::memory_order_relaxed))
            break;
    }
}

std::uint64_t CoreObject::enqueueParameter(Inbound::Kind kind, ParameterIndex index, ParameterValue value, const MillisecondTime* time)
{
    if (top == nullptr || index >= latestCount || !std::isfinite(value))
        return 0;
    Inbound item;
    item.kind = kind;
    item.index = index;
    item.value = value;
    item.timed = time != nullptr;
    item.time = time != nullptr ? *time : 0.0;
    const ParameterValue plain = kind == Inbound::Kind::NormalizedParameter ? top->convertFromNormalizedParameterValue(index, value) : value;
    const std::uint64_t ticket = enqueue(item);
    remember(index, ticket, top->constrainParameterValue(index, plain));
    applyWhileStopped();
    return ticket;
}

void CoreObject::enqueueMessage(const MessageEvent& message)
{
    Inbound item;
    item.kind = Inbound::Kind::Message;
    item.message = message;
    enqueue(item);
    applyWhileStopped();
}

template <typename Visit>
void CoreObject::forEachValueIn(const PatcherState& state, Visit&& visit) const
{
    for (ParameterIndex i = 0; i < latestCount; ++i) {
        const PatcherState* entry = state.findSubState(getParameterId(i));
        number value = 0.0;
        if (entry != nullptr && entry->getDouble("value", value) && std::isfinite(value))
            visit(i, constrainParameterValue(i, value));
    }
}

bool CoreObject::enqueuePreset(PatcherState* state, bool owned)
{
    Inbound item;
    item.kind = Inbound::Kind::State;
    item.preset = state;
    item.ownsPreset = owned;
    std::size_t position = 0;
    if (!owned) {
        // A state that outlives the core: read after pushing, with no allocation and no wait, so
        // that any thread may do this.
        if (!inbound.tryPush(item, &position)) {
            droppedChanges.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        const std::uint64_t ticket = static_cast<std::uint64_t>(position) + 1;
        forEachValueIn(*state, [&](ParameterIndex i, ParameterValue value) { remember(i, ticket, value); });
        applyWhileStopped();
        return true;
    }

    // A state handed over by a host thread: read before pushing (once pushed, a block may apply it
    // and another thread free it), and it may wait a little for room.
    std::vector<std::pair<ParameterIndex, ParameterValue>> values;
    forEachValueIn(*state, [&](ParameterIndex i, ParameterValue value) { values.emplace_back(i, value); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    engine.releaseAppliedPresets();
    while (!inbound.tryPush(item, &position)) {
        if (std::chrono::steady_clock::now() > deadline) {
            droppedChanges.fetch_add(1, std::memory_order_relaxed);
            delete state;
            return false;
        }
        std::this_thread::sleep_for(retryInterval);
        engine.releaseAppliedPresets();
    }
    const std::uint64_t ticket = static_cast<std::uint64_t>(position) + 1;
    for (const auto& [index, value] : values)
        remember(index, ticket, value);
    applyWhileStopped();
    return true;
}

std::uint64_t CoreObject::drainInbound()
{
    std::uint64_t last = 0;
    Inbound item;
    std::size_t position = 0;
    while (inbound.tryPop(item, &position)) {
        last = static_cast<std::uint64_t>(position) + 1;
        const MillisecondTime time = item.timed ? item.time : engine.getCurrentTime();
        switch (item.kind) {
        case Inbound::Kind::Parameter:
        case Inbound::Kind::NormalizedParameter:
            engine.scheduleParameterChange(item.index, item.value, item.kind == Inbound::Kind::NormalizedParameter, time);
            break;
        case Inbound::Kind::Message:
            switch (item.message.kind) {
            case MessageEvent::Kind::Number:
                engine.scheduleNumMessage(item.message.tag, item.message.objectId, item.message.value, time);
                break;
            case MessageEvent::Kind::List:
                engine.scheduleListMessage(item.message.tag, item.message.objectId, item.message.listItems.data(), item.message.listLength, time);
                break;
            case MessageEvent::Kind::Bang:
                engine.scheduleBangMessage(item.message.tag, item.message.objectId, time);
                break;
            }
            break;
        case Inbound::Kind::State:
            if (item.ownsPreset)
                engine.schedulePreset(UniquePresetPtr(item.preset), time);
            else
                engine.scheduleBorrowedPreset(*item.preset, time);
            break;
        }
    }
    return last;
}

void CoreObject::applyClaimed()
{
    if (top == nullptr)
        return;
    // Only when something was queued: the patch's own events (its start-up clocks) wait for the
    // first block, as they do when nothing is.
    const std::uint64_t taken = drainInbound();
    if (taken == 0)
        return;
    engine.runEvents(1);
    applied.store(taken, std::memory_order_release);
}

void CoreObject::applyWhileStopped()
{
    std::uint32_t expected = 0;
    if (access.load(std::memory_order_relaxed) != 0
        || !access.compare_exchange_strong(expected, hostApplyingBit, std::memory_order_acquire, std::memory_order_relaxed))
        return;
    applyClaimed();
    releaseForHost(false);
}

ConstCharPointer CoreObject::getParameterName(ParameterIndex index) const { return top ? top->getParameterName(index) : "bogus"; }
ConstCharPointer CoreObject::getParameterId(ParameterIndex index) const { return top ? top->getParameterId(index) : "bogus"; }

void CoreObject::getParameterInfo(ParameterIndex index, ParameterInfo* info) const
{
    if (top != nullptr && info != nullptr)
        top->getParameterInfo(index, info);
}

ParameterValue CoreObject::getParameterValue(ParameterIndex index) const
{
    if (top == nullptr)
        return 0.0;
    if (index < latestCount) {
        const auto& entry = latest[index];
        // The applied count first: a change taken by a block after this read is still in the
        // patch's value read below, or newer.
        const std::uint64_t appliedSoFar = applied.load(std::memory_order_acquire);
        if (entry.ticket.load(std::memory_order_acquire) > appliedSoFar)
            return entry.value.load(std::memory_order_relaxed);
    }
    return top->getParameterValue(index);
}

ParameterValue CoreObject::getParameterNormalized(ParameterIndex index) const
{
    return top ? top->convertToNormalizedParameterValue(index, getParameterValue(index)) : 0.0;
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
    return enqueueParameter(Inbound::Kind::Parameter, index, value, nullptr);
}

std::uint64_t CoreObject::setParameterValue(ParameterIndex index, ParameterValue value, MillisecondTime time)
{
    return enqueueParameter(Inbound::Kind::Parameter, index, value, &time);
}

std::uint64_t CoreObject::setParameterValueNormalized(ParameterIndex index, ParameterValue normalized)
{
    return enqueueParameter(Inbound::Kind::NormalizedParameter, index, normalized, nullptr);
}

std::uint64_t CoreObject::setParameterValueNormalized(ParameterIndex index, ParameterValue normalized, MillisecondTime time)
{
    return enqueueParameter(Inbound::Kind::NormalizedParameter, index, normalized, &time);
}

void CoreObject::sendNumMessage(MessageTag tag, ObjectTag objectId, number payload)
{
    MessageEvent message;
    message.kind = MessageEvent::Kind::Number;
    message.tag = tag;
    message.objectId = objectId;
    message.value = payload;
    enqueueMessage(message);
}

void CoreObject::sendListMessage(MessageTag tag, ObjectTag objectId, const number* items, std::size_t count)
{
    MessageEvent message;
    message.kind = MessageEvent::Kind::List;
    message.tag = tag;
    message.objectId = objectId;
    message.listLength = items != nullptr ? static_cast<std::uint32_t>(std::min(count, MessageEvent::maxListLength)) : 0;
    std::copy_n(items, message.listLength, message.listItems.begin());
    enqueueMessage(message);
}

void CoreObject::sendBangMessage(MessageTag tag, ObjectTag objectId)
{
    MessageEvent message;
    message.kind = MessageEvent::Kind::Bang;
    message.tag = tag;
    message.objectId = objectId;
    enqueueMessage(message);
}

std::vector<std::optional<ParameterValue>> CoreObject::parameterValuesSetBy(const PatcherState& state) const
{
    std::vector<std::optional<ParameterValue>> values(latestCount);
    forEachValueIn(state, [&](ParameterIndex i, ParameterValue value) { values[i] = value; });
    return values;
}

UniquePresetPtr CoreObject::getPreset()
{
    engine.releaseAppliedPresets();
    auto state = std::make_unique<PatcherState>();
    if (top == nullptr)
        return state;
    // As in getParameterValue: what was applied before the patch is read is in what it gives.
    const std::uint64_t appliedSoFar = applied.load(std::memory_order_acquire);
    top->getPreset(*state);
    for (ParameterIndex i = 0; i < latestCount; ++i) {
        const auto& entry = latest[i];
        if (entry.ticket.load(std::memory_order_acquire) > appliedSoFar)
            state->getSubState(getParameterId(i)).setDouble("value", entry.value.load(std::memory_order_relaxed));
    }
    return state;
}

bool CoreObject::setPreset(UniquePresetPtr state)
{
    if (state == nullptr || top == nullptr)
        return false;
    const bool queued = enqueuePreset(state.release(), true);
    engine.releaseAppliedPresets();
    return queued;
}

bool CoreObject::setPreset(PatcherState& persistentState)
{
    if (top == nullptr)
        return false;
    return enqueuePreset(&persistentState, false);
}

}  // namespace RNBO
