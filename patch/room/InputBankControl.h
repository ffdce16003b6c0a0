#pragma once

// The input bank control "FDN/p_obj-43": a message-only child of the network that turns the
// values of two number boxes into the levels of the network's input filters.
//   number_obj-8 (v): A = 20 log10((1 + v/100)^2) for v in [-100, 0] (-999 at -100), else 0.09 v
//   number_obj-10 (w): tilt a = 0.12 w, B = -0.057 |w|
// The settings pack (overall, low, mid, high) = (A + B, -a, 0, a) in dB goes to its child
// "p_obj-29", a ShelvingEqDesigner with both corners at 1000 Hz, whose five coefficients go on to
// the input filters "p_obj-37" of the network (and up through the top patcher's time).
// A number_obj-8 value sends one pack; a number_obj-10 value sends three: high, then low, then
// overall changed. Each setter keeps the other box's last result.
//
// The CONTOUR mode list "c[2]" sets the boxes (values 2 and 1 of its list); "valin" and "format"
// messages reach them too. Values that are not finite are ignored.

#include "patch/frame/PatcherFrame.h"
#include "patch/frame/NumberBox.h"
#include "patch/room/NetworkRoutes.h"
#include "patch/room/RoomRoutines.h"
#include "patch/room/ShelvingEqDesigner.h"
#include "platform/rnbo/List.h"

#include <array>

namespace RNBO {

class InputBankControl : public PatcherFrame, public ChildListReceiver {
public:
    static constexpr number outOfRangeScale = 0.09;
    static constexpr number tiltScale = 0.12;
    static constexpr number tiltLevelScale = -0.057;

    enum Box { number_obj_8, number_obj_10 };

    explicit InputBankControl(NetworkSettingsReceiver& network);

    // The setters of "FDN/p_obj-43/number_obj-8" and "FDN/p_obj-43/number_obj-10".
    void numberBoxSetValue(Box box, number value);
    // The top patcher's start-up: format 6 and "setup" for number_obj-8, then for number_obj-10.
    void initNumberBoxes();

    // The designer's outlet: the coefficients go to the input filters of the network.
    void sendInputBankSettings(const list& coefficients);
    void receiveChildList(PatcherFrame& sender, ChildOutlet outlet, const list& items) override;

    const NumberBox& getBox(Box box) const noexcept { return boxes[box]; }
    const std::array<number, 4>& getSettingsPack() const noexcept { return settingsPack; }
    ShelvingEqDesigner& getDesigner() noexcept { return *designer; }

protected:
    void assignDefaults() override;
    void createChildPatchers() override;
    void processBlock(ConstSampleArray ins, SampleArray outs, Index frames) override;
    ConstCharPointer resolveOwnTag(MessageTag tag) const override;
    void receiveNumMessage(MessageTag tag, ObjectTag objectId, number value) override;

private:
    void sendPack();

    NetworkSettingsReceiver& network;
    std::array<NumberBox, 2> boxes;
    number levelTerm = 0.0;  // A, from number_obj-8
    number tiltTerm = 0.0;   // B, from number_obj-10
    std::array<number, 4> settingsPack{};
    list packList;
    ShelvingEqDesigner* designer = nullptr;
};

}  // namespace RNBO
