#pragma once

// The mid/side filter stage: two second-order sections on the left and right channels or on the
// mid and side signals, as the mode chooses. Children "MS" and "ST" (MidSideMatrix) convert into
// and out of the sum/difference domain (stages in series do the same sample by sample, see
// processSeries). A mode list sends each stage one settings list of nine values to both inlets:
//   [0] mode: [1, 2) left/right, [2, 3) mid/side, anything else silence
//   [1..4] first section: type, frequency (Hz), gain (dB), Q (the slope for shelves)
//   [5..8] second section, the same
// A shorter list changes only the positions it has; a longer one ignores the rest.
//
// ReportingMidSideFilterStage ("p_obj-57") adds two message boxes that show each section's
// settings and announce them with "listout".

#include "patch/frame/PatcherFrame.h"
#include "patch/stereo/BiquadDesign.h"
#include "platform/rnbo/List.h"

namespace RNBO {

class MidSideMatrix;

class MidSideFilterStage : public PatcherFrame {
public:
    // Leading elements that setStageMode takes; that setStageFilters drops; that go to filter1.
    static constexpr Index modeSplit = 1;
    static constexpr Index filterSplit = 1;
    static constexpr Index sectionSplit = 4;

    MidSideFilterStage();

    Index getNumInputChannels() const override { return 2; }
    Index getNumOutputChannels() const override { return 2; }

    // First inlet: the first element (0 for an empty list) becomes all four path selectors.
    void setStageMode(const list& settings);
    // Second inlet: the two sections' settings; they take effect at each section's next update
    // point. Values that are not finite are ignored (a NaN type gives type 0).
    void setStageFilters(const list& settings);

    const FilterSection& getFilter1() const noexcept { return filter1; }
    const FilterSection& getFilter2() const noexcept { return filter2; }

    // Stages in series on one pair: stages[0] from (inL, inR) to (outL, outR), every later stage
    // on the outputs in place.
    struct Series {
        MidSideFilterStage* const* stages;
        Index count;
        const SampleValue* inL;
        const SampleValue* inR;
        SampleValue* outL;
        SampleValue* outR;
    };
    // Runs a series, each stage's frame as process() runs it. In the AVX2 code (wide::usesAvx2())
    // the work runs in groups of three or four stages, one stage in each lane of a register and
    // staggered (stage k + 1 a few samples behind stage k), so several recursive sections are in
    // flight at once; every stage gives exactly the samples it gives alone. The outputs may be the
    // inputs, also with the channels exchanged.
    static constexpr Index seriesGroup = 4;
    static void processSeries(const Series& series, Index n);
    // Two series on separate signals (neither reads what the other writes), as processSeries runs
    // each of them; two series of two stages share one group.
    static void processSeries(const Series& first, const Series& second, Index n);

protected:
    void assignDefaults() override;
    void createChildPatchers() override;
    void setupObjects() override;
    void processBlock(ConstSampleArray ins, SampleArray outs, Index frames) override;

    // Called before a section's settings are applied: section 2 first, then section 1.
    virtual void showSection(int section, const number* values, Index count);

private:
    static void applySection(const number* values, Index count, FilterSection& filter);
    static bool holdFrames(const Series& series, Index n);
    static void runHeld(const Series& series, bool together, Index n);
    // The work of one group: `chains` series (one or two) of `length` stages each, series c from
    // (ins[2c], ins[2c + 1]) to (outs[2c], outs[2c + 1]); stages in lane order.
    static void runGroup(MidSideFilterStage* const* stages, Index chains, Index length, const SampleValue* const (&ins)[4],
                         SampleValue* const (&outs)[4], Index n) noexcept;

    // The work a stage's frame hands over while holdFrames runs the frames.
    struct HeldWork {
        const SampleValue* in[2] = {nullptr, nullptr};
        SampleValue* out[2] = {nullptr, nullptr};
        Index frames = 0;
    };

    // The four path selectors of the patcher, which every mode list sets alike.
    number mode = 1.0;
    FilterSection filter1;
    FilterSection filter2;
    MidSideMatrix* ms = nullptr;
    MidSideMatrix* st = nullptr;
    bool holdingWork = false;
    HeldWork heldWork;
};

class ReportingMidSideFilterStage : public MidSideFilterStage {
public:
    static constexpr MessageTag listoutTag = tagHash("listout");
    static constexpr MessageTag listinTag = tagHash("listin");
    static constexpr ObjectTag firstBoxTag = tagHash("p_obj-57/message_obj-5");
    static constexpr ObjectTag secondBoxTag = tagHash("p_obj-57/message_obj-8");
    // Longest list a message box keeps (the engine delivers no longer lists).
    static constexpr Index displayCapacity = 64;

    ReportingMidSideFilterStage();

    // Start-up contents of the first box, (5, 350, -3.5, 0.5), announced at currentTime.
    void initMessageLists();
    // Sets the second box and announces it (the top patcher's start-up gives (5, 90, 0, 1)).
    void setDisplayList8(const list& values);

    const list& getDisplayList5() const noexcept { return displayList5; }
    const list& getDisplayList8() const noexcept { return displayList8; }

protected:
    void showSection(int section, const number* values, Index count) override;
    ConstCharPointer resolveOwnTag(MessageTag tag) const override;
    void receiveNumMessage(MessageTag tag, ObjectTag objectId, number payload) override;
    void receiveListMessage(MessageTag tag, ObjectTag objectId, const list& payload) override;

private:
    list* boxFor(ObjectTag objectId) noexcept;
    void showList(list& box, ObjectTag boxTag, const number* values, Index count);

    list displayList5;
    list displayList8;
};

}  // namespace RNBO
