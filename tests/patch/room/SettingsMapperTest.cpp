/*
 * Tests for SettingsMapper, each run against a fixture that binds the mapper to an Engine at 48
 * kHz and records what it sends into RecordingRoutes: range lists, decays, level lists and the
 * times of range lists. The tests set box 31 (b) and then box 29 (a), and read the computation
 * that follows from the routes and from the mapper's getters. Other tests send the message box's
 * addend and check how it shifts the bounds. They also check when the triggers from preparation,
 * the start-up clock and the button compute (100 ms later), and how the number boxes treat their
 * format, their stored values and values that are not finite.
 */
#include "patch/room/SettingsMapper.h"
#include "tests/patch/room/FdnTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

using namespace RNBO;
using namespace fdn_test;

namespace {

struct MapperFixture {
    MapperFixture()
    {
        engine.setSampleRate(48000.0);
        room_test::standalone(mapper, engine);
    }

    // Box 31 gets b before box 29 gets a, because the tests read the range list right after box 29
    // is set, and that list must already use this b.
    void set(double a, double b)
    {
        mapper.numberBoxSetValue(SettingsMapper::number_obj_31, b);
        mapper.numberBoxSetValue(SettingsMapper::number_obj_29, a);
    }

    // Delivers the events of the next `ms` milliseconds in blocks of 48 samples (1 ms).
    void advance(int ms)
    {
        // Events due in each block are run before time moves on, so a computation scheduled 100 ms
        // ahead lands in the block that covers that time.
        for (int i = 0; i < ms; ++i) {
            engine.runEvents(48);
            engine.advanceTime(48);
        }
    }

    Engine engine;
    RecordingRoutes routes;
    SettingsMapper mapper{routes};
};

// Sent as a value, a format and a list to show that values that are not finite are dropped.
constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();

}  // namespace

TEST(SettingsMapper, MapsTheInputPairIntoDelayBoundsDecayAndLevels)
{
    struct Case {
        double a, b;
        double decay, levelValue;
        std::vector<double> bounds;  // first low, first high, loop low, loop high (ms)
        std::optional<std::vector<double>> levels;
        double addend;
    };
    // Only the rows with a level value above 2.5 (4 and 5.5) send a level list and have a non-zero
    // addend. The row with empty bounds checks only decay, level and addend.
    const Case cases[] = {
        {50, 50, 2.0, 2.000001, {20.5585, 65.5747, 53.0075, 200.7797}, std::nullopt, 0},
        {5, 100, 0.203431, 0.406863, {5.2037, 15.7663, 9.9297, 114.6744}, std::nullopt, 0},
        {8, 100, 0.274924, 0.549848, {6.7262, 20.2366, 13.7255, 126.6718}, std::nullopt, 0},
        {33, 100, 1.182402, 2.364805, {23.8042, 76.9801, 63.0133, 214.0794}, std::nullopt, 0},
        {50, 100, 2.0, 4.0, {}, std::vector<double>{-3, 0, -4.5, -7.5}, 15},
        {100, 100, 5.0, 5.5, {80, 205, 180, 330}, std::vector<double>{-6, 0, -6, -9}, 30},
        {0, 0, 0.125, 0.0625, {1, 5, 1, 50}, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "a = " << c.a << ", b = " << c.b);
        MapperFixture f;
        f.mapper.initChildMessages();
        f.mapper.numberBoxSetValue(SettingsMapper::number_obj_31, c.b);
        // Taken after box 31 is set, so the check below counts only the level lists that follow
        // the setting of box 29: one or none.
        const std::size_t levelListsBefore = f.routes.levelLists.size();
        f.mapper.numberBoxSetValue(SettingsMapper::number_obj_29, c.a);
        const std::vector<double>& range = f.routes.rangeLists.back();
        // Entries 0 and 1 of the six-entry range list are not checked here; entries 2 to 5 hold
        // the four bounds.
        ASSERT_EQ(range.size(), 6u);
        EXPECT_NEAR(f.routes.decays.back(), c.decay, 1e-5);
        EXPECT_NEAR(f.mapper.getLevelValue(), c.levelValue, 2e-6);
        EXPECT_NEAR(f.mapper.getRangeAddend(), c.addend, 1e-5);
        if (!c.bounds.empty())
            room_test::expectNear({range[2], range[3], range[4], range[5]}, c.bounds, 1e-4);
        ASSERT_EQ(f.routes.levelLists.size(), levelListsBefore + (c.levels ? 1 : 0));
        if (c.levels)
            room_test::expectNear(f.routes.levelLists.back(), *c.levels, 1e-4);
    }
}

TEST(SettingsMapper, TheMessageAddendShiftsTheBoundsOnlyUpToALevelValueOfTwoAndAHalf)
{
    struct Case {
        double a;
        double shift;
    };
    // With b = 100, a = 33 gives a level value of about 2.36 (first test), so the addend 12 adds
    // fully. For a = 60 the bounds are expected not to move.
    for (const Case c : {Case{33, 12}, Case{60, 0}}) {
        MapperFixture f;
        f.mapper.initChildMessages();
        f.set(c.a, 100);
        const std::vector<double> before = f.routes.rangeLists.back();
        // The addend 12 reaches the mapper through the message box's list inlet. Box 29 is then
        // set again, because the addend changes nothing until a new computation.
        f.mapper.processNumMessage(tagHash("listin"), tagHash("FDN/p_obj-95/p_obj-27/message_obj-146"), 0.0, 12.0);
        f.mapper.numberBoxSetValue(SettingsMapper::number_obj_29, c.a);
        const std::vector<double> after = f.routes.rangeLists.back();
        for (std::size_t k = 2; k < 6; ++k)
            EXPECT_NEAR(after[k], before[k] + c.shift, 1e-9) << "a = " << c.a << ", bound " << k;
    }
}

// Each trigger is expected to give its own computation 100 ms after it. The first preparation and
// the start-up clock both fire at 0 ms, giving two results at 100 ms. The bangs at 10, 20 and 30
// ms give 110, 120 and 130 ms. The rate change gives a second result at 130 ms.
TEST(SettingsMapper, EveryTriggerComputesOnce100msLater)
{
    MapperFixture f;
    f.mapper.prepareToProcess(48000.0, 48, false);  // the first preparation triggers
    f.mapper.prepareToProcess(48000.0, 48, false);  // the same rate does not
    f.mapper.processClockEvent(0.0, startupClockId, false, 0.0);
    f.advance(10);
    for (int i = 0; i < 3; ++i) {
        f.mapper.processBangMessage(tagHash("bangin"), tagHash("FDN/p_obj-95/p_obj-27/button_obj-17"), f.engine.getCurrentTime());
        f.advance(10);
    }
    f.mapper.prepareToProcess(96000.0, 48, false);  // a new rate triggers, at the last event's time
    // Before any 100 ms delay has passed, nothing has been computed.
    EXPECT_TRUE(f.routes.rangeLists.empty());
    f.advance(200);

    const std::vector<double> expected = {100, 100, 110, 120, 130, 130};
    ASSERT_EQ(f.routes.rangeTimes.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR(f.routes.rangeTimes[i], expected[i], 1e-9);
}

TEST(SettingsMapper, NumberBoxesFollowTheirFormatAndAnnounceWhatTheyStore)
{
    MapperFixture f;
    MessageRecorder recorder(f.engine);
    const ObjectTag box29 = tagHash("FDN/p_obj-95/p_obj-27/number_obj-29");
    f.mapper.initChildMessages();
    const auto init = recorder.drain();
    // Initialisation sends three messages in this order: a "setup", one for box 31, and a one-item
    // "listout".
    ASSERT_EQ(init.size(), 3u);
    EXPECT_EQ(init[0].tag, tagHash("setup"));
    EXPECT_EQ(init[1].objectId, tagHash("FDN/p_obj-95/p_obj-27/number_obj-31"));
    EXPECT_EQ(init[2].tag, tagHash("listout"));
    EXPECT_EQ(init[2].listLength, 1u);

    struct Case {
        double format;
        std::int64_t expected;
    };
    // A format above 6 is clamped to 6 and a negative one to 0, and a fraction is truncated (2.9
    // gives 2). NaN keeps the format already held, here 2 from the case before.
    for (const Case c : {Case{9, 6}, Case{-2, 0}, Case{2.9, 2}, Case{notANumber, 2}, Case{0, 0}}) {
        f.mapper.processNumMessage(tagHash("format"), box29, 0.0, c.format);
        EXPECT_EQ(f.mapper.getBox(SettingsMapper::number_obj_29).getFormat(), c.expected) << c.format;
    }

    // With format 0, the value 33.7 is stored and echoed as 33.
    f.mapper.processNumMessage(tagHash("valin"), box29, 0.0, 33.7);
    const auto sent = recorder.drain();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].tag, tagHash("valout"));
    EXPECT_EQ(sent[0].objectId, box29);
    EXPECT_EQ(sent[0].value, 33.0);
    const std::vector<double> truncated = f.routes.rangeLists.back();
    // Setting a = 33 again, with b = 50, reproduces the list computed for 33.7, so the mapper
    // computed with 33.
    f.set(33, 50);
    EXPECT_EQ(f.routes.rangeLists.back(), truncated);
    recorder.drain();

    const std::size_t computations = f.routes.rangeLists.size();
    // A NaN or an infinity, whether sent to box 29 or to the message box, must start no
    // computation, leave the message content at 0 and send nothing.
    for (double bad : {notANumber, std::numeric_limits<double>::infinity()}) {
        f.mapper.processNumMessage(tagHash("valin"), box29, 0.0, bad);
        f.mapper.processNumMessage(tagHash("listin"), tagHash("FDN/p_obj-95/p_obj-27/message_obj-146"), 0.0, bad);
    }
    EXPECT_EQ(f.routes.rangeLists.size(), computations);
    EXPECT_EQ(f.mapper.getMessageContent()[0], 0.0);
    EXPECT_TRUE(recorder.drain().empty());
}
