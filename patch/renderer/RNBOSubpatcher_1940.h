#pragma once

// The generated part of the renderer child "DUMMY": six audio inputs and outputs and two number
// boxes that hold the current modes, "DUMMY/number_obj-27" (SPHERE) and "DUMMY/number_obj-13"
// (CONTOUR). The boxes drive nothing inside this class; the renderer child reads them per block.

#include "patch/frame/NumberBox.h"
#include "patch/frame/PatcherFrame.h"

namespace RNBO {

class RNBOSubpatcher_1940 : public PatcherFrame {
public:
    RNBOSubpatcher_1940() = default;

    Index getNumInputChannels() const override { return 6; }
    Index getNumOutputChannels() const override { return 6; }

    // The box setters (the top patcher calls updateTime first): the box stores the value under its
    // format and reports the stored value with "valout" at the child's current time. A value that
    // is not finite is ignored.
    void sphereBoxSetValue(number value) { sphereBox.setValue(value, *this); }
    void contourBoxSetValue(number value) { contourBox.setValue(value, *this); }

    // The start-up of the boxes: each (CONTOUR's first) takes format 0 and announces itself with
    // "setup" 1.0 at the child's current time.
    void startBoxes();

    const NumberBox& getSphereBox() const noexcept { return sphereBox; }
    const NumberBox& getContourBox() const noexcept { return contourBox; }

protected:
    void assignDefaults() override;
    ConstCharPointer resolveOwnTag(MessageTag tag) const override;
    // "valin" sets the box whose path tag is the object id; "format" sets its format.
    void receiveNumMessage(MessageTag tag, ObjectTag objectId, number payload) override;

    NumberBox contourBox{"DUMMY/number_obj-13"};
    NumberBox sphereBox{"DUMMY/number_obj-27"};
};

}  // namespace RNBO
