#include "platform/rnbo/CoreObject.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

namespace RNBO {

namespace {
void zeroOutputs(SampleArray outputs, Index numOutputs, Index frames) noexcept
{
    for (Index c = 0; c < numOutputs; ++c)
        if (outputs != nullptr && outputs[c] != nullptr && frames > 0)
            std::memset(outputs[c], 0, static_cast<std::size_t>(frames) * sizeof(SampleValue));
}

// A host thread that meets a block a host should not have started (a prepare or a release during
// processing) looks again this often, up to its limit.
constexpr auto retryInterval = std::chrono::microseconds(200);

// How often a block tries to take a state that host threads keep replacing before it leaves it
// to the next block.
constexpr int stateTakeAttempts = 4;

static_assert(alignof(PatcherState) > 1, "the low bit of a state's address marks a borrowed state");
}  // namespace

CoreObject::CoreObject() = default;

CoreObject::CoreObject(UniquePatcherInterfacePtr patcher) : CoreObject() { setPatcher(std::move(patcher)); }

CoreObject::~CoreObject()
{
    claimForHost();
    // A state no block took is still the core's.
    const PendingState left = pending.load(std::memory_order_acquire);
    if (left.state != 0 && (left.state & borrowedBit) == 0)
        delete reinterpret_cast<PatcherState*>(left.state);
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
    parameterCount = 0;
    newest.reset();
    taken.reset();
    takenNow.reset();
    if (top != nullptr) {
        top->setEngineAndPatcher(&engine, nullptr);
        engine.setTopPatcher(top.get());
        PatcherState noState;
        top->initializeWithState(noState);
        // Children may have added parameters while the patch initialised.
        engine.countParameters();
        parameterCount = top->getNumParameters();
        newest = std::make_unique<std::atomic<Change>[]>(parameterCount);
        taken = std::make_unique<std::atomic<std::uint64_t>[]>(parameterCount);
        takenNow = std::make_unique<std::uint64_t[]>(parameterCount);
        for (ParameterIndex i = 0; i < parameterCount; ++i) {
            newest[i].store(Change{0.0, 0}, std::memory_order_relaxed);
            taken[i].store(0, std::memory_order_relaxed);
            takenNow[i] = 0;
        }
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
    releaseAppliedStates();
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

    // Changes made from here on come due at the next block's start at the earliest. Published
    // before this block looks at the changes on their way: a caller that still reads this block's
    // start will find its earlier changes taken by this block at the latest (the fences on both
    // sides order the two).
    nextTakeTime.store(engine.timeAfter(frames), std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    takeChanges();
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
    publishTaken();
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

bool CoreObject::takeChanges()
{
    // The engine's room bounds what a block takes: a state and every parameter always fit (or the
    // block takes nothing and leaves them to the next one, should the patch's own events ever fill
    // it), and messages take what is left; those that do not fit wait in their queue. So nothing
    // taken is ever dropped, and a block's work does not grow with what other threads did.
    std::size_t room = engine.freeEventCapacity();
    if (room < 1 + static_cast<std::size_t>(parameterCount))
        return false;
    room -= 1 + static_cast<std::size_t>(parameterCount);
    const MillisecondTime now = engine.getCurrentTime();
    bool tookAny = false;

    // The state first: the parameter values that follow are its own or newer ones.
    PendingState state = pending.load(std::memory_order_acquire);
    bool tookState = false;
    for (int attempt = 0; state.state != 0 && attempt < stateTakeAttempts; ++attempt) {
        if (!pending.compare_exchange_weak(state, PendingState{0, state.ticket}, std::memory_order_acq_rel, std::memory_order_acquire))
            continue;
        auto* handed = reinterpret_cast<PatcherState*>(state.state & ~borrowedBit);
        if ((state.state & borrowedBit) != 0)
            engine.scheduleBorrowedPreset(*handed, now, state.ticket);
        else
            engine.schedulePreset(UniquePresetPtr(handed), now, state.ticket);
        tookState = true;
        tookAny = true;
        break;
    }

    for (ParameterIndex i = 0; i < parameterCount; ++i) {
        const Change change = newest[i].load(std::memory_order_acquire);
        // After a state, each parameter it sets holds its value or a newer one here. That change
        // goes in again after the state even when an earlier block took it (the state may have been
        // handed over, by this thread or another, while that block read the state and the
        // parameters): it makes the state's value, or the newer one, the latest applied for now.
        const bool followsState = tookState && change.ticket >= state.ticket;
        if (change.ticket <= takenNow[i] && !followsState)
            continue;
        if (change.ticket <= takenNow[i])
            taken[i].store(change.ticket - 1, std::memory_order_release);  // reads give the change, not the patch, meanwhile
        engine.scheduleParameterChange(i, change.value, false, now, Engine::ChangeOrder{change.ticket, now, true});
        takenNow[i] = change.ticket;
        tookAny = true;
    }

    // Messages in the order they were sent; a list waits while the engine has no list free.
    std::size_t freeLists = engine.freeListSlotCount();
    for (std::size_t n = 0; n < eventCapacity && room > 0; ++n) {
        if (!holdingEvent.load(std::memory_order_relaxed)) {
            if (!events.tryPop(heldEvent))
                break;
            holdingEvent.store(true, std::memory_order_release);
        }
        const bool isList = heldEvent.kind == Event::Kind::Message && heldEvent.message.kind == MessageEvent::Kind::List;
        if (isList && freeLists == 0)
            break;
        takeEvent(heldEvent, now);
        holdingEvent.store(false, std::memory_order_release);
        freeLists -= isList ? 1 : 0;
        --room;
        tookAny = true;
    }
    return tookAny;
}

void CoreObject::takeEvent(const Event& event, MillisecondTime now)
{
    // The room was counted before: the engine takes every event handed to it here.
    if (event.kind == Event::Kind::Parameter) {
        // Its moment is the one it was made for, however long it waited: its time, or for a time
        // already past when it was made, the next block's start then. Only its delivery moves on
        // to this block's start when that moment has passed.
        const bool past = event.time < event.dueFrom;
        const Engine::ChangeOrder order{event.ticket, past ? event.dueFrom : event.time, past};
        engine.scheduleParameterChange(event.index, event.value, false, std::max(order.moment, now), order);
        return;
    }
    const MessageEvent& message = event.message;
    switch (message.kind) {
    case MessageEvent::Kind::Number:
        engine.scheduleNumMessage(message.tag, message.objectId, message.value, now);
        break;
    case MessageEvent::Kind::List:
        engine.scheduleListMessage(message.tag, message.objectId, message.listItems.data(), message.listLength, now);
        break;
    case MessageEvent::Kind::Bang:
        engine.scheduleBangMessage(message.tag, message.objectId, now);
        break;
    }
}

void CoreObject::publishTaken() noexcept
{
    for (ParameterIndex i = 0; i < parameterCount; ++i)
        taken[i].store(takenNow[i], std::memory_order_release);
}

void CoreObject::applyClaimed()
{
    if (top == nullptr)
        return;
    // Only when something was taken: the patch's own events (its start-up clocks) wait for the
    // first block, as they do when nothing is.
    if (!takeChanges())
        return;
    engine.runEvents(1);
    publishTaken();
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

bool CoreObject::hasChangesOnTheirWay() const noexcept
{
    if (pending.load(std::memory_order_acquire).state != 0 || holdingEvent.load(std::memory_order_acquire)
        || events.claimedCount() != events.takenCount())
        return true;
    for (ParameterIndex i = 0; i < parameterCount; ++i)
        if (newest[i].load(std::memory_order_acquire).ticket > taken[i].load(std::memory_order_acquire))
            return true;
    return false;
}

void CoreObject::offer(ParameterIndex index, Change change) noexcept
{
    auto& slot = newest[index];
    Change current = slot.load(std::memory_order_acquire);
    // A failed exchange means another thread's change got in first: look again, and give way only
    // to a newer ticket.
    while (current.ticket < change.ticket
           && !slot.compare_exchange_weak(current, change, std::memory_order_acq_rel, std::memory_order_acquire)) {
    }
}

std::uint64_t CoreObject::setParameter(ParameterIndex index, ParameterValue plain, const MillisecondTime* time)
{
    if (!std::isfinite(plain) || (time != nullptr && !std::isfinite(*time)))
        return 0;
    const std::uint64_t ticket = nextTicket();
    if (time != nullptr) {
        Event event;
        event.kind = Event::Kind::Parameter;
        event.index = index;
        event.value = plain;
        event.time = *time;
        event.ticket = ticket;
        // After this caller's earlier changes, as a block publishes before it takes changes.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        event.dueFrom = nextTakeTime.load(std::memory_order_relaxed);
        if (events.tryPush(event)) {
            applyWhileStopped();
            return ticket;
        }
        // No room to wait for its time: it takes effect at the next block's start instead.
    }
    offer(index, Change{plain, ticket});
    applyWhileStopped();
    return ticket;
}

bool CoreObject::isNewestChange(ParameterIndex index, std::uint64_t ticket) const noexcept
{
    return index < parameterCount && ticket != 0 && newest[index].load(std::memory_order_acquire).ticket == ticket;
}

bool CoreObject::enqueueMessage(const MessageEvent& message)
{
    Event event;
    event.kind = Event::Kind::Message;
    event.message = message;
    const bool queued = events.tryPush(event);
    if (!queued)
        droppedMessages.fetch_add(1, std::memory_order_relaxed);
    applyWhileStopped();
    return queued;
}

template <typename Visit>
void CoreObject::forEachValueIn(const PatcherState& state, Visit&& visit) const
{
    for (ParameterIndex i = 0; i < parameterCount; ++i) {
        const PatcherState* entry = state.findSubState(getParameterId(i));
        number value = 0.0;
        if (entry != nullptr && entry->getDouble("value", value) && std::isfinite(value))
            visit(i, value);
    }
}

void CoreObject::handOver(std::uintptr_t state, const PatcherState& contents)
{
    // Its values first, under its ticket: a block that finds the state pending finds them, or
    // newer ones, in newest[] too. Read while the state is still the caller's alone.
    const std::uint64_t ticket = nextTicket();
    forEachValueIn(contents, [&](ParameterIndex i, ParameterValue value) { offer(i, Change{value, ticket}); });

    PendingState current = pending.load(std::memory_order_acquire);
    for (;;) {
        if (current.ticket > ticket) {
            // A newer state was handed over meanwhile: this one, older, never applies.
            dispose(state);
            break;
        }
        if (pending.compare_exchange_weak(current, PendingState{state, ticket}, std::memory_order_acq_rel, std::memory_order_acquire)) {
            dispose(current.state);
            break;
        }
    }
    applyWhileStopped();
}

void CoreObject::dispose(std::uintptr_t state) noexcept
{
    // Freed later by a host thread: the caller may be one where memory is not freed.
    if (state != 0 && (state & borrowedBit) == 0)
        engine.retirePreset(reinterpret_cast<PatcherState*>(state));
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
    if (index >= parameterCount)
        return top->getParameterValue(index);
    // What the patch has taken first: a change taken after this read is in the patch's value read
    // next, or newer.
    const std::uint64_t takenSoFar = taken[index].load(std::memory_order_acquire);
    const ParameterValue patchValue = top->getParameterValue(index);
    const Change change = newest[index].load(std::memory_order_acquire);
    return change.ticket > takenSoFar ? top->constrainParameterValue(index, change.value) : patchValue;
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
    return top != nullptr && index < parameterCount ? setParameter(index, value, nullptr) : 0;
}

std::uint64_t CoreObject::setParameterValue(ParameterIndex index, ParameterValue value, MillisecondTime time)
{
    return top != nullptr && index < parameterCount ? setParameter(index, value, &time) : 0;
}

std::uint64_t CoreObject::setParameterValueNormalized(ParameterIndex index, ParameterValue normalized)
{
    if (top == nullptr || index >= parameterCount || !std::isfinite(normalized))
        return 0;
    return setParameter(index, top->convertFromNormalizedParameterValue(index, normalized), nullptr);
}

std::uint64_t CoreObject::setParameterValueNormalized(ParameterIndex index, ParameterValue normalized, MillisecondTime time)
{
    if (top == nullptr || index >= parameterCount || !std::isfinite(normalized))
        return 0;
    return setParameter(index, top->convertFromNormalizedParameterValue(index, normalized), &time);
}

bool CoreObject::sendNumMessage(MessageTag tag, ObjectTag objectId, number payload)
{
    MessageEvent message;
    message.kind = MessageEvent::Kind::Number;
    message.tag = tag;
    message.objectId = objectId;
    message.value = payload;
    return enqueueMessage(message);
}

bool CoreObject::sendListMessage(MessageTag tag, ObjectTag objectId, const number* items, std::size_t count)
{
    MessageEvent message;
    message.kind = MessageEvent::Kind::List;
    message.tag = tag;
    message.objectId = objectId;
    message.listLength = items != nullptr ? static_cast<std::uint32_t>(std::min(count, MessageEvent::maxListLength)) : 0;
    std::copy_n(items, message.listLength, message.listItems.begin());
    return enqueueMessage(message);
}

bool CoreObject::sendBangMessage(MessageTag tag, ObjectTag objectId)
{
    MessageEvent message;
    message.kind = MessageEvent::Kind::Bang;
    message.tag = tag;
    message.objectId = objectId;
    return enqueueMessage(message);
}

std::vector<std::optional<ParameterValue>> CoreObject::parameterValuesSetBy(const PatcherState& state) const
{
    std::vector<std::optional<ParameterValue>> values(parameterCount);
    forEachValueIn(state, [&](ParameterIndex i, ParameterValue value) { values[i] = constrainParameterValue(i, value); });
    return values;
}

UniquePresetPtr CoreObject::getPreset()
{
    releaseAppliedStates();
    auto state = std::make_unique<PatcherState>();
    if (top == nullptr)
        return state;
    // As in getParameterValue: what the patch has taken before it is read is in what it gives.
    std::vector<std::uint64_t> takenSoFar(parameterCount);
    for (ParameterIndex i = 0; i < parameterCount; ++i)
        takenSoFar[i] = taken[i].load(std::memory_order_acquire);
    top->getPreset(*state);
    for (ParameterIndex i = 0; i < parameterCount; ++i) {
        const Change change = newest[i].load(std::memory_order_acquire);
        if (change.ticket > takenSoFar[i])
            state->getSubState(getParameterId(i)).setDouble("value", top->constrainParameterValue(i, change.value));
    }
    return state;
}

bool CoreObject::setPreset(UniquePresetPtr state)
{
    if (state == nullptr || top == nullptr)
        return false;
    releaseAppliedStates();
    const PatcherState& contents = *state;
    handOver(reinterpret_cast<std::uintptr_t>(state.release()), contents);
    releaseAppliedStates();
    return true;
}

bool CoreObject::setPreset(PatcherState& persistentState)
{
    if (top == nullptr)
        return false;
    handOver(reinterpret_cast<std::uintptr_t>(&persistentState) | borrowedBit, persistentState);
    return true;
}

}  // namespace RNBO
