#pragma once

// The eight-line delay bank of the room model. Each line is a DelayLine of half a second
// ("delaytilde_NN_del_bufferobj", data reference indices 0 to 7) whose tap cross-fades from the old
// delay to the new one over `rampLength` samples whenever its delay time changes:
//   one sample at the old tap, then rampLength - 1 samples whose old-tap weight falls linearly
//   from (L - 1) / L to 1 / L, then the new tap alone.
// A new delay time takes effect at the start of the next block; a change during a fade is taken
// up when the fade has ended.
//
// One class serves the three banks; DelayBankSettings holds what differs:
//   early bank "early/delay"  2 in (lines 1, 3, 5, 7 read input 1, lines 2, 4, 6, 8 input 2),
//                             buffers 01-08, 50 ms fades, owns the delay generator (EarlyDelayBank)
//   first network bank        8 in, buffers 09-16, 250 ms fades, output n = lineGain n x tap n;
//                             the gains (1, 0.875, ..., 0.125) are set by its start-up object
//   loop bank                 8 in, buffers 17-24, 250 ms fades
//
// Reads and writes never leave the memory the lines' views show, also after a data-view update
// over memory that was changed from outside. Delay times that are not finite are ignored.
//
// A line that has settled on its delay runs its block without per-sample checks, in stretches
// shorter than the delay (the whole block when the delay reaches back beyond it): a stretch's
// reads come first and its writes after them, each as one pass (the same samples: nothing written
// in a stretch is read in it); meanwhile it asks the caches for the memory of the writes after the
// stretch.

#include "patch/frame/PatcherFrame.h"
#include "patch/room/CountingSettingsGenerator.h"
#include "patch/room/RoomRoutines.h"
#include "patch/stereo/DelayLine.h"

#include <array>
#include <cstdint>
#include <utility>

namespace RNBO {

struct DelayBankSettings {
    Index numInputs;               // line n reads input ((n - 1) mod numInputs) + 1
    number crossfadeMs;            // fade length in ms
    int firstBufferNumber;         // line 1 uses "delaytilde_<number>_del_bufferobj", line 2 the next...
    const char* gainLoadbangName;  // the start-up object that sets the line gains; null: no gains
};

inline constexpr DelayBankSettings earlyDelayBankSettings{2, 50.0, 1, nullptr};
inline constexpr DelayBankSettings firstNetworkBankSettings{8, 250.0, 9, "FDN/p_obj-59/loadbang_obj-14"};
inline constexpr DelayBankSettings loopBankSettings{8, 250.0, 17, nullptr};

class DelayBank8 : public PatcherFrame {
public:
    static constexpr Index numLines = 8;

    explicit DelayBank8(const DelayBankSettings& settings);

    Index getNumInputChannels() const override { return settings.numInputs; }
    Index getNumOutputChannels() const override { return numLines; }
    Index getNumDataRefs() const override { return numLines; }
    DataRef* getDataRef(Index index) override;

    void processClockEvent(MillisecondTime time, ClockId id, bool hasValue, ParameterValue value) override;

    // The delay-time inlet: item k (samples) becomes the delay time of line k; a shorter list
    // leaves the other lines, items beyond the eighth and items that are not finite are ignored.
    void setDelayTimes8(const list& times);

    // Start-up: memory requests at the current sample rate, then (after every patcher has made
    // its requests) the allocation pass, which announces each buffer with sendDataRefUpdated.
    void allocateDelayBuffers8();
    void rebindDelayBuffers8();

    // The first network bank's start-up: line gains (8 - (n - 1)) x 0.125.
    void runStartupGainSetting();

    number getDelayTime(Index line) const noexcept { return lines[line].delayTime; }
    number getLineGain(Index line) const noexcept { return lines[line].lineGain; }
    std::int32_t getRampLength(Index line) const noexcept { return lines[line].rampLength; }
    const DelayLine& getLine(Index line) const noexcept { return lines[line].delay; }

protected:
    void assignDefaults() override;
    void setupObjects() override;
    void processBlock(ConstSampleArray ins, SampleArray outs, Index frames) override;
    ConstCharPointer resolveOwnTag(MessageTag tag) const override;
    void receiveBangMessage(MessageTag tag, ObjectTag objectId) override;
    void dataViewUpdated(DataRefIndex index, MillisecondTime time) override;

    // The lines over n samples (at most the prepared block size).
    void processLines(ConstSampleArray ins, SampleArray outs, Index n) noexcept;

private:
    struct Line {
        Line(const char* objectName, DataRefIndex index) noexcept;

        DelayLine delay;
        number delayTime = 0.0;
        number lastDelay = -1.0;
        number crossfadeDelay = 0.0;
        number rampRemaining = 0.0;
        std::int32_t rampLength = 0;
        number lineGain = 0.0;
    };

    template <std::size_t... I>
    static std::array<Line, numLines> makeLines(int firstBufferNumber, std::index_sequence<I...>) noexcept;

    // One line over n samples; with withGain, each output sample is also scaled by the line gain.
    void processLine(Line& line, const SampleValue* in, SampleValue* out, Index n, bool withGain) noexcept;

    const DelayBankSettings settings;
    const ObjectTag gainLoadbangTag;
    std::array<Line, numLines> lines;
    list gainList;
};

// The early bank: owns the delay generator "p_obj-27", whose sample list sets the delay times
// and whose millisecond list leaves through delayListOutlet.
class EarlyDelayBank : public DelayBank8, public ChildListReceiver {
public:
    EarlyDelayBank();

    CountingSettingsGenerator& getGenerator() noexcept { return *generator; }

    // The list of delay times in ms: travels up through "early" and is dropped.
    void delayListOutlet(const list& milliseconds);

    void receiveChildList(PatcherFrame& sender, ChildOutlet outlet, const list& items) override;

protected:
    void createChildPatchers() override;
    void processBlock(ConstSampleArray ins, SampleArray outs, Index frames) override;

private:
    CountingSettingsGenerator* generator = nullptr;
};

}  // namespace RNBO
