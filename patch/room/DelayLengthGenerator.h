#pragma once

// The delay length generator "FDN/p_obj-95/p_obj-36": a message-only child of the delay network
// control that spreads the eight delay lengths of each of the network's two delay banks between a
// low and a high bound,
//   line n (1 to 8): ms = low + (high - low) ((n - 1) / 7)^1.41,  samples = ms x 0.001 x rate,
// and sends each bank one list of eight lengths in samples (not rounded). The loop bank's run
// first stores its eight lengths in ms as the loop filter designer's table.
//
// The bounds come as a range list: value 6 the loop bank's high bound, value 5 its low bound
// (then the loop bank's run), value 4 the first bank's high bound, value 3 its low bound (then the
// first bank's run); values 1 and 2 and values after the sixth are ignored, and so is a bound that
// is not finite. The sample rate used is the one announced by preparation or start-up: until
// then it is 0 (lengths of 0 samples), and a new rate changes nothing before the next range list.

#include "patch/frame/PatcherFrame.h"
#include "patch/room/NetworkRoutes.h"
#include "platform/rnbo/List.h"

#include <array>

namespace RNBO {

class DelayLengthGenerator : public PatcherFrame {
public:
    static constexpr Index numLines = 8;
    static constexpr number curve = 1.41;

    explicit DelayLengthGenerator(DelayNetworkRoutes& routes);

    void processClockEvent(MillisecondTime time, ClockId id, bool hasValue, ParameterValue value) override;

    // The range-list inlet.
    void setRangeList(const list& range);

    struct Bounds {
        number low;
        number high;
    };
    number getSampleRateOperand() const noexcept { return banks[loopBank].sampleRateOperand; }

protected:
    void assignDefaults() override;
    void setupObjects() override;
    ConstCharPointer resolveOwnTag(MessageTag tag) const override;
    void receiveBangMessage(MessageTag tag, ObjectTag objectId) override;

private:
    enum BankIndex { firstBank, loopBank };

    struct Bank {
        Bounds bounds{0.0, 1.0};
        number sampleRateOperand = 0.0;
    };

    void announceSampleRate() noexcept;
    void runBank(BankIndex bank);

    DelayNetworkRoutes& routes;
    std::array<Bank, 2> banks{};
    number sampleRateWatch = 0.0;
    list milliseconds;
    list samples;
};

}  // namespace RNBO
