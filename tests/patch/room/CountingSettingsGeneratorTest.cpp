/*
 * Tests a generator that spreads a low, high and curve range over eight taps as low + (high −
 * low)·(k/7)^curve. It sends the eight values once on the display outlet and once on the settings
 * outlet, where they may be converted to gains or to samples. A RecordingReceiver keeps each
 * outlet's lists in order. The tests also cover partial range lists, the sample-rate operand used
 * for conversion, and which start-up events run the count.
 */
#include "patch/room/CountingSettingsGenerator.h"
#include "tests/patch/room/RoomTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace RNBO;
using room_test::RecordingReceiver;

namespace {

struct GeneratorFixture {
    explicit GeneratorFixture(const CountingGeneratorSettings& settings) : generator(settings, receiver)
    {
        room_test::standalone(generator, engine);
    }

    Engine engine;
    RecordingReceiver receiver;
    CountingSettingsGenerator generator;
};

// Converts decibels to amplitude as 10^(dB/20): 0 dB gives 1 and −20 dB gives 0.1.
std::vector<double> gainsOf(const std::vector<double>& decibels)
{
    std::vector<double> gains;
    for (double db : decibels)
        gains.push_back(std::pow(10.0, db / 20.0));
    return gains;
}

}  // namespace

TEST(CountingSettingsGenerator, ARangeGivesOneListOfEightCurveValuesPerOutlet)
{
    struct Case {
        const CountingGeneratorSettings& settings;
        list range;
        std::vector<double> shown;     // display outlet, before conversion
        std::vector<double> applied;  // settings outlet
        double tolerance;
    };
    const std::vector<double> cutoffs{5000, 4500, 4000, 3500, 3000, 2500, 2000, 1500};
    // With curve 3, tap 2 is −7.7 + 7.7·(1/7)^3 = −7.6776.
    const std::vector<double> decibels{-7.7, -7.6776, -7.5204, -7.0939, -6.2633, -4.8939, -2.851, 0};
    const std::vector<double> mode0Ms{5, 6.3499, 8.818, 12.0141, 15.799, 20.092, 24.839, 30};
    // With curve 1.3, tap 2 is 3 + 32·(1/7)^1.3 ≈ 5.5499.
    const std::vector<double> mode2Ms{3, 5.5499, 9.2786, 13.636, 18.4597, 23.6625, 29.189, 35};
    std::vector<double> sqrtSteps, mode0Samples, mode2Samples;
    for (int k = 0; k < 8; ++k) {
        sqrtSteps.push_back(std::sqrt(k / 7.0));
        // At 48 kHz one millisecond is 48 samples, so 5 ms becomes 240.
        mode0Samples.push_back(mode0Ms[static_cast<std::size_t>(k)] * 48.0);
        mode2Samples.push_back(mode2Ms[static_cast<std::size_t>(k)] * 48.0);
    }

    const Case cases[] = {
        {earlyCutoffGeneratorSettings, {5000, 1500, 1}, cutoffs, cutoffs, 1e-9},
        {earlyCutoffGeneratorSettings, {0, 1, 0.5}, sqrtSteps, sqrtSteps, 1e-12},
        {earlyCutoffGeneratorSettings, {2, 2, 3}, std::vector<double>(8, 2.0), std::vector<double>(8, 2.0), 0.0},
        {earlyGainGeneratorSettings, {-7.7, 0, 3}, decibels, gainsOf(decibels), 1e-4},
        {earlyDelayGeneratorSettings, {5, 30, 1.5}, mode0Ms, mode0Samples, 1e-4},
        {earlyDelayGeneratorSettings, {3, 35, 1.3}, mode2Ms, mode2Samples, 1e-4},
    };
    for (const auto& c : cases) {
        GeneratorFixture f(c.settings);
        f.generator.prepareToProcess(48000.0, 64, false);
        f.generator.setRangeList(c.range);

        const auto shown = f.receiver.from(ChildOutlet::display);
        const auto applied = f.receiver.from(ChildOutlet::settings);
        ASSERT_EQ(shown.size(), 1u);
        ASSERT_EQ(applied.size(), 1u);
        room_test::expectNear(shown[0], c.shown, c.tolerance);
        // An error in milliseconds grows 48 times once converted to samples, so the tolerance
        // grows with it.
        room_test::expectNear(applied[0], c.applied, c.settings.conversion == CountingConversion::millisecondsToSamples ? 48 * c.tolerance : c.tolerance);
        // Tap 1 gets exactly low and tap 8 exactly high.
        EXPECT_EQ(shown[0].front(), c.range[0]);
        EXPECT_EQ(shown[0].back(), c.range[1]);
    }
}

TEST(CountingSettingsGenerator, ARangeListChangesOnlyThePositionsItHoldsAndAlwaysRuns)
{
    struct Case {
        list range;
        double low, high, curve;
    };
    // Before any list the cutoff settings hold 10000, 10000 and 1. A list sets only the positions
    // it has, and a fourth number is ignored. A NaN or infinite position keeps the old value. Even
    // an empty list sends one list of taps.
    const Case cases[] = {
        {{}, 10000, 10000, 1},
        {{5000}, 5000, 10000, 1},
        {{5000, 1500}, 5000, 1500, 1},
        {{5000, 1500, 2, 99}, 5000, 1500, 2},
        {{NAN, 1500, INFINITY}, 10000, 1500, 1},
    };
    for (const auto& c : cases) {
        GeneratorFixture f(earlyCutoffGeneratorSettings);
        f.generator.setRangeList(c.range);
        EXPECT_EQ(f.generator.getLow(), c.low);
        EXPECT_EQ(f.generator.getHigh(), c.high);
        EXPECT_EQ(f.generator.getCurve(), c.curve);
        const auto applied = f.receiver.from(ChildOutlet::settings);
        ASSERT_EQ(applied.size(), 1u);
        EXPECT_EQ(applied[0].front(), c.low);
        EXPECT_EQ(applied[0].back(), c.high);
    }
}

TEST(CountingSettingsGenerator, DelaysInSamplesUseTheOperandInForceAtTheRun)
{
    GeneratorFixture f(earlyDelayGeneratorSettings);
    const list range{10, 10, 1};

    // Before any announcement the operand is 0, so every delay is 0 samples.
    f.generator.setRangeList(range);
    // 10 ms times an operand of 0 gives 0 samples.
    EXPECT_EQ(f.receiver.from(ChildOutlet::settings).back(), std::vector<double>(8, 0.0));

    // The sample-rate clock announces the rate the generator holds (44100 until prepared).
    f.generator.processClockEvent(0.0, sampleRateClockId, false, 0.0);
    EXPECT_EQ(f.generator.getSampleRateOperand(), 44100.0);

    // A new rate changes the operand but sends nothing until the next run.
    f.generator.prepareToProcess(96000.0, 64, false);
    EXPECT_EQ(f.generator.getSampleRateOperand(), 96000.0);
    // These are the display and settings lists from the first run; preparation added nothing.
    EXPECT_EQ(f.receiver.received.size(), 2u);
    f.generator.setRangeList(range);
    // 10 ms at 96000 Hz is 960 samples.
    room_test::expectNear(f.receiver.from(ChildOutlet::settings).back(), std::vector<double>(8, 960.0), 1e-9);
}

TEST(CountingSettingsGenerator, StartUpEventsRunTheCountAndNameTheirObjects)
{
    GeneratorFixture f(earlyDelayGeneratorSettings);
    // Neither this clock id, which is not startupClockId, nor a bang tagged with another patcher's
    // loadbang name runs the count.
    f.generator.processClockEvent(0.0, clockId(0x35360389u), false, 0.0);
    f.generator.processBangMessage(startupBangTag, tagHash("early/gains/p_obj-19/loadbang_obj-1"), 0.0);
    EXPECT_TRUE(f.receiver.received.empty());

    f.generator.processClockEvent(0.0, startupClockId, false, 0.0);
    f.generator.processBangMessage(startupBangTag, tagHash("early/delay/p_obj-27/loadbang_obj-1"), 0.0);
    // The start-up clock and this patcher's loadbang each ran the count once.
    EXPECT_EQ(f.receiver.from(ChildOutlet::settings).size(), 2u);
    // The first run uses the initial range 25 to 40 ms with curve 1.41.
    const auto shown = f.receiver.from(ChildOutlet::display).front();
    // Tap 2 is 25 + 15·(1/7)^1.41 ≈ 25.965.
    room_test::expectNear(shown, {25.0, 25.96495, 27.56422, 29.54197, 31.81409, 34.33363, 37.06969, 40.0}, 1e-5);

    // This loadbang sets the operand to the held rate, still 44100 because the generator was never
    // prepared.
    f.generator.processBangMessage(startupBangTag, tagHash("early/delay/p_obj-27/loadbang_obj-16"), 0.0);
    EXPECT_EQ(f.generator.getSampleRateOperand(), 44100.0);

    for (const char* name : {"early/delay/p_obj-27/loadbang_obj-16", "early/delay/p_obj-27/loadbang_obj-1", "startupbang"})
        EXPECT_STREQ(f.generator.resolveTag(tagHash(name)), name);
    // A tag that belongs to another patcher resolves to no name.
    EXPECT_EQ(f.generator.resolveTag(tagHash("early/gains/p_obj-19/loadbang_obj-1")), nullptr);
}
