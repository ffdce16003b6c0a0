// Processing, settings lists and messages allocate nothing once the stages are prepared: the
// global allocator and the runtime's platform allocator both count while they run.

#include "patch/stereo/DelayLine.h"
#include "patch/stereo/MidSideFilterStage.h"
#include "patch/stereo/StereoGate.h"
#include "tests/patch/stereo/FilterReference.h"
#include "tests/support/AllocationCounter.h"
#include "tests/patch/stereo/RecordingEngine.h"

#include <gtest/gtest.h>

#include <vector>


TEST(StereoRealtime, StagesAllocateNothingAfterPreparation)
{
    using namespace RNBO;
    // Created before the stages and destroyed after them, since the inner braces close first.
    test_support::CountingPlatformScope countingPlatform;
    {
        stereo_test::RecordingEngine engine;
        // With recording off, each list send appends a record without copying its items.
        engine.recordItems = false;
        ReportingMidSideFilterStage stage;
        StereoGate gate("gate");
        for (PatcherFrame* p : {static_cast<PatcherFrame*>(&stage), static_cast<PatcherFrame*>(&gate)}) {
            p->setEngineAndPatcher(&engine, nullptr);
            p->initialize();
            p->prepareToProcess(48000.0, 64, false);
        }
        // The lambda derives a value from the sample rate; at 48000 it gives 4800.
        DelayLine line("d", 0, [](number rate) { return rate * 0.1; });
        line.initialize();
        line.delayAllocate(48000.0);
        line.delayBindBuffer(&engine);

        const list settings{2, 4, 150, -0.3, 3, 6, 8000, 2, 0.7};
        const list longList{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
        std::vector<double> left = stereo_test::noise(64, 1), right = stereo_test::noise(64, 2), out1(64), out2(64);
        const double* ins[] = {left.data(), right.data()};
        double* outs[] = {out1.data(), out2.data()};

        {
            test_support::CountAllocations counting;
            for (int block = 0; block < 8; ++block) {
                stage.setStageMode(settings);
                stage.setStageFilters(settings);
                // Messages to two message boxes inside p_obj-57, one a single number and one a
                // twelve-item list, must be handled without allocating too.
                stage.processNumMessage(tagHash("listin"), tagHash("p_obj-57/message_obj-5"), 0.0, 3.0);
                stage.processListMessage(tagHash("listin"), tagHash("p_obj-57/message_obj-8"), 0.0, longList);
                stage.process(ins, 2, outs, 2, 64);
                // Sent every block, so the gate's clock path is also inside the counted region.
                gate.processClockEvent(0.0, StereoGate::loadMessageClockId, false, 0.0);
                gate.process(ins, 2, outs, 2, 64);
                line.process(left.data(), 100.5, out1.data(), 64);
            }
        }
        EXPECT_EQ(test_support::allocationCount(), 0);
        // Four list sends per block over 8 blocks make 32 records, within the engine's 64 reserved
        // entries.
        EXPECT_EQ(engine.lists.size(), 8u * 4u) << "every announcement was made";
    }
}
