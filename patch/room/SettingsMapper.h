#pragma once

// The settings mapper "FDN/p_obj-95/p_obj-27": a message-only child of the delay network control
// that maps its input pair (a, b) - the values of the number boxes number_obj-29 and
// number_obj-31, initially (50, 50) - into the settings of the network's delay and filter banks:
//   B = mapRange(b; 0, 100, 0.5, 2, 1.584961), A = mapRange(a; 0, 100, 0.125, 5, 1.378512)
//   level value x = A B, limited to [0.0625, 5.5]
//   x > 2.5: the level list (overall, 0, mid, high), overall 0 -> -6, mid -3 -> -6, high -6 -> -9
//            over x from 2.5 to 5.5, goes to the output filters' designer
//   addend = the first value of message_obj-146 (0 when empty) for x <= 2.5,
//            else mapRange(x; 2.5, 5.5, 0, 30, 1)
//   bounds (ms), over x from 0.0625 to 5.5, each plus the addend:
//            loop high 50 -> 300 (exponent 0.49), loop low 1 -> 150 (1.02),
//            first high 5 -> 175 (1), first low 1 -> 50 (0.89)
//   the range list (x, addend, first low, first high, loop low, loop high) goes to the delay
//   length generator, then the decay value A to the loop filter designer.
// A box value computes at once. A start-up, a change of sample rate or a "bangin" bang to
// button_obj-17 (each announced with "bangout") computes again 100 ms later; triggers are not
// cancelled, so two triggers within 100 ms compute twice.
//
// Values that are not finite (box values, message contents) are ignored.

#include "patch/frame/PatcherFrame.h"
#include "patch/frame/NumberBox.h"
#include "patch/room/NetworkRoutes.h"
#include "platform/rnbo/List.h"

#include <array>

namespace RNBO {

class SettingsMapper : public PatcherFrame {
public:
    // The clock of the 100 ms delay between a trigger and the computation.
    static constexpr ClockId delayClockId = clockId(0xAF1D2667u);
    static constexpr number delayTimeMs = 100.0;

    enum Box { number_obj_29, number_obj_31 };

    explicit SettingsMapper(DelayNetworkRoutes& routes);

    void processClockEvent(MillisecondTime time, ClockId id, bool hasValue, ParameterValue value) override;

    // The setters of "FDN/p_obj-95/p_obj-27/number_obj-29" (a) and ".../number_obj-31" (b).
    void numberBoxSetValue(Box box, number value);
    // The top patcher's start-up: format 6 and "setup" for both boxes, then message_obj-146 = [0],
    // announced with "listout".
    void initChildMessages();

    // The computation with the current input pair.
    void outputInputPair();

    const NumberBox& getBox(Box box) const noexcept { return boxes[box]; }
    number getLevelValue() const noexcept { return levelValue; }
    number getRangeAddend() const noexcept { return rangeAddend; }
    const list& getMessageContent() const noexcept { return messageContent; }

protected:
    void assignDefaults() override;
    void setupObjects() override;
    ConstCharPointer resolveOwnTag(MessageTag tag) const override;
    void receiveNumMessage(MessageTag tag, ObjectTag objectId, number value) override;
    void receiveListMessage(MessageTag tag, ObjectTag objectId, const list& items) override;
    void receiveBangMessage(MessageTag tag, ObjectTag objectId) override;

private:
    void trigger();
    void setMessageContent(const number* items, Index count);

    DelayNetworkRoutes& routes;
    std::array<NumberBox, 2> boxes;
    number a = 50.0;
    number b = 50.0;
    number levelValue = 0.0;
    number rangeAddend = 0.0;
    number sampleRateWatch = 0.0;
    list messageContent;
    list levelList;
    list rangeList;
};

}  // namespace RNBO
