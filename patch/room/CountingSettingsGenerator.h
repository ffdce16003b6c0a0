#pragma once

// The counting settings generator: a message-only child that counts 1 to 8, maps each count
// through a power curve between a low and a high value,
//   value k = low + (high - low) ((k - 1) / 7)^curve,
// converts the values where its parent needs it and sends them to the parent as one list of
// eight. The values before conversion leave through the display outlet, the converted ones
// through the settings outlet (ChildListReceiver).
//
// It runs on its start-up clock, on a "startupbang" to its load-bang object and on every range
// list. The delay generator converts milliseconds with a sample-rate operand that preparation,
// its sample-rate clock and a "startupbang" to its second load-bang object set; a new operand
// changes nothing until the next run.

#include "patch/frame/PatcherFrame.h"
#include "patch/room/RoomRoutines.h"
#include "platform/rnbo/List.h"

namespace RNBO {

enum class CountingConversion {
    none,                   // the values themselves
    decibelsToGain,         // 10^(0.05 value)
    millisecondsToSamples,  // value x 0.001 x the sample-rate operand
};

struct CountingGeneratorSettings {
    const char* loadbangName;            // "startupbang" to it runs the count
    const char* sampleRateLoadbangName;  // "startupbang" to it announces the sample rate; null: none
    CountingConversion conversion;
    number low;
    number high;
    number curve;
};

inline constexpr CountingGeneratorSettings earlyCutoffGeneratorSettings{
    "early/filters/p_obj-19/loadbang_obj-1", nullptr, CountingConversion::none, 10000.0, 10000.0, 1.0};
inline constexpr CountingGeneratorSettings earlyGainGeneratorSettings{
    "early/gains/p_obj-19/loadbang_obj-1", nullptr, CountingConversion::decibelsToGain, 1.0, 1.0, 1.1};
inline constexpr CountingGeneratorSettings earlyDelayGeneratorSettings{
    "early/delay/p_obj-27/loadbang_obj-1", "early/delay/p_obj-27/loadbang_obj-16",
    CountingConversion::millisecondsToSamples, 25.0, 40.0, 1.41};

class CountingSettingsGenerator : public PatcherFrame {
public:
    static constexpr Index count = 8;

    CountingSettingsGenerator(const CountingGeneratorSettings& settings, ChildListReceiver& parent);

    void processClockEvent(MillisecondTime time, ClockId id, bool hasValue, ParameterValue value) override;

    // The range inlet: the third, second and first element (each when present and finite) become
    // curve, high and low; then the count runs, also for an empty list.
    void setRangeList(const list& range);
    // One run: eight values, one list per outlet.
    void loadbangCountLoop();

    number getLow() const noexcept { return low; }
    number getHigh() const noexcept { return high; }
    number getCurve() const noexcept { return curve; }
    number getSampleRateOperand() const noexcept { return sampleRateOperand; }

protected:
    void assignDefaults() override;
    void setupObjects() override;
    ConstCharPointer resolveOwnTag(MessageTag tag) const override;
    void receiveBangMessage(MessageTag tag, ObjectTag objectId) override;

private:
    void countStep(number x);
    // Appends a value and sends the first eight when they are there.
    void collect(list& accumulator, ChildOutlet outlet, number value);
    void announceSampleRate() noexcept;

    const CountingGeneratorSettings settings;
    ChildListReceiver& parent;
    const ObjectTag loadbangTag;
    const ObjectTag sampleRateLoadbangTag;

    number low = 0.0;
    number high = 0.0;
    number curve = 1.0;
    number sampleRateOperand = 0.0;
    number lastAnnouncedRate = 0.0;

    list displayAccumulator;
    list settingsAccumulator;
    list group;
};

}  // namespace RNBO
