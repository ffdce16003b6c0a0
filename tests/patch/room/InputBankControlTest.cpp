/*
 * Checks InputBankControl through a fixture that prepares it at 48 kHz beside a recording network,
 * then sets its two number boxes, either directly or by tagged messages. Each test compares the
 * settings pack, the bank lists the network receives and the messages the boxes send against
 * expected values. The pack is copied into a vector and compared within a tolerance.
 */
#include "patch/room/InputBankControl.h"
#include "tests/patch/room/FdnTestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

using namespace RNBO;
using namespace fdn_test;

namespace {

struct ControlFixture {
    ControlFixture() { room_test::standalone(control, engine).prepareToProcess(48000.0, 64, false); }

    // Copies the settings pack into a vector so expectNear can compare it with a list of expected
    // values.
    std::vector<double> pack() const
    {
        const auto& p = control.getSettingsPack();
        return {p.begin(), p.end()};
    }

    Engine engine;
    RecordingRoutes network;
    InputBankControl control{network};
};

}  // namespace

TEST(InputBankControl, TheModeListValuesGiveTheirPacksAndTheInputFiltersTheirDesign)
{
    struct Case {
        double v, w;
        std::vector<double> pack;
    };
    // Each case gives the number_obj-8 value v, the number_obj-10 value w, and the whole pack
    // expected once both are set.
    const Case cases[] = {
        {-55, -30, {-15.5815, 3.6, 0, -3.6}},
        {-39, -20, {-9.7268, 2.4, 0, -2.4}},
        {-35, -5, {-7.7685, 0.6, 0, -0.6}},
    };
    for (const auto& c : cases) {
        ControlFixture f;
        // As the mode list sends them: number_obj-10 first, then number_obj-8.
        f.control.numberBoxSetValue(InputBankControl::number_obj_10, c.w);
        EXPECT_EQ(f.network.bankLists.size(), 3u) << "high, low and overall level each send the pack";
        f.control.numberBoxSetValue(InputBankControl::number_obj_8, c.v);
        room_test::expectNear(f.pack(), c.pack, 1e-4);

        // Setting number_obj-8 adds exactly one list, the fourth, and it carries the designer's
        // coefficients rather than the pack.
        ASSERT_EQ(f.network.bankLists.size(), 4u);
        const BankList& last = f.network.bankLists.back();
        EXPECT_EQ(last.bank, NetworkBank::inputFilters);
        const auto designed = f.control.getDesigner().getCoefficients();
        EXPECT_EQ(last.items, std::vector<double>(designed.begin(), designed.end()));
    }
}

TEST(InputBankControl, EachBoxKeepsTheOtherBoxsLastResult)
{
    struct Case {
        double v;
        double overall;  // with number_obj-10 at 20: A - 1.14
    };
    // Each case sets number_obj-8 first and then changes number_obj-10 twice. The overall level at
    // index 0 must survive the second number_obj-10 change, so a box's change reuses the other
    // box's stored result instead of resetting it.
    for (const Case c : {Case{0, -1.14}, Case{-100, -1000.14}, Case{5, -0.69}, Case{-101, -10.23}}) {
        ControlFixture f;
        f.control.numberBoxSetValue(InputBankControl::number_obj_8, c.v);
        f.control.numberBoxSetValue(InputBankControl::number_obj_10, 20);
        EXPECT_NEAR(f.pack()[0], c.overall, 1e-9) << c.v;
        f.control.numberBoxSetValue(InputBankControl::number_obj_10, -20);
        room_test::expectNear(f.pack(), {c.overall, 2.4, 0, -2.4}, 1e-9);
    }
}

TEST(InputBankControl, BoxesTruncateOutsideFormatSixAndIgnoreValuesThatAreNotFinite)
{
    ControlFixture f;
    MessageRecorder recorder(f.engine);
    const ObjectTag box8 = tagHash("FDN/p_obj-43/number_obj-8");
    // initNumberBoxes sends one setup message per box: number_obj-8 first, then number_obj-10.
    f.control.initNumberBoxes();
    const auto setup = recorder.drain();
    ASSERT_EQ(setup.size(), 2u);
    EXPECT_EQ(setup[0].tag, tagHash("setup"));
    EXPECT_EQ(setup[0].objectId, box8);
    EXPECT_EQ(setup[1].objectId, tagHash("FDN/p_obj-43/number_obj-10"));

    // With format 3 set, -39.7 comes back out as -39. The fraction is dropped toward zero before
    // valout is sent and before the pack is computed.
    f.control.processNumMessage(tagHash("format"), box8, 0.0, 3);
    f.control.processNumMessage(tagHash("valin"), box8, 0.0, -39.7);
    const auto sent = recorder.drain();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].tag, tagHash("valout"));
    EXPECT_EQ(sent[0].value, -39.0);
    EXPECT_NEAR(f.pack()[0], 20.0 * std::log10(0.61 * 0.61), 1e-12);

    // NaN and negative infinity, whether set directly or sent as valin to either box, add no bank
    // list and send no message.
    const std::size_t sends = f.network.bankLists.size();
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity()}) {
        f.control.numberBoxSetValue(InputBankControl::number_obj_8, bad);
        f.control.processNumMessage(tagHash("valin"), tagHash("FDN/p_obj-43/number_obj-10"), 0.0, bad);
    }
    EXPECT_EQ(f.network.bankLists.size(), sends);
    EXPECT_TRUE(recorder.drain().empty());
    EXPECT_STREQ(f.control.resolveTag(tagHash("FDN/p_obj-43/number_obj-10")), "FDN/p_obj-43/number_obj-10");
}
