#pragma once

// The engine: keeps the patch's time, holds the one time-ordered queue of events (clocks,
// parameter changes, MIDI, messages, data-view updates, presets) and delivers them, and passes
// what the patch reports on to its listeners.
//
// Everything here except the listener registry runs on the processing side: one thread at a
// time, under the core object's processing discipline. Only construction and setTopPatcher
// allocate.

#include "platform/rnbo/BoundedQueue.h"
#include "platform/rnbo/Events.h"
#include "platform/rnbo/List.h"
#include "platform/rnbo/PatcherInterface.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace RNBO {

class EngineListener;

class Engine final : public EngineInterface {
public:
    static constexpr std::size_t defaultEventCapacity = 8192;
    static constexpr std::size_t listPoolSize = 64;
    static constexpr std::size_t maxListeners = 16;

    explicit Engine(std::size_t eventCapacity = defaultEventCapacity);
    ~Engine() override;
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Links the patch, and sizes the record of the changes applied to each of its parameters.
    void setTopPatcher(PatcherInterface* top);
    // Sizes that record again, empty, from the parameters the patch has now: children may add
    // parameters while the patch initialises, so the core calls it once it has. Allocates.
    void countParameters();

    // A new rate re-bases the clock: time goes on from where it is, counted in the new rate.
    void setSampleRate(number sampleRate) noexcept;
    number getSampleRate() const noexcept { return sampleRate; }

    // Delivers every queued event whose sample position in a block of `frames` samples starting
    // now is below `frames`, including those scheduled while delivering, in (time, order) order.
    void runEvents(Index frames);
    // Moves the clock to the start of the next block.
    void advanceTime(Index frames) noexcept;
    // The clock's time once it has moved on by `frames` samples, exactly as advanceTime will give it.
    MillisecondTime timeAfter(Index frames) const noexcept;

    // Where a change a caller made stands among the changes to its parameter.
    struct ChangeOrder {
        // The order callers made their changes in (the core's tickets); 0: the patch's own change.
        std::uint64_t ticket = 0;
        // The moment it is due.
        MillisecondTime moment = 0.0;
        // Due at the start of the block that followed its making (an untimed change, a state, a
        // change timed for a moment already past), rather than at a time of its own.
        bool atBlockStart = false;
    };

    // Scheduling from the processing side. All return false, and drop the event, when the time
    // is not finite or the queue is full. `time` is when the event is delivered.
    //
    // A change with a ticket applies unless the last ticketed change applied to its parameter
    // holds over it:
    //   - of two changes due at the start of the block that followed their making, the newer
    //     holds (their moments follow the order they were made in, whatever block took them);
    //   - otherwise the one due later holds, and of two due at one moment the newer.
    // So no change is undone by an older one coming due at its moment or earlier, whatever order
    // the two were delivered in, while an older change due later still holds from its moment.
    // A change with ticket 0 (the patch's own) always applies.
    //
    // A change timed by the caller: due at `time`.
    bool scheduleParameterChange(ParameterIndex index, ParameterValue value, bool normalized, MillisecondTime time,
                                 std::uint64_t ticket = 0);
    bool scheduleParameterChange(ParameterIndex index, ParameterValue value, bool normalized, MillisecondTime time,
                                 const ChangeOrder& order);
    bool scheduleMidi(const MidiEvent& event);
    bool scheduleNumMessage(MessageTag tag, ObjectTag objectId, number value, MillisecondTime time);
    bool scheduleListMessage(MessageTag tag, ObjectTag objectId, const number* items, std::size_t count, MillisecondTime time);
    bool scheduleBangMessage(MessageTag tag, ObjectTag objectId, MillisecondTime time);
    // The engine takes the state; once applied it waits in a queue until releaseAppliedPresets
    // deletes it on a thread where freeing memory is allowed. With a ticket, the state is a change
    // due at the start of the block that followed its making, at `time`: a change applied before
    // it, due at that time or later, that holds over it (above) is applied again after it. (A newer
    // change applied at an earlier moment, its caller hands over again after the state: the core
    // does, for each parameter the state sets.)
    bool schedulePreset(UniquePresetPtr state, MillisecondTime time, std::uint64_t ticket = 0);
    // A state the engine only reads (a program's): the caller keeps it alive until it has been
    // applied or the engine is gone.
    bool scheduleBorrowedPreset(PatcherState& state, MillisecondTime time, std::uint64_t ticket = 0);
    void releaseAppliedPresets();
    // Hands a state no one will apply to the host threads that free the applied ones; any thread.
    void retirePreset(PatcherState* state) noexcept;

    // Room left in the queue of events, and lists free for list messages (processing side).
    std::size_t freeEventCapacity() const noexcept { return heap.capacity() - heap.size(); }
    std::size_t freeListSlotCount() const noexcept { return freeListSlots.size(); }

    // Listeners (any thread but the processing one).
    ParameterEventInterfaceUniquePtr createParameterInterface(ParameterEventInterface::Type type, EventHandler* handler);

    std::uint64_t getPresetTouchedCount() const noexcept { return presetTouchedCount.load(std::memory_order_relaxed); }
    std::uint64_t getDroppedEventCount() const noexcept { return droppedEvents.load(std::memory_order_relaxed); }

    // EngineInterface
    MillisecondTime getCurrentTime() override;
    void scheduleClockEvent(PatcherEventTarget* target, ClockId id, MillisecondTime time) override;
    void scheduleValueClockEvent(PatcherEventTarget* target, ClockId id, MillisecondTime time, ParameterValue value) override;
    void flushClockEvents(PatcherEventTarget* target, ClockId id, bool execute) override;
    void scheduleParameterResend(ParameterIndex index, MillisecondTime delay) override;
    void sendNumMessage(MessageTag tag, ObjectTag objectId, number payload, MillisecondTime time) override;
    void sendListMessage(MessageTag tag, ObjectTag objectId, const list& payload, MillisecondTime time) override;
    void sendBangMessage(MessageTag tag, ObjectTag objectId, MillisecondTime time) override;
    void sendDataRefUpdated(DataRefIndex index) override;
    void notifyParameterValueChanged(ParameterIndex index, ParameterValue value, bool ignoreValue) override;
    void presetTouched() override;

private:
    friend class EngineListener;

    enum class Kind : std::uint8_t {
        Cancelled, Clock, Parameter, NormalizedParameter, ParameterBang, Midi,
        NumMessage, ListMessage, BangMessage, DataView, PresetChange
    };

    struct Scheduled {
        MillisecondTime time = 0.0;
        std::uint64_t order = 0;
        ChangeOrder change;  // a caller's parameter change or state; ticket 0 otherwise
        Kind kind = Kind::Cancelled;
        bool hasValue = false;
        bool ownsPreset = false;
        std::uint8_t midiLength = 0;
        std::array<std::uint8_t, 3> midi{};
        int port = 0;
        PatcherEventTarget* target = nullptr;
        std::int64_t id = 0;  // clock id, parameter index, data reference index or list slot
        double value = 0.0;
        MessageTag tag = 0;
        ObjectTag objectId = 0;
        PatcherState* preset = nullptr;
    };

    struct Later {
        bool operator()(const Scheduled& a, const Scheduled& b) const noexcept
        {
            return a.time > b.time || (a.time == b.time && a.order > b.order);
        }
    };

    // The last ticketed change applied to a parameter (ticket 0: none).
    struct AppliedChange {
        ChangeOrder order;
        ParameterValue value = 0.0;
        bool normalized = false;
    };

    bool push(Scheduled event);
    // Whether `change` holds over `last` (see scheduleParameterChange); the newer of two equal
    // tickets (one change delivered again) holds.
    static bool holdsOver(const ChangeOrder& change, const ChangeOrder& last) noexcept;
    // Whether a parameter change applies: untimed by the caller or holding over the last one
    // applied to its parameter (and then recorded as the last).
    bool takesOver(const Scheduled& event) noexcept;
    void applyParameterChange(ParameterIndex index, ParameterValue value, bool normalized, MillisecondTime time);
    void applyPreset(const Scheduled& event);
    void dispatch(const Scheduled& event);
    void publish(const MessageEvent& event);
    void publish(const ParameterEvent& event);
    template <typename Event>
    void publishToListeners(const Event& event);
    void removeListener(EngineListener* listener) noexcept;
    void releaseEvent(const Scheduled& event) noexcept;
    // The time of the block's first sample, kept with the clock so that the patchers, which ask
    // for it once per block each, read it rather than compute it.
    void updateCurrentTime() noexcept;

    PatcherInterface* top = nullptr;
    PatcherEventTarget* topTarget = nullptr;

    number sampleRate = 44100.0;
    MillisecondTime timeBase = 0.0;
    SampleIndex samplesSinceBase = 0;
    MillisecondTime currentTime = 0.0;

    std::vector<Scheduled> heap;
    std::uint64_t nextOrder = 0;
    std::vector<AppliedChange> applied;

    std::vector<list> listPool;
    std::vector<std::int64_t> freeListSlots;

    // States a block applied (or no one will), waiting to be freed on a host thread. A block
    // applies at most one, the threads that hand states over free them before and after each
    // hand-over, and the JUCE adapter's reporting thread every few milliseconds: this holds far
    // more than ever wait. Should it be full, a state is kept alive rather than freed where it
    // may not be, and counted.
    BoundedQueue<PatcherState*, 4096> appliedPresets;
    bool applyingPreset = false;

    std::array<std::atomic<EngineListener*>, maxListeners> listeners{};
    std::atomic<int> publishing{0};

    std::atomic<std::uint64_t> presetTouchedCount{0};
    std::atomic<std::uint64_t> droppedEvents{0};
};

}  // namespace RNBO
