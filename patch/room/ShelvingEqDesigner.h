#pragma once

// The shelving equaliser coefficient designer: a message-only child that turns a level list
// (overall, low, mid, high, in dB) into the five coefficients (ff0, ff1, ff2, fb1, fb2) of one
// biquad: overall gain x high gain x an upper and a lower first-order low shelf, multiplied out.
// The filter has dbtoa(overall + low) at 0 Hz and dbtoa(overall + high) at the Nyquist frequency.
//
// The list is read from its last position to its first; a missing position leaves what was
// derived from it, so a partial list redesigns only part of the filter. An empty list designs
// the last non-empty one again; a list holding a value that is not finite is ignored. The
// coefficients go to the parent (ChildListReceiver, settings outlet) after every design of a
// non-empty list.
//
// The corners are 1000 Hz scaled per instance (x1, /4 or x4) and kept at or below 0.49 times the
// sample rate (cornerTangent), so the filter stays stable at low sample rates.

#include "patch/frame/PatcherFrame.h"
#include "patch/room/RoomRoutines.h"
#include "platform/rnbo/List.h"

#include <array>

namespace RNBO {

enum class CornerScale { unchanged, quarter, fourfold };

struct ShelvingDesignerSettings {
    const char* loadbangName;
    CornerScale upperCorner;
    CornerScale lowerCorner;
};

inline constexpr ShelvingDesignerSettings earlyMatrixDesignerSettings{
    "early/matrice/p_obj-29/loadbang_obj-3", CornerScale::unchanged, CornerScale::quarter};
inline constexpr ShelvingDesignerSettings inputBankDesignerSettings{
    "FDN/p_obj-43/p_obj-29/loadbang_obj-3", CornerScale::unchanged, CornerScale::unchanged};
inline constexpr ShelvingDesignerSettings delayNetworkDesignerSettings{
    "FDN/p_obj-95/p_obj-29/loadbang_obj-3", CornerScale::fourfold, CornerScale::quarter};

class ShelvingEqDesigner : public PatcherFrame {
public:
    static constexpr number cornerFrequency = 1000.0;
    static constexpr Index levelCount = 4;

    using Coefficients = std::array<number, 5>;  // ff0, ff1, ff2, fb1, fb2

    ShelvingEqDesigner(const ShelvingDesignerSettings& settings, ChildListReceiver& parent);

    void processClockEvent(MillisecondTime time, ClockId id, bool hasValue, ParameterValue value) override;

    // The list inlet: keeps the list (and, when it is not empty, designs from it) and designs.
    void listInletSetter(const list& levels);
    // New corner constants for a sample rate, then the design of the last list.
    void setDesignSampleRate(number sampleRate);

    number getUpperCornerK() const noexcept { return upperCornerK; }
    number getLowerCornerK() const noexcept { return lowerCornerK; }
    Coefficients getCoefficients() const noexcept { return {ff0, ff1, ff2, fb1, fb2}; }

protected:
    void assignDefaults() override;
    void setupObjects() override;
    ConstCharPointer resolveOwnTag(MessageTag tag) const override;
    void receiveBangMessage(MessageTag tag, ObjectTag objectId) override;

private:
    void designFromList(const list& levels);
    number cornerK(CornerScale scale, number t) const noexcept;

    const ShelvingDesignerSettings settings;
    ChildListReceiver& parent;
    const ObjectTag loadbangTag;

    list lastList;
    list workingList;
    list coefficientList;
    number designSampleRate = 0.0;
    number upperCornerK = 0.0;
    number lowerCornerK = 0.0;
    number highLevel = 0.0;
    number highGain = 0.0;
    number midLevel = 0.0;
    number upperPole = 0.0;
    number upperZero = 0.0;
    number upperGain = 0.0;
    number feedforwardBase = 0.0;
    number feedforwardSum = 0.0;
    number feedforwardProduct = 0.0;
    number overallGain = 0.0;
    number ff0 = 0.0;
    number ff1 = 0.0;
    number ff2 = 0.0;
    number fb1 = 0.0;
    number fb2 = 0.0;
};

}  // namespace RNBO
