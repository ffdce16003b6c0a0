#pragma once

// The core object owns the engine and the top patcher and is what hosts, the JUCE adapter, the
// editor and tests talk to. Everything that crosses between threads goes through it.
//
// Who may call what
//
//   audio thread        process()
//   any thread          setParameterValue*, send*Message, setPreset, getPreset, getParameter*,
//                       the conversions, createParameterInterface
//   host thread, with   setPatcher, prepareToProcess, release (hosts never process meanwhile;
//   no block running    should one try, its block is silent, as any block of an unprepared core)
//
// How a change travels
//
//   caller's thread                                              audio thread, process()
//   ---------------                                              -----------------------
//   setParameterValue / setPreset / send*Message
//     1. push to `inbound`; its place in the queue is its    ->  2. at the block's start, take every
//        ticket                                                     item pushed so far, in ticket
//     3. parameters it sets: latest[i] = {ticket, value}            order, into the engine's schedule;
//   getParameterValue / getPreset                                    the patch gets them before the
//     the patch's values, with latest[i].value in place of          block's first sample
//     the patch's value where latest[i].ticket > applied      <-  4. at the block's end, applied = the
//                                                                    last ticket taken
//   the patch's reports (its parameter values, messages)     <-  listeners' queues, filled by the
//     drained by each listener on its own thread                  patch while it runs
//
// So a value set, or a state restored, is what every thread reads from the moment the call returns,
// whether or not audio runs, and nothing waits for a block. The audio thread is the only one that
// runs the patch while the core is prepared, and it never waits, locks or allocates; its blocks are
// never refused. While the core is not prepared (before prepareToProcess, after release), the
// calling thread applies queued changes to the patch itself. Which of the two may touch the patch is
// one atomic word (`access`): a block claims it for its duration, a host thread claims it only
// while the core is not prepared.
//
// A full queue (a host pushing thousands of changes with no block to take them) drops parameter
// changes and messages and counts them (getDroppedChangeCount); a state waits for room for at most
// half a second on its caller's thread and is counted as dropped after that (a program's state,
// queued without a copy, never waits: any thread may queue it).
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
#include <thread>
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
    static constexpr std::size_t inboundCapacity = 1024;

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
    // Changes queued before are applied here.
    bool prepareToProcess(number sampleRate, Index maxBlockSize, bool force = false);
    // Until the next prepareToProcess, blocks are silent and changes are applied by their callers.
    void release();
    bool isPrepared() const noexcept { return (access.load(std::memory_order_acquire) & preparedBit) != 0; }
    number getSampleRate() const noexcept { return engine.getSampleRate(); }
    Index getPreparedBlockSize() const noexcept { return preparedBlockSize; }

    // Runs one host block: applies the queued changes and the MIDI input at their sample
    // positions, then the patch. This is the one place where blocks are cut to the prepared
    // size: longer ones run in chunks of at most that size, with the events between them. Output
    // channels the patch does not have are zeroed; missing inputs read zeros. With a conversion,
    // `inputs` and `outputs` are its 64-bit buffers, used from their start for every chunk.
    void process(ConstSampleArray inputs, Index numInputs, SampleArray outputs, Index numOutputs, Index frames,
                 const MidiEventList* midiInput = nullptr, MidiEventList* midiOutput = nullptr,
                 SampleConversion* conversion = nullptr);

    MillisecondTime getCurrentTime() { return engine.getCurrentTime(); }

    Index getNumInputChannels() const { return top ? top->getNumInputChannels() : 0; }
    Index getNumOutputChannels() const { return top ? top->getNumOutputChannels() : 0; }
    Index getNumMidiInputPorts() const { return top ? top->getNumMidiInputPorts() : 0; }
    Index getNumMidiOutputPorts() const { return top ? top->getNumMidiOutputPorts() : 0; }

    // Parameters. A value read is the last one set, restored or reported by the patch, in the
    // order the patch takes them (see above).
    ParameterIndex getNumParameters() const { return top ? top->getNumParameters() : 0; }
    ConstCharPointer getParameterName(ParameterIndex index) const;
    ConstCharPointer getParameterId(ParameterIndex index) const;
    void getParameterInfo(ParameterIndex index, ParameterInfo* info) const;
    ParameterValue getParameterValue(ParameterIndex index) const;
    ParameterValue getParameterNormalized(ParameterIndex index) const;
    ParameterValue convertToNormalizedParameterValue(ParameterIndex index, ParameterValue value) const;
    ParameterValue convertFromNormalizedParameterValue(ParameterIndex index, ParameterValue normalized) const;
    ParameterValue constrainParameterValue(ParameterIndex index, ParameterValue value) const;

    // Queued; applied at the start of the next block (or at the given time when one is given).
    // Returns the change's ticket (see isApplied), or 0 when the queue was full and it was dropped.
    std::uint64_t setParameterValue(ParameterIndex index, ParameterValue value);
    std::uint64_t setParameterValue(ParameterIndex index, ParameterValue value, MillisecondTime time);
    std::uint64_t setParameterValueNormalized(ParameterIndex index, ParameterValue normalized);
    std::uint64_t setParameterValueNormalized(ParameterIndex index, ParameterValue normalized, MillisecondTime time);
    // Whether the change with this ticket, and every one queued before it, has reached the patch.
    bool isApplied(std::uint64_t ticket) const noexcept { return applied.load(std::memory_order_acquire) >= ticket; }
    // Whether any change queued so far has yet to reach the patch.
    bool hasChangesOnTheirWay() const noexcept { return !isApplied(inbound.claimedCount()); }

    // Messages into the patch, delivered to the top patcher's message handlers.
    void sendNumMessage(MessageTag tag, ObjectTag objectId, number payload);
    void sendListMessage(MessageTag tag, ObjectTag objectId, const number* items, std::size_t count);
    void sendBangMessage(MessageTag tag, ObjectTag objectId);

    // The patch state: a full snapshot, with every change queued before the call.
    UniquePresetPtr getPreset();
    // Queues a state, applied whole at the start of a block. False when it was dropped (the queue
    // stayed full).
    bool setPreset(UniquePresetPtr state);
    // The same for a state the core only reads, which must outlive the core (a program's): no copy,
    // no allocation, so any thread may call it.
    bool setPreset(PatcherState& persistentState);

    // The value this state gives each parameter, constrained as the patch constrains it; none for
    // those it leaves as they are.
    std::vector<std::optional<ParameterValue>> parameterValuesSetBy(const PatcherState& state) const;

    ParameterEventInterfaceUniquePtr createParameterInterface(ParameterEventInterface::Type type, EventHandler* handler)
    {
        return engine.createParameterInterface(type, handler);
    }

    std::uint64_t getPresetTouchedCount() const noexcept { return engine.getPresetTouchedCount(); }
    std::uint64_t getDroppedChangeCount() const noexcept { return droppedChanges.load(std::memory_order_relaxed); }
    // Whether the calling thread is the one that ran the last block.
    bool isProcessingThread() const noexcept { return processingThread.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

private:
    struct Inbound {
        enum class Kind : std::uint8_t { Parameter, NormalizedParameter, Message, State };
        Kind kind = Kind::Parameter;
        bool timed = false;
        bool ownsPreset = false;
        ParameterIndex index = 0;
        ParameterValue value = 0.0;
        MillisecondTime time = 0.0;
        PatcherState* preset = nullptr;
        MessageEvent message;
    };

    // The last value queued for a parameter, and the ticket that carries it.
    struct LatestChange {
        std::atomic<std::uint64_t> ticket{0};
        std::atomic<ParameterValue> value{0.0};
    };

    // Bits of `access`.
    static constexpr std::uint32_t preparedBit = 1;
    static constexpr std::uint32_t blockRunningBit = 2;
    static constexpr std::uint32_t hostApplyingBit = 4;

    std::uint64_t enqueue(const Inbound& item);
    // A parameter change, timed when `time` is given; returns its ticket.
    std::uint64_t enqueueParameter(Inbound::Kind kind, ParameterIndex index, ParameterValue value, const MillisecondTime* time);
    void enqueueMessage(const MessageEvent& message);
    bool enqueuePreset(PatcherState* state, bool owned);
    template <typename Visit>
    void forEachValueIn(const PatcherState& state, Visit&& visit) const;
    void remember(ParameterIndex index, std::uint64_t ticket, ParameterValue value) noexcept;
    // Moves the queued items into the engine's schedule; returns the last ticket taken (0: none).
    std::uint64_t drainInbound();
    // While not prepared: applies the queue on this thread, unless a block or another thread has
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
    std::unique_ptr<LatestChange[]> latest;
    ParameterIndex latestCount = 0;

    BoundedQueue<Inbound, inboundCapacity> inbound;
    std::atomic<std::uint64_t> applied{0};
    std::atomic<std::uint64_t> droppedChanges{0};

    std::atomic<std::uint32_t> access{0};
    std::atomic<std::thread::id> processingThread{};
    Index preparedBlockSize = 0;
};

}  // namespace RNBO
