/*
 * Checks the delay length generator, both inside the delay network control and on its own, through
 * the bank lists that the recording routes collect. The first test prepares the control at 48 and
 * 44.1 kHz and sends the mapper's pair. The loop and first delay lengths must scale with the rate,
 * so they stay the same in milliseconds, and the loop filter designer's delay table must hold the
 * loop lengths in ms. The second test feeds range lists straight to the generator to check which
 * positions it reads, what it keeps and when loop lengths and their table are sent.
 */
#include "patch/room/DelayLengthGenerator.h"
#include "patch/room/DelayNetworkControl.h"
#include "tests/patch/room/FdnTestSupport.h"

#include <gtest/gtest.h>

#include <limits>

using namespace RNBO;
using namespace fdn_test;

TEST(DelayLengthGenerator, TheInitialPairGivesTheBankLengthsInSamplesAtTheSampleRate)
{
    // Samples at 48 kHz; at 44.1 kHz each is scaled by 44100/48000, so 986.809 becomes about
    // 906.63.
    const std::vector<double> first48 = {986.809, 1125.811, 1356.190, 1641.088, 1968.391, 2331.336, 2725.471, 3147.587};
    const std::vector<double> loop48 = {2544.358, 3000.653, 3756.904, 4692.124, 5766.543, 6957.964, 8251.769, 9637.425};
    for (const double rate : {48000.0, 44100.0}) {
        SCOPED_TRACE(rate);
        Engine engine;
        RecordingRoutes network;
        DelayNetworkControl control(network);
        room_test::standalone(control, engine).prepareToProcess(rate, 64, false);
        // Drops what the preparation sent, so only the lists caused by the pair are counted below.
        network.bankLists.clear();
        control.getMapper().outputInputPair();

        // Range list first (loop lengths, then first lengths), then the loop filters.
        ASSERT_EQ(network.bankLists.size(), 10u);
        EXPECT_EQ(network.bankLists[0].bank, NetworkBank::loopDelays);
        EXPECT_EQ(network.bankLists[1].bank, NetworkBank::firstDelays);
        EXPECT_EQ(network.bankLists[9].bank, NetworkBank::loopFilters);
        // The same lengths in ms at both rates.
        std::vector<double> first, loop;
        for (std::size_t k = 0; k < 8; ++k) {
            first.push_back(first48[k] * rate / 48000.0);
            loop.push_back(loop48[k] * rate / 48000.0);
        }
        room_test::expectNear(network.bankLists[0].items, loop, 1e-3);
        room_test::expectNear(network.bankLists[1].items, first, 1e-3);

        // The table is in ms and does not depend on the rate: 2544.358 / 48 = 53.0075 and 9637.425
        // / 48 = 200.7797.
        const list& table = control.getLoopFilterDesigner().getDelayTable();
        ASSERT_EQ(table.length(), 8u);
        EXPECT_NEAR(table[0], 53.0075, 1e-4);
        EXPECT_NEAR(table[7], 200.7797, 1e-4);
    }
}

TEST(DelayLengthGenerator, ReadsTheBoundsFromPositionSixDownToThree)
{
    constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
    Engine engine;
    RecordingRoutes routes;
    DelayLengthGenerator generator(routes);
    room_test::standalone(generator, engine);

    generator.setRangeList({0, 0, 10, 20, 30, 40});
    // With no rate yet, the first bank still gets a list, and it is eight zeros.
    EXPECT_EQ(routes.to(NetworkBank::firstDelays).back(), std::vector<double>(8, 0.0)) << "no sample rate yet";

    // The range list above sent two lists; preparing for a rate must add none.
    generator.prepareToProcess(48000.0, 64, false);
    EXPECT_EQ(routes.bankLists.size(), 2u) << "a new rate alone sends nothing";

    struct Case {
        list range;
        std::vector<double> firstEnds;  // lines 1 and 8 in samples; empty: not sent
        std::vector<double> loopEnds;
    };
    // Positions 3-4 are the first bank's bounds and 5-6 the loop bank's, in ms, so 10 ms gives 480
    // samples at 48 kHz. In the last case the previous list left first 10-20 and loop 30-40; NaN
    // keeps 10 and 40, giving 480-1440 and 240-1920.
    const Case cases[] = {
        {{0, 0, 10, 10, 20, 20}, {480, 480}, {960, 960}},
        {{0, 0, 30}, {1440, 480}, {}},                                      // only the first bank, with its previous high bound
        {{0, 0, 10, 20, 30, 40, 99}, {480, 960}, {1440, 1920}},             // the seventh value is ignored
        {{0, 0, notANumber, 30, 5, notANumber}, {480, 1440}, {240, 1920}},  // bounds that are not finite are kept
    };
    for (const auto& c : cases) {
        // Only the recorder is reset; the generator keeps its bounds from case to case, which the
        // second and fourth cases rely on.
        routes = RecordingRoutes{};
        generator.setRangeList(c.range);
        const auto first = routes.to(NetworkBank::firstDelays);
        const auto loop = routes.to(NetworkBank::loopDelays);
        ASSERT_EQ(first.size(), 1u);
        EXPECT_NEAR(first[0].front(), c.firstEnds[0], 1e-9);
        EXPECT_NEAR(first[0].back(), c.firstEnds[1], 1e-9);
        // A list that stops at position 3 sends the first bank alone.
        ASSERT_EQ(loop.size(), c.loopEnds.empty() ? 0u : 1u);
        ASSERT_EQ(routes.tables.size(), loop.size()) << "the table goes with the loop lengths";
        if (!c.loopEnds.empty()) {
            EXPECT_NEAR(loop[0].front(), c.loopEnds[0], 1e-9);
            EXPECT_NEAR(loop[0].back(), c.loopEnds[1], 1e-9);
            // The table's last entry in ms times 48 samples per ms must equal the last loop
            // length.
            EXPECT_NEAR(routes.tables[0].back() * 48.0, c.loopEnds[1], 1e-9);
        }
    }
}
