#pragma once

// The loop filter designer "FDN/p_obj-95/p_obj-35": a message-only child of the delay network
// control that designs the eight loop filters of the network, one per loop line. Line n (1 to 8)
// with length len (ms, entry n - 1 of the delay table; a missing entry keeps the last length
// found) gets the level
//   L = (len / decay value) / -16 dB (0 when the decay value is 0),
// and a first-order shelf with gain L at 0 Hz and H = 2 L - 6 dB at the Nyquist frequency, corner
// constant tan(pi 8000 / rate), multiplied by a second factor (1 + m z^-1) / (1 + m z^-1) with
// m from tan(pi 250 / rate). Each design sends eight lists (n, ff0, ff1, ff2, fb1, fb2), line 1
// first, to the loop filters.
//
// The loop never gains: L is at most 0 dB (a negative decay value or a negative length gives
// 0 dB) and at least -200 dB, and both corners are kept below the Nyquist frequency
// (cornerTangent), so every filter is stable with a gain of at most 1 at all frequencies. Values
// that are not finite are ignored.
//
// A new decay value designs at once; a new table only is stored. The start-up and a change of
// sample rate design again with the value and table held.

#include "patch/frame/PatcherFrame.h"
#include "patch/room/NetworkRoutes.h"
#include "platform/rnbo/List.h"

#include <array>

namespace RNBO {

class LoopFilterDesigner : public PatcherFrame {
public:
    static constexpr Index numLines = 8;
    using Coefficients = std::array<number, 5>;  // ff0, ff1, ff2, fb1, fb2

    explicit LoopFilterDesigner(DelayNetworkRoutes& routes);

    void processClockEvent(MillisecondTime time, ClockId id, bool hasValue, ParameterValue value) override;

    // The decay-value inlet: stores the value, then designs all lines.
    void setDecayValue(number value);
    // The table inlet: the loop lines' lengths in ms (only the first eight entries are read).
    void setDelayTable(const list& milliseconds);

    // The coefficients of one line with level L dB, for corner constants k (8000 Hz) and w (250 Hz).
    static Coefficients designLine(number level, number k, number w) noexcept;

    number getDecayValue() const noexcept { return decayValue; }
    const list& getDelayTable() const noexcept { return delayTable; }

protected:
    void assignDefaults() override;
    void setupObjects() override;
    ConstCharPointer resolveOwnTag(MessageTag tag) const override;
    void receiveBangMessage(MessageTag tag, ObjectTag objectId) override;

private:
    void updateCorners(number sampleRate);
    void designAllLines();

    DelayNetworkRoutes& routes;
    number decayValue = 0.0;
    list delayTable;
    number lookedUpLength = 0.0;
    number shelfK = 0.0;
    number msPerSample = 0.0;
    number sampleRateWatch = 0.0;
    list lineMessage;
};

}  // namespace RNBO
