// Once prepared, the room-model stages allocate nothing: not in their block process, not for the
// settings lists and messages they receive, not for the start-up events.

#include "patch/room/BiquadBank8.h"
#include "patch/room/EarlyReflections.h"
#include "tests/patch/room/RoomTestSupport.h"
#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <vector>

using namespace RNBO;

// The counting platform scope is entered before anything is built. Only the span inside
// CountAllocations is expected to allocate nothing.
TEST(RoomRealtime, StagesAllocateNothingAfterPreparation)
{
    test_support::CountingPlatformScope countingPlatform;
    Engine engine;
    engine.setSampleRate(48000.0);
    EarlyReflections early;
    engine.setTopPatcher(&early);
    room_test::standalone(early, engine);
    // The delay buffers are allocated and rebound before preparation and outside the counted span,
    // so their allocation is not counted.
    early.getDelayBank().allocateDelayBuffers8();
    early.getDelayBank().rebindDelayBuffers8();
    early.prepareToProcess(48000.0, 64, false);
    DelayBank8 network(firstNetworkBankSettings);
    BiquadBank8 filters;
    room_test::standalone(network, engine).prepareToProcess(48000.0, 64, false);
    room_test::standalone(filters, engine).prepareToProcess(48000.0, 64, false);

    const list delays{5, 30, 1.5}, cutoffs{5000, 1500, 1}, gains{-7.7, 0, 3}, levels{-50, 10};
    const list bandList{3, 1, -0.5, 0.2, 0.1, 0.05}, times{100, 200, 300, 400, 500, 600, 700, 800, 900};
    // Eighteen 64-sample buffers form one chain. The early reflections read buffers 0–1 and write
    // 2–11, the delay bank reads 2–9 and writes 10–17, and the filter bank reads 10–17 and writes
    // back into 2–9.
    std::vector<std::vector<double>> buffers(18, std::vector<double>(64, 0.25));
    std::vector<double*> b;
    for (auto& v : buffers)
        b.push_back(v.data());

    {
        test_support::CountAllocations counting;
        // The counted span covers the start-up bangs, eight blocks of engine events, every kind of
        // settings list and message, and each stage's process.
        early.scheduleStartupBangs();
        for (int block = 0; block < 8; ++block) {
            engine.runEvents(64);
            early.setRangeList(EarlyReflections::delayRange, delays, 0.0);
            early.setRangeList(EarlyReflections::cutoffRange, cutoffs, 0.0);
            early.setRangeList(EarlyReflections::gainRange, gains, 0.0);
            early.feedMatrixLevels(levels, 0.0);
            early.processBangMessage(startupBangTag, tagHash("early/delay/p_obj-27/loadbang_obj-1"), 0.0);
            early.processDataViewUpdate(3, 0.0);
            early.process(b.data(), 2, b.data() + 2, 10, 64);

            network.setDelayTimes8(times);
            network.runStartupGainSetting();
            network.process(b.data() + 2, 8, b.data() + 10, 8, 64);
            filters.routeBandCoefficients(bandList);
            filters.setAllBandCoefficients(bandList);
            filters.process(b.data() + 10, 8, b.data() + 2, 8, 64);
            engine.advanceTime(64);
        }
    }
    EXPECT_EQ(test_support::allocationCount(), 0);
    // A nonzero matrix coefficient shows the lists took effect, so a zero count does not come from
    // skipped work.
    EXPECT_NE(early.getMatrix().getCoefficients()[0], 0.0) << "the settings were applied";
}
