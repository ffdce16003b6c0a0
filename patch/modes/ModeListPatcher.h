#pragma once

// The mode-list patchers: 24 message-only children of the top patcher, eleven following SPHERE
// ("s", "s[1]" to "s[10]") and thirteen following CONTOUR ("c", "c[1]" to "c[12]"). Each keeps
// three stored lists in three message boxes, one per mode ("<name>/message_obj-38" for mode 0,
// "<name>/message_obj-5" for mode 1, "<name>/message_obj-6" for mode 2), and hands the list of the
// selected mode to the stage it is wired to through its outlet.
//
// One class serves all 24 instances; an instance differs only in its data (ModeListData): patch
// name, stored lists and outlet target. The owner (the top patcher) implements the outlet and
// routes a delivered list to the receiver that ModeListData::target names.
//
// Every box update (initMessageLists, a "listin" number or list) is announced to the engine as
// "listout" with the box's path tag; a box update sends nothing into the stages, only a selection
// or a "listin" bang does. Boxes and the outlet's copy are reserved for boxCapacity items, so
// messages and deliveries on the audio thread allocate nothing; longer lists are cut to that
// length (the engine delivers no longer ones).

#include "patch/frame/PatcherFrame.h"
#include "platform/rnbo/List.h"

#include <array>
#include <string>

namespace RNBO {

// The receiver and inlet a mode list feeds; the top patcher switches on it.
enum class ModeListTarget {
    limiter,             // Limiter::setLimiterSettings ("lim")
    midSideFilterStage,  // MidSideFilterStage::setStageMode, then setStageFilters
    dualFilterStage,     // DualFilterStage::setChannelMode, then setBandSettings
    reportingFilterStage,  // ReportingMidSideFilterStage "p_obj-57": setStageMode, then setStageFilters
    earlyDelayRange,     // EarlyReflections::setRangeList(delayRange, ...)
    earlyCutoffRange,    // EarlyReflections::setRangeList(cutoffRange, ...)
    earlyGainRange,      // EarlyReflections::setRangeList(gainRange, ...)
    delayNetworkBoxes,   // FeedbackDelayNetwork::feedContourList
    earlyMatrix,         // EarlyReflections::feedMatrixLevels (the top patcher's early matrix inlet)
    trim,                // the top patcher's two trim gains: 10^(first item (0 if none) x 0.05)
    feedbackDelay,       // FeedbackDelayStage::applyDelaySettings
};

// The mode a mode list follows.
enum class ModeParameter { sphere, contour };

// A stored list: items in static storage.
struct StoredModeList {
    const number* items;
    Index length;
};

// The data that makes one instance.
struct ModeListData {
    const char* patchName;    // "s[1]", "c", ...
    ModeParameter parameter;
    ModeListTarget target;
    const char* receiverName;  // patch name of the receiving child of the top patcher; "" for the top patcher itself
    std::array<StoredModeList, 3> lists;  // modes 0, 1, 2
};

// The 24 instances: the SPHERE ones, then the CONTOUR ones, each group in the top patcher's member
// order (the order in which it initialises them and delivers a mode to them).
const ModeListData* modeListInstances() noexcept;
Index numModeListInstances() noexcept;
// The instance with this patch name, or null.
const ModeListData* findModeListInstance(const char* patchName) noexcept;

class ModeListPatcher;

// Where a mode list goes. Set by the owner at creation. The patcher has brought its parent's time
// up to date before each delivery; the outlet runs the receiver's updateTime chain and setters.
class ModeListOutlet {
public:
    virtual void deliverModeList(const ModeListPatcher& from, const list& values) = 0;

protected:
    ~ModeListOutlet() = default;
};

class ModeListPatcher : public PatcherFrame {
public:
    static constexpr MessageTag listinTag = tagHash("listin");
    static constexpr MessageTag listoutTag = tagHash("listout");
    static constexpr Index boxCapacity = 64;
    static constexpr std::array<const char*, 3> boxSuffixes{"/message_obj-38", "/message_obj-5", "/message_obj-6"};

    // data must outlive the patcher (the table above does); outlet may be null (nothing is sent).
    ModeListPatcher(const ModeListData& data, ModeListOutlet* outlet);

    // Sends the box whose select value (0, 1, 2) equals mode exactly; anything else sends nothing.
    // The parent runs updateTime with its own current time first.
    void selectMode(number mode);
    // The same with the list's first item; an empty list counts as 0.
    void selectModeList(const list& modes);
    // Fills the three boxes with the stored lists, in mode order, announcing each.
    void initMessageLists();

    const ModeListData& getData() const noexcept { return data; }
    ModeListTarget getTarget() const noexcept { return data.target; }
    const char* getReceiverName() const noexcept { return data.receiverName; }
    const list& getModeList(Index mode) const noexcept { return modeLists[mode]; }
    const char* getBoxPath(Index mode) const noexcept { return boxPaths[mode].c_str(); }
    ObjectTag getBoxTag(Index mode) const noexcept { return boxTags[mode]; }

protected:
    void assignDefaults() override;
    ConstCharPointer resolveOwnTag(MessageTag tag) const override;
    void receiveNumMessage(MessageTag tag, ObjectTag objectId, number payload) override;
    void receiveListMessage(MessageTag tag, ObjectTag objectId, const list& payload) override;
    void receiveBangMessage(MessageTag tag, ObjectTag objectId) override;

private:
    void outputList(const list& values);
    void setBox(Index mode, const number* values, Index count);

    const ModeListData& data;
    ModeListOutlet* outlet;
    std::array<number, 3> selectValues{0.0, 1.0, 2.0};
    std::array<list, 3> modeLists;
    std::array<std::string, 3> boxPaths;
    std::array<ObjectTag, 3> boxTags{};
    list outputCopy;
};

}  // namespace RNBO
