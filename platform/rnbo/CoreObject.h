#pragma once

// The core object owns the engine and the top patcher and is what hosts, the JUCE adapter, the
// editor and tests talk to.
//
// Threads. process() runs on the audio thread and never allocates, locks or waits: when the
// patch is busy elsewhere (a restore being applied while audio is stopped) or not prepared, the
// block is silent. Parameter changes, messages and presets from any other thread go through a
// lock-free queue and take effect at the start of the next block. setPreset and getPreset see
// that queue applied before they return, so a restore is never dropped and a save always sees
// the values set before it: between blocks they apply it themselves, under a lock the audio
// thread only tries; while a block runs or is due they leave it to the next block and wait for
// it, about one block period at most. getPreset and getParameterValue read the patch concurrently with processing, so
// patchers keep whatever those read in atomics.

#include "platform/rnbo/BoundedQueue.h"
#include "platform/rnbo/Engine.h"
#include "platform/rnbo/Events.h"
#include "platform/rnbo/PatcherInterface.h"

#include <concurrentqueue.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <variant>

namespace RNBO {

namespace detail {
struct ParameterChange {
    ParameterIndex index = 0;
    ParameterValue value = 0.0;
    bool normalized = false;
};

// What other threads hand to the processing side.
struct Inbound {
    std::variant<ParameterChange, MessageEvent, UniquePresetPtr> payload;
    bool timed = false;
    MillisecondTime time = 0.0;
};
}  // namespace detail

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

    CoreObject();
    explicit CoreObject(UniquePatcherInterfacePtr patcher);
    ~CoreObject();
    CoreObject(const CoreObject&) = delete;
    CoreObject& operator=(const CoreObject&) = delete;

    // Installs the top patcher, links it to the engine and initialises it. Listeners created
    // before this hear everything the patch sends from its initialisation on.
    void setPatcher(UniquePatcherInterfacePtr patcher);
    Engine& getEngine() noexcept { return engine; }

    // Not while a block is being processed (hosts see to that). A rate that is not a positive
    // finite number is refused; a block size of 0 counts as 1.
    bool prepareToProcess(number sampleRate, Index maxBlockSize, bool force = false);
    bool isPrepared() const noexcept { return prepared.load(std::memory_order_acquire); }
    number getSampleRate() const noexcept { return engine.getSampleRate(); }
    Index getPreparedBlockSize() const noexcept { return preparedBlockSize; }

    // Runs one host block: applies the queued events and the MIDI input at their sample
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

    // Parameters; safe from any thread.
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
    // Returns a ticket for the change (see isApplied).
    std::uint64_t setParameterValue(ParameterIndex index, ParameterValue value);
    std::uint64_t setParameterValue(ParameterIndex index, ParameterValue value, MillisecondTime time);
    std::uint64_t setParameterValueNormalized(ParameterIndex index, ParameterValue normalized);
    std::uint64_t setParameterValueNormalized(ParameterIndex index, ParameterValue normalized, MillisecondTime time);
    // Whether the change with this ticket, and every one queued before it, has reached the patch.
    bool isApplied(std::uint64_t ticket) const noexcept { return appliedCount.load(std::memory_order_acquire) >= ticket; }

    // Messages into the patch, delivered to the top patcher's message handlers.
    void sendNumMessage(MessageTag tag, ObjectTag objectId, number payload);
    void sendListMessage(MessageTag tag, ObjectTag objectId, const number* items, std::size_t count);
    void sendBangMessage(MessageTag tag, ObjectTag objectId);

    // The patch state: a full snapshot, after every change queued before the call.
    UniquePresetPtr getPreset();
    // Applies a state; returns once it has been applied.
    void setPreset(UniquePresetPtr state);

    ParameterEventInterfaceUniquePtr createParameterInterface(ParameterEventInterface::Type type, EventHandler* handler)
    {
        return engine.createParameterInterface(type, handler);
    }

    std::uint64_t getPresetTouchedCount() const noexcept { return engine.getPresetTouchedCount(); }

private:
    std::uint64_t enqueue(detail::Inbound item);
    // Moves the queued events into the engine's schedule; returns how many there were. They count
    // as applied once the events due now have run.
    std::uint64_t drainInbound();
    // Waits until every inbound event up to `ticket` has been applied; applies them itself
    // between blocks. Returns within a block period when audio runs, at once when it does not.
    void flushInbound(std::uint64_t ticket);
    // Whether the next block is expected any moment (so a change is better left to it).
    bool blockDueSoon() const noexcept;
    void processChunk(ConstSampleArray inputs, Index numInputs, SampleArray outputs, Index numOutputs, Index offset, Index frames);

    Engine engine;
    UniquePatcherInterfacePtr top;

    moodycamel::ConcurrentQueue<detail::Inbound> inbound;
    // Parameter changes, timed or not. A host's automation arrives on the audio thread, between
    // blocks; the general queue gives every thread a producer of its own on first use, which
    // allocates, so they take this queue, which never does (and the general one when it is full).
    struct TimedParameterChange {
        detail::ParameterChange change;
        bool timed = false;
        MillisecondTime time = 0.0;
    };
    BoundedQueue<TimedParameterChange, 1024> parameterChanges;
    std::atomic<std::uint64_t> enqueuedCount{0};
    std::atomic<std::uint64_t> appliedCount{0};

    std::mutex processMutex;
    std::atomic<bool> prepared{false};
    Index preparedBlockSize = 0;
    std::atomic<std::int64_t> lastProcessNanos{0};
    std::atomic<std::int64_t> blockNanos{0};
};

}  // namespace RNBO
