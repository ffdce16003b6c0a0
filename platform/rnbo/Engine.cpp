/*
 * Implements the engine's single time-ordered event heap and its delivery, the sample-counted
 * clock, a per-parameter record that decides whether a ticketed change still applies, and the
 * fan-out of patch output to listener queues. Each schedule call builds a Scheduled record and
 * pushes it into a heap whose capacity is reserved in the constructor. runEvents pops the events
 * due within the block, and dispatch routes each one by kind to its target. List payloads live in
 * a fixed pool of slots, claimed when scheduled and returned when delivered or dropped. Owned
 * states wait in appliedPresets after use, and listeners sit in atomic slots guarded by a count of
 * publishes in flight.
 */
#include "platform/rnbo/Engine.h"

#include <algorithm>
#include <cmath>
#include <thread>
#include <variant>

namespace RNBO {

// One listener's queue, of fixed capacity: pushing never allocates. The engine is its only
// producer; drainEvents is its consumer.
class EngineListener final : public ParameterEventInterface {
public:
    static constexpr std::size_t queueCapacity = 2048;
    using Event = std::variant<ParameterEvent, MessageEvent>;

    // The queue is allocated here, once, so pushes on the processing side only copy into it.
    EngineListener(Engine& owner, EventHandler* eventHandler)
        : engine(owner), handler(eventHandler), queue(std::make_unique<BoundedQueue<Event, queueCapacity>>())
    {
    }

    // The destructor unregisters the listener and waits out any publish in flight, so the engine
    // must still exist when a listener is destroyed.
    ~EngineListener() override { engine.removeListener(this); }

    template <typename E>
    void push(const E& event)
    {
        // When the queue is full, the new event is dropped and counted, but the handler is still
        // told that events are waiting.
        if (!queue->tryPush(Event(event)))
            dropped.fetch_add(1, std::memory_order_relaxed);
        if (handler != nullptr)
            handler->eventsAvailable();
    }

    void drainEvents() override
    {
        // The mutex stops two draining threads from popping and handling in parallel; the producer
        // never takes it.
        std::lock_guard<std::mutex> lock(drainMutex);
        Event event;
        while (queue->tryPop(event)) {
            // Without a handler, events are still popped and discarded, so the queue keeps its
            // room.
            if (handler == nullptr)
                continue;
            if (auto* parameter = std::get_if<ParameterEvent>(&event))
                handler->handleParameterEvent(*parameter);
            else
                handler->handleMessageEvent(std::get<MessageEvent>(event));
        }
    }

    std::uint64_t getDroppedEventCount() const override { return dropped.load(std::memory_order_relaxed); }

private:
    Engine& engine;
    EventHandler* handler;
    std::unique_ptr<BoundedQueue<Event, queueCapacity>> queue;
    std::mutex drainMutex;
    std::atomic<std::uint64_t> dropped{0};
};

Engine::Engine(std::size_t eventCapacity)
{
    heap.reserve(eventCapacity);
    listPool.resize(listPoolSize);
    freeListSlots.reserve(listPoolSize);
    for (std::size_t i = 0; i < listPoolSize; ++i) {
        listPool[i].reserve(MessageEvent::maxListLength);
        // Slot indices are pushed in descending order, so back(), which is taken first, hands out
        // slot 0, then slot 1, and so on.
        freeListSlots.push_back(static_cast<std::int64_t>(listPoolSize - 1 - i));
    }
}

Engine::~Engine()
{
    // Returns the list slots and deletes the owned states of events still queued, then frees the
    // states retired to appliedPresets.
    for (const auto& event : heap)
        releaseEvent(event);
    releaseAppliedPresets();
}

void Engine::setTopPatcher(PatcherInterface* patcher)
{
    top = patcher;
    // A null patcher leaves a null target, so events bound for the patch are discarded at
    // delivery.
    topTarget = patcher != nullptr ? patcher->getEventTarget() : nullptr;
    countParameters();
}

// Every record is reset to ticket 0, so any earlier ordering is forgotten.
void Engine::countParameters() { applied.assign(top != nullptr ? top->getNumParameters() : 0, AppliedChange{}); }

void Engine::setSampleRate(number rate) noexcept
{
    // Rejects 0, negative values, NaN, infinity and an unchanged rate; `!(rate > 0.0)` also
    // catches NaN.
    if (!(rate > 0.0) || !std::isfinite(rate) || rate == sampleRate)
        return;
    // Re-basing avoids a jump in time. For example, at 44100 Hz after 44100 samples the time is
    // 1000 ms; switching to 48000 Hz makes 1000 ms the base, so 480 more samples give 1010 ms.
    timeBase = getCurrentTime();
    samplesSinceBase = 0;
    sampleRate = rate;
    updateCurrentTime();
}

MillisecondTime Engine::getCurrentTime() { return currentTime; }

void Engine::advanceTime(Index frames) noexcept
{
    samplesSinceBase += frames;
    updateCurrentTime();
}

MillisecondTime Engine::timeAfter(Index frames) const noexcept
{
    // Time is computed from the base plus the total sample count, not summed block by block, so
    // rounding does not build up. For example, 441 samples at 44100 Hz add 10 ms.
    return timeBase + static_cast<double>(samplesSinceBase + static_cast<SampleIndex>(frames)) * 1000.0 / sampleRate;
}

void Engine::updateCurrentTime() noexcept { currentTime = timeAfter(0); }

bool Engine::push(Scheduled event)
{
    // A non-finite time or a full heap drops the event. Refusing at the reserved capacity keeps
    // push_back from reallocating.
    if (!std::isfinite(event.time) || heap.size() == heap.capacity()) {
        droppedEvents.fetch_add(1, std::memory_order_relaxed);
        // On the processing side: a state is handed on to be freed elsewhere, not freed here.
        if (event.kind == Kind::PresetChange && event.ownsPreset)
            retirePreset(event.preset);
        else
            releaseEvent(event);
        return false;
    }
    // A rising order number breaks ties, so events due at the same time are delivered in the order
    // they were pushed.
    event.order = nextOrder++;
    heap.push_back(event);
    std::push_heap(heap.begin(), heap.end(), Later{});
    return true;
}

void Engine::releaseEvent(const Scheduled& event) noexcept
{
    // Undoes what scheduling took: a list slot goes back to the pool, and an owned state is
    // deleted.
    if (event.kind == Kind::ListMessage)
        freeListSlots.push_back(event.id);
    else if (event.kind == Kind::PresetChange && event.ownsPreset)
        delete event.preset;
}

void Engine::runEvents(Index frames)
{
    const MillisecondTime blockStart = getCurrentTime();
    const double samplesPerMs = sampleRate * 0.001;
    const double limit = static_cast<double>(frames);
    while (!heap.empty()) {
        const Scheduled& next = heap.front();
        // An event's offset is its distance from the block start in samples, rounded. At 48000 Hz
        // with 128 frames, an event 2.65 ms in sits at 127.2, rounds to 127 and is delivered; one
        // at 2.66 ms rounds to 128 and waits. Late events give negative offsets and are delivered
        // at once.
        if (!(std::round((next.time - blockStart) * samplesPerMs) < limit))
            break;
        std::pop_heap(heap.begin(), heap.end(), Later{});
        // The event is copied out because dispatch may push new events, which rearranges the heap.
        // The loop re-reads the front each time, so events scheduled while delivering still run if
        // they are due in this block.
        const Scheduled event = heap.back();
        heap.pop_back();
        dispatch(event);
    }
}

void Engine::dispatch(const Scheduled& event)
{
    switch (event.kind) {
    // A cancelled event stays in the heap until its time comes and is dropped here.
    case Kind::Cancelled:
        break;
    case Kind::Clock:
        event.target->processClockEvent(event.time, event.id, event.hasValue, event.value);
        break;
    case Kind::Parameter:
    case Kind::NormalizedParameter:
        // A change reaches the patch only if takesOver agrees, and takesOver also records it as
        // the last one applied.
        if (takesOver(event))
            applyParameterChange(static_cast<ParameterIndex>(event.id), event.value, event.kind == Kind::NormalizedParameter, event.time);
        break;
    case Kind::ParameterBang:
        if (topTarget != nullptr)
            topTarget->processParameterBangEvent(static_cast<ParameterIndex>(event.id), event.time);
        break;
    case Kind::Midi:
        if (topTarget != nullptr)
            topTarget->processMidiEvent(event.time, event.port, event.midi.data(), event.midiLength);
        break;
    case Kind::NumMessage:
        if (topTarget != nullptr)
            topTarget->processNumMessage(event.tag, event.objectId, event.time, event.value);
        break;
    case Kind::ListMessage:
        if (topTarget != nullptr)
            topTarget->processListMessage(event.tag, event.objectId, event.time, listPool[static_cast<std::size_t>(event.id)]);
        // The slot goes back after delivery, and later scheduling then overwrites that list.
        freeListSlots.push_back(event.id);
        break;
    case Kind::BangMessage:
        if (topTarget != nullptr)
            topTarget->processBangMessage(event.tag, event.objectId, event.time);
        break;
    case Kind::DataView:
        if (topTarget != nullptr)
            topTarget->processDataViewUpdate(event.id, event.time);
        break;
    case Kind::PresetChange:
        applyPreset(event);
        // An owned state is queued for a host thread to free, not deleted here.
        if (event.ownsPreset)
            retirePreset(event.preset);
        break;
    }
}

bool Engine::holdsOver(const ChangeOrder& change, const ChangeOrder& last) noexcept
{
    // No ticketed change has been recorded for this parameter yet.
    if (last.ticket == 0)
        return true;
    // When both are due at a block start, or both at one moment, the larger ticket wins, and an
    // equal ticket (the same change delivered again) holds. For example, with last {ticket 5,
    // moment 100} and change {ticket 7, moment 90, timed}, the moments differ and 90 > 100 fails,
    // so the newer change does not undo the later one.
    if ((change.atBlockStart && last.atBlockStart) || change.moment == last.moment)
        return change.ticket >= last.ticket;
    return change.moment > last.moment;
}

bool Engine::takesOver(const Scheduled& event) noexcept
{
    const auto index = static_cast<std::size_t>(event.id);
    // A change with ticket 0, or an index beyond the record (as before countParameters has grown
    // it), applies without being recorded.
    if (event.change.ticket == 0 || index >= applied.size())
        return true;
    AppliedChange& last = applied[index];
    if (!holdsOver(event.change, last.order))
        return false;
    last = AppliedChange{event.change, event.value, event.kind == Kind::NormalizedParameter};
    return true;
}

void Engine::applyParameterChange(ParameterIndex index, ParameterValue value, bool normalized, MillisecondTime time)
{
    if (topTarget == nullptr)
        return;
    if (normalized)
        topTarget->processNormalizedParameterEvent(index, value, time);
    else
        topTarget->processParameterEvent(index, value, time);
}

void Engine::applyPreset(const Scheduled& event)
{
    if (top == nullptr)
        return;
    // The flag stops presetTouched calls made while the state is being set from being counted.
    applyingPreset = true;
    top->setPreset(event.time, *event.preset);
    applyingPreset = false;
    if (event.change.ticket == 0)
        return;
    // A change due at the state's moment or later that holds over it went in before it (newer,
    // or due later but delivered early): its value holds over the state's.
    for (std::size_t i = 0; i < applied.size(); ++i) {
        const AppliedChange& last = applied[i];
        // For example, a state {ticket 7, moment 100, at block start} arriving after a change
        // {ticket 9, moment 120}: the moments differ and 100 > 120 fails, so the change is applied
        // again at the state's time. The record itself is not changed.
        if (last.order.moment >= event.change.moment && !holdsOver(event.change, last.order))
            applyParameterChange(static_cast<ParameterIndex>(i), last.value, last.normalized, event.time);
    }
}

void Engine::retirePreset(PatcherState* state) noexcept
{
    // When the queue is full, the state stays undeleted and is counted as dropped.
    if (state != nullptr && !appliedPresets.tryPush(state))
        droppedEvents.fetch_add(1, std::memory_order_relaxed);  // kept alive rather than freed here
}

void Engine::releaseAppliedPresets()
{
    PatcherState* state = nullptr;
    while (appliedPresets.tryPop(state))
        delete state;
}

void Engine::scheduleClockEvent(PatcherEventTarget* target, ClockId id, MillisecondTime time)
{
    // dispatch calls through the target, so a null target is refused before anything is queued.
    if (target == nullptr)
        return;
    Scheduled event;
    event.kind = Kind::Clock;
    event.target = target;
    event.id = id;
    event.time = time;
    push(event);
}

void Engine::scheduleValueClockEvent(PatcherEventTarget* target, ClockId id, MillisecondTime time, ParameterValue value)
{
    if (target == nullptr)
        return;
    Scheduled event;
    event.kind = Kind::Clock;
    event.target = target;
    event.id = id;
    event.time = time;
    event.hasValue = true;
    event.value = value;
    push(event);
}

void Engine::flushClockEvents(PatcherEventTarget* target, ClockId id, bool execute)
{
    // Only clock events still live match; cancelled entries have kind Cancelled and are skipped.
    const auto matches = [&](const Scheduled& e) { return e.kind == Kind::Clock && e.target == target && e.id == id; };
    if (execute) {
        // Runs the matching events now, earliest first; each is cancelled before it runs, so a
        // clock that schedules itself again is not caught in a loop.
        for (;;) {
            auto first = heap.end();
            for (auto it = heap.begin(); it != heap.end(); ++it)
                if (matches(*it) && (first == heap.end() || Later{}(*first, *it)))
                    first = it;
            if (first == heap.end())
                break;
            const Scheduled event = *first;
            // The event is marked in place rather than removed, so the heap order stays valid. The
            // copy is taken first because dispatch may push and reorder the heap.
            first->kind = Kind::Cancelled;
            dispatch(event);
        }
        return;
    }
    // Without execute, matching events are only marked; they are dropped when their time comes.
    for (auto& event : heap)
        if (matches(event))
            event.kind = Kind::Cancelled;
}

void Engine::scheduleParameterResend(ParameterIndex index, MillisecondTime delay)
{
    Scheduled event;
    event.kind = Kind::ParameterBang;
    event.id = static_cast<std::int64_t>(index);
    // The delay is counted from the block start, which is what getCurrentTime returns.
    event.time = getCurrentTime() + delay;
    push(event);
}

bool Engine::scheduleParameterChange(ParameterIndex index, ParameterValue value, bool normalized, MillisecondTime time,
                                     std::uint64_t ticket)
{
    // A change timed by the caller is never due at a block start, so it is ordered by its moment
    // first.
    return scheduleParameterChange(index, value, normalized, time, ChangeOrder{ticket, time, false});
}

bool Engine::scheduleParameterChange(ParameterIndex index, ParameterValue value, bool normalized, MillisecondTime time,
                                     const ChangeOrder& order)
{
    Scheduled event;
    event.kind = normalized ? Kind::NormalizedParameter : Kind::Parameter;
    event.id = static_cast<std::int64_t>(index);
    event.value = value;
    event.time = time;
    event.change = order;
    return push(event);
}

bool Engine::scheduleMidi(const MidiEvent& midi)
{
    Scheduled event;
    event.kind = Kind::Midi;
    event.time = midi.time;
    event.port = midi.port;
    event.midi = midi.bytes;
    event.midiLength = midi.length;
    return push(event);
}

bool Engine::scheduleNumMessage(MessageTag tag, ObjectTag objectId, number value, MillisecondTime time)
{
    Scheduled event;
    event.kind = Kind::NumMessage;
    event.tag = tag;
    event.objectId = objectId;
    event.value = value;
    event.time = time;
    return push(event);
}

bool Engine::scheduleListMessage(MessageTag tag, ObjectTag objectId, const number* items, std::size_t count, MillisecondTime time)
{
    // The time is checked before a slot is taken. If push still fails because the heap is full,
    // releaseEvent gives the slot back.
    if (freeListSlots.empty() || count > MessageEvent::maxListLength || !std::isfinite(time)) {
        droppedEvents.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    Scheduled event;
    event.kind = Kind::ListMessage;
    event.tag = tag;
    event.objectId = objectId;
    event.time = time;
    event.id = freeListSlots.back();
    freeListSlots.pop_back();
    listPool[static_cast<std::size_t>(event.id)].assign(items, count);
    return push(event);
}

bool Engine::scheduleBangMessage(MessageTag tag, ObjectTag objectId, MillisecondTime time)
{
    Scheduled event;
    event.kind = Kind::BangMessage;
    event.tag = tag;
    event.objectId = objectId;
    event.time = time;
    return push(event);
}

bool Engine::schedulePreset(UniquePresetPtr state, MillisecondTime time, std::uint64_t ticket)
{
    // A null state is refused without being counted as dropped.
    if (state == nullptr)
        return false;
    Scheduled event;
    event.kind = Kind::PresetChange;
    // Ownership passes to the event; if push fails, it retires the state.
    event.preset = state.release();
    event.ownsPreset = true;
    event.time = time;
    event.change = ChangeOrder{ticket, time, true};
    return push(event);
}

bool Engine::scheduleBorrowedPreset(PatcherState& state, MillisecondTime time, std::uint64_t ticket)
{
    Scheduled event;
    event.kind = Kind::PresetChange;
    // The state is not owned, so neither releaseEvent nor dispatch deletes or retires it.
    event.preset = &state;
    event.time = time;
    event.change = ChangeOrder{ticket, time, true};
    return push(event);
}

void Engine::sendDataRefUpdated(DataRefIndex index)
{
    Scheduled event;
    event.kind = Kind::DataView;
    event.id = index;
    // The event is due at the block start, so the next runEvents delivers it.
    event.time = getCurrentTime();
    push(event);
}

void Engine::presetTouched()
{
    if (!applyingPreset)
        presetTouchedCount.fetch_add(1, std::memory_order_relaxed);
}

void Engine::notifyParameterValueChanged(ParameterIndex index, ParameterValue value, bool ignoreValue)
{
    // Indexes beyond the patch's parameters are ignored; with ignoreValue, the value sent is 0.
    if (top == nullptr || index >= top->getNumParameters())
        return;
    ParameterEvent event;
    event.index = static_cast<std::int64_t>(index);
    event.value = ignoreValue ? 0.0 : value;
    event.time = getCurrentTime();
    publishToListeners(event);
}

void Engine::sendNumMessage(MessageTag tag, ObjectTag objectId, number payload, MillisecondTime time)
{
    MessageEvent event;
    event.kind = MessageEvent::Kind::Number;
    event.tag = tag;
    event.objectId = objectId;
    event.value = payload;
    event.time = time;
    publishToListeners(event);
}

void Engine::sendListMessage(MessageTag tag, ObjectTag objectId, const list& payload, MillisecondTime time)
{
    MessageEvent event;
    event.kind = MessageEvent::Kind::List;
    event.tag = tag;
    event.objectId = objectId;
    event.time = time;
    // A list longer than MessageEvent::maxListLength is cut to that length.
    event.listLength = static_cast<std::uint32_t>(std::min<Index>(payload.length(), MessageEvent::maxListLength));
    std::copy_n(payload.data(), event.listLength, event.listItems.begin());
    publishToListeners(event);
}

void Engine::sendBangMessage(MessageTag tag, ObjectTag objectId, MillisecondTime time)
{
    MessageEvent event;
    event.kind = MessageEvent::Kind::Bang;
    event.tag = tag;
    event.objectId = objectId;
    event.time = time;
    publishToListeners(event);
}

template <typename Event>
void Engine::publishToListeners(const Event& event)
{
    // The count rises before the slots are read, so removeListener can wait until no publish can
    // still be using a listener it has cleared.
    publishing.fetch_add(1, std::memory_order_seq_cst);
    for (auto& slot : listeners)
        if (auto* listener = slot.load(std::memory_order_seq_cst))
            listener->push(event);
    publishing.fetch_sub(1, std::memory_order_seq_cst);
}

ParameterEventInterfaceUniquePtr Engine::createParameterInterface(ParameterEventInterface::Type, EventHandler* handler)
{
    auto listener = std::make_unique<EngineListener>(*this, handler);
    for (auto& slot : listeners) {
        EngineListener* expected = nullptr;
        // The first empty slot is claimed atomically, so two concurrent creators cannot share one.
        if (slot.compare_exchange_strong(expected, listener.get(), std::memory_order_seq_cst))
            return listener;
    }
    // The listener is destroyed on return, and its destructor finds no slot holding it.
    return nullptr;  // every slot is taken
}

void Engine::removeListener(EngineListener* listener) noexcept
{
    for (auto& slot : listeners) {
        EngineListener* expected = listener;
        // Only a slot that holds this listener is cleared; the other slots are left as they are.
        slot.compare_exchange_strong(expected, nullptr, std::memory_order_seq_cst);
    }
    // A publish that saw the listener before it was removed may still be pushing into it.
    while (publishing.load(std::memory_order_seq_cst) != 0)
        std::this_thread::yield();
}

}  // namespace RNBO
