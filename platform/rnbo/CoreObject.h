#pragma once

// The core object owns the engine and the top patcher and is what hosts, the JUCE adapter, the
// editor and tests talk to. Everything that crosses between threads goes through it.
//
// Who may call what
//
//   audio thread        process()
//   any thread          setParameterValue*, send*Message, setPreset(PatcherState&) (a state that
//                       outlives the core), getParameterValue/Normalized, the conversions,
//                       hasChangesOnTheirWay, the counters. None of these waits, locks or allocates.
//   any host thread     setPreset(UniquePresetPtr), getPreset, parameterValuesSetBy,
//   (not the audio      releaseAppliedStates, createParameterInterface: they allocate or free.
//   thread)
//   host thread, with   setPatcher, prepareToProcess, release (hosts never process meanwhile;
//   no block running    should one try, its block is silent, as any block of an unprepared core)
//
// How a change travels
//
//   Every change takes a ticket from one counter: tickets put all changes, from all threads, in
//   the order they were made.
//
//   caller's thread                                          audio thread, process()
//   ---------------                                          -----------------------
//   setParameterValue (untimed)                              at the block's start, before its
//     newest[i] = {value, ticket}, in one atomic step, ->    first sample, within bounded work:
//     unless it holds a newer ticket                          0. nextTakeTime = the next block's
//   setPreset                                                    start
//     newest[i] = {its value, its ticket} for each        ->  1. the pending state, if any
//     parameter it sets, as above; then                       2. newest[i] of each parameter whose
//     pending = {state, ticket} unless it holds a newer  ->      ticket is past taken[i], and with
//     one; the state it replaces is handed on to be freed        a state each one the state sets
//   send*Message, timed setParameterValue                     3. the queued messages and timed
//     pushed to `events`, a timed change with its ticket  ->     changes, in order, as many as the
//     and the nextTakeTime it read (bounded: a full queue        engine has room for
//     refuses a message and counts it; a timed change         at the block's end: taken[i] = the
//     then becomes an untimed one, with its ticket, never        ticket taken
//     lost)
//
//   the patch's reports (its parameter values,          <-   listeners' queues, filled by the
//   messages), drained by each listener on its own thread    patch while it runs
//
// Which change is in force
//
//   Each change has a moment, which no waiting moves:
//     - an untimed change or a state: the start of the block that takes it, the first to take
//       changes after it was made (a block leaves them all to the next only should the patch's
//       own events fill the engine, or a state when other threads keep replacing it meanwhile);
//     - a timed change: its time, unless that time is before nextTakeTime when it is made: a time
//       already past stands for the start of the next block, as an untimed change made then.
//   Of two changes to a parameter, the one due later is in force from its moment on, and of two
//   due at one moment the one made last (the newer ticket). Changes due at the start of the next
//   block after their making are all decided by their tickets: their moments follow the order
//   they were made in. So no change is undone by an older one coming due at its moment or
//   earlier, and a change due later holds over one made after it but due earlier, whatever the
//   changes waited behind (messages, a full engine), in whichever order they reach the patch,
//   and whether the core was prepared when they were made or not.
//
//   A timed change is delivered at its moment (at the sample it rounds to: while the core is not
//   prepared, at once when that is the clock's sample), or at the start of the block that takes
//   it when that moment has passed. The engine decides by the moments and tickets as changes are
//   delivered (Engine.h), so one delivered before a change due earlier still holds over it. A
//   state's values reach newest[] before the state is pending, so the block that takes a state
//   finds its values, or newer ones, there and applies them after it.
//   Only a timed change that finds the queue full loses its time: it goes in untimed.
//
// What a read gives
//
//   getParameterValue and getPreset give each parameter the value in force once every untimed
//   change and state made so far has come due: newest[i].value where its ticket is past taken[i]
//   (on its way), else the patch's value. A timed change counts from the moment the patch applies
//   it, in the block that reaches its moment; until then, while it waits in `events` or in the
//   engine's schedule, even with a time already past, reads and saves give the value that holds
//   without it. So once every change made has come due, a read, a save and the patch agree, and
//   an untimed change or a state reads back at once, whether blocks run or not.
//
// So nothing a host does is lost however long no block runs: a parameter keeps its newest value,
// the newest state wins (the older ones it replaces, and the states blocks applied, are freed by
// host threads later), and only messages (and timed changes, which then go in untimed) can meet a
// full queue, which a message's caller is told of.
//
// The audio thread is the only one that runs the patch while the core is prepared; its blocks are
// never refused and never wait. While the core is not prepared (before prepareToProcess, after
// release), the calling thread applies the changes to the patch itself. Which of the two may touch
// the patch is one atomic word (`access`): a block claims it for its duration, a host thread claims
// it only while the core is not prepared.
//
// The JUCE adapter's side of this (host parameters, programs, the thread that shows the host the
// patch's own changes) is described at the top of JuceAudioProcessor.h.

#include "platform/rnbo/BoundedQueue.h"
#include "platform/rnbo/Engine.h"
#include "platform/rnbo/Events.h"
#include "platform/rnbo/PatcherInterface.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace RNBO {

// How the core reaches a host block whose samples are not 64-bit: the caller hands it 64-bit
// buffers of the prepared size, and for every chunk the core runs, the samples of that chunk
// are converted into them before and out of them after.
class SampleConversion {
public:
    virtual ~SampleConversion() = default;
    // Host input samples [offset, offset + frames) into the 64-bit inputs.
    virtual void readInputs(Index offset, Index frames) = 0;
    // The 64-bit outputs into host output samples [offset, offset + frames).
    virtual void writeOutputs(Index offset, Index frames) = 0;
    // Every host output sample of the block silent.
    virtual void silenceOutputs() = 0;
};

class CoreObject {
public:
    static constexpr Index maxChannels = 64;
    // Messages and timed parameter changes waiting for a block.
    static constexpr std::size_t eventCapacity = 1024;

    CoreObject();
    explicit CoreObject(UniquePatcherInterfacePtr patcher);
    ~CoreObject();
    CoreObject(const CoreObject&) = delete;
    CoreObject& operator=(const CoreObject&) = delete;

    // Installs the top patcher, links it to the engine and initialises it. Listeners created
    // before this hear everything the patch sends from its initialisation on.
    void setPatcher(UniquePatcherInterfacePtr patcher);
    Engine& getEngine() noexcept { return engine; }

    // A rate that is not a positive finite number is refused; a block size of 0 counts as 1.
    // Changes made before are applied here.
    bool prepareToProcess(number sampleRate, Index maxBlockSize, bool force = false);
    // Until the next prepareToProcess, blocks are silent and changes are applied by their callers.
    void release();
    bool isPrepared() const noexcept { return (access.load(std::memory_order_acquire) & preparedBit) != 0; }
    number getSampleRate() const noexcept { return engine.getSampleRate(); }
    Index getPreparedBlockSize() const noexcept { return preparedBlockSize; }

    // Runs one host block: applies the changes on their way and the MIDI input at their sample
    // positions, then the patch. This is the one place where blocks are cut to the prepared
    // size: longer ones run in chunks of at most that size, with the events between them. Output
    // channels the patch does not have are zeroed; missing inputs read zeros. With a conversion,
    // `inputs` and `outputs` are its 64-bit buffers, used from their start for every chunk. A
    // block of 0 samples does nothing.
    void process(ConstSampleArray inputs, Index numInputs, SampleArray outputs, Index numOutputs, Index frames,
                 const MidiEventList* midiInput = nullptr, MidiEventList* midiOutput = nullptr,
                 SampleConversion* conversion = nullptr);

    MillisecondTime getCurrentTime() { return engine.getCurrentTime(); }

    Index getNumInputChannels() const { return top ? top->getNumInputChannels() : 0; }
    Index getNumOutputChannels() const { return top ? top->getNumOutputChannels() : 0; }
    Index getNumMidiInputPorts() const { return top ? top->getNumMidiInputPorts() : 0; }
    Index getNumMidiOutputPorts() const { return top ? top->getNumMidiOutputPorts() : 0; }

    // Parameters. A value read is the one in force once the untimed changes and states made so far
    // have come due; a timed change counts once the patch has applied it (see above).
    ParameterIndex getNumParameters() const { return top ? top->getNumParameters() : 0; }
    ConstCharPointer getParameterName(ParameterIndex index) const;
    ConstCharPointer getParameterId(ParameterIndex index) const;
    void getParameterInfo(ParameterIndex index, ParameterInfo* info) const;
    ParameterValue getParameterValue(ParameterIndex index) const;
    ParameterValue getParameterNormalized(ParameterIndex index) const;
    ParameterValue convertToNormalizedParameterValue(ParameterIndex index, ParameterValue value) const;
    ParameterValue convertFromNormalizedParameterValue(ParameterIndex index, ParameterValue normalized) const;
    ParameterValue constrainParameterValue(ParameterIndex index, ParameterValue value) const;

    // Applied at the start of the next block, or at the given time when one is given (a time
    // already past when the change is made counts as the next block's start; a timed change that
    // finds the queue full is applied at the next block's start instead, as an untimed one).
    // Returns the change's ticket; 0 only for a change refused outright: no patch, an unknown
    // parameter, a value or a time that is not finite.
    std::uint64_t setParameterValue(ParameterIndex index, ParameterValue value);
    std::uint64_t setParameterValue(ParameterIndex index, ParameterValue value, MillisecondTime time);
    std::uint64_t setParameterValueNormalized(ParameterIndex index, ParameterValue normalized);
    std::uint64_t setParameterValueNormalized(ParameterIndex index, ParameterValue normalized, MillisecondTime time);
    // Whether the untimed change with this ticket is still the newest untimed change or state of its
    // parameter (no other thread has made a newer one since). False for a timed change's ticket,
    // unless it found the queue full and went in untimed.
    bool isNewestChange(ParameterIndex index, std::uint64_t ticket) const noexcept;
    // Whether a change made so far has yet to reach the patch or, timed, the engine's schedule.
    bool hasChangesOnTheirWay() const noexcept;

    // Messages into the patch, delivered to the top patcher's message handlers in the order they
    // were sent. False, and counted, when the queue is full.
    bool sendNumMessage(MessageTag tag, ObjectTag objectId, number payload);
    bool sendListMessage(MessageTag tag, ObjectTag objectId, const number* items, std::size_t count);
    bool sendBangMessage(MessageTag tag, ObjectTag objectId);

    // The patch state: a full snapshot of the patch, with the parameter values of every untimed
    // change and state made before the call, and the timed changes the patch has applied (see
    // above). A state still on its way adds only its parameter values: the rest of it is in a
    // snapshot once a block has applied it.
    UniquePresetPtr getPreset();
    // A state, applied whole at the start of a block. False only for no state or no patch.
    bool setPreset(UniquePresetPtr state);
    // The same for a state the core only reads, which must outlive the core (a program's): no copy,
    // no allocation, so any thread may call it.
    bool setPreset(PatcherState& persistentState);
    // Frees, on the calling thread, the states blocks have applied (state calls do this too).
    void releaseAppliedStates() { engine.releaseAppliedPresets(); }

    // The value this state gives each parameter, constrained as the patch constrains it; none for
    // those it leaves as they are.
    std::vector<std::optional<ParameterValue>> parameterValuesSetBy(const PatcherState& state) const;

    ParameterEventInterfaceUniquePtr createParameterInterface(ParameterEventInterface::Type type, EventHandler* handler)
    {
        return engine.createParameterInterface(type, handler);
    }

    std::uint64_t getPresetTouchedCount() const noexcept { return engine.getPresetTouchedCount(); }
    // Messages refused because the queue was full.
    std::uint64_t getDroppedMessageCount() const noexcept { return droppedMessages.load(std::memory_order_relaxed); }

private:
    // A message or a timed parameter change, waiting in `events`.
    struct Event {
        enum class Kind : std::uint8_t { Parameter, Message };
        Kind kind = Kind::Message;
        ParameterIndex index = 0;
        ParameterValue value = 0.0;
        MillisecondTime time = 0.0;
        // nextTakeTime when the change was made: a time before it had already passed.
        MillisecondTime dueFrom = 0.0;
        std::uint64_t ticket = 0;
        MessageEvent message;
    };

    // The newest value a caller gave a parameter (as the patch takes it, not yet constrained) and
    // the ticket of that change; ticket 0: none yet.
    struct alignas(16) Change {
        ParameterValue value;
        std::uint64_t ticket;
    };

    // The state waiting for a block (or none) and the ticket of the newest state handed over.
    struct alignas(16) PendingState {
        std::uintptr_t state;  // a PatcherState*, with borrowedBit set when the core does not own it
        std::uint64_t ticket;
    };
    static constexpr std::uintptr_t borrowedBit = 1;

    // Bits of `access`.
    static constexpr std::uint32_t preparedBit = 1;
    static constexpr std::uint32_t blockRunningBit = 2;
    static constexpr std::uint32_t hostApplyingBit = 4;

    std::uint64_t nextTicket() noexcept { return lastTicket.fetch_add(1, std::memory_order_acq_rel) + 1; }
    // newest[index] = change, unless it holds a newer one already.
    void offer(ParameterIndex index, Change change) noexcept;
    std::uint64_t setParameter(ParameterIndex index, ParameterValue plain, const MillisecondTime* time);
    bool enqueueMessage(const MessageEvent& message);
    // Offers the state's values under a new ticket, then makes the state pending unless a newer one
    // is; `state` is `contents`' address, tagged.
    void handOver(std::uintptr_t state, const PatcherState& contents);
    // A state no block will take: an owned one is handed to the engine to be freed by a host thread.
    void dispose(std::uintptr_t state) noexcept;
    // Each parameter value the state holds, as stored in it.
    template <typename Visit>
    void forEachValueIn(const PatcherState& state, Visit&& visit) const;

    // Moves the changes on their way into the engine's schedule, as much as it has room for; the
    // tickets taken are published by publishTaken once the patch has them.
    bool takeChanges();
    void takeEvent(const Event& event, MillisecondTime now);
    void publishTaken() noexcept;
    // While not prepared: applies the changes on this thread, unless a block or another thread has
    // the patch.
    void applyWhileStopped();
    // Claims the patch for this host thread (waiting at most a second for a running block), leaving
    // the core unprepared; false when a block kept it.
    bool claimForHost();
    void releaseForHost(bool prepared) noexcept;
    void applyClaimed();
    void processChunk(ConstSampleArray inputs, Index numInputs, SampleArray outputs, Index numOutputs, Index offset, Index frames);

    Engine engine;
    UniquePatcherInterfacePtr top;
    ParameterIndex parameterCount = 0;
    std::unique_ptr<std::atomic<Change>[]> newest;
    // The ticket of the newest[] change each parameter's patch value includes.
    std::unique_ptr<std::atomic<std::uint64_t>[]> taken;
    // Processing side: tickets taken at this block's start, published at its end.
    std::unique_ptr<std::uint64_t[]> takenNow;

    std::atomic<std::uint64_t> lastTicket{0};
    // The start of the next block that has yet to take the changes on their way: the earliest
    // moment a change made now can come due at. Blocks publish it; while the core is not prepared
    // it is the clock's time, which stands still.
    std::atomic<MillisecondTime> nextTakeTime{0.0};
    std::atomic<PendingState> pending{PendingState{0, 0}};
    BoundedQueue<Event, eventCapacity> events;
    // Processing side: an event taken from the queue that the engine had no room for yet.
    Event heldEvent;
    std::atomic<bool> holdingEvent{false};
    std::atomic<std::uint64_t> droppedMessages{0};

    std::atomic<std::uint32_t> access{0};
    Index preparedBlockSize = 0;
};

}  // namespace RNBO
