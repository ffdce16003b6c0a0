// Proves that processing allocates nothing once the core object is prepared: the global
// allocator and the runtime's platform allocator both count while the audio work runs.

#include "platform/rnbo/CoreObject.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/TestPatchers.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>


TEST(Realtime, ProcessingAllocatesNothingAfterPreparation)
{
    using namespace RNBO;
    test_support::CountingPlatformScope countingPlatform;
    {
        testing_patch::RecordingHandler handler;
        CoreObject core;
        auto listener = core.createParameterInterface(ParameterEventInterface::Asynchronous, &handler);
        auto patcher = std::make_unique<testing_patch::TestTopPatcher>();
        auto* top = patcher.get();
        core.setPatcher(std::move(patcher));
        core.prepareToProcess(48000.0, 64);
        top->scheduleFromProcess = true;

        std::vector<double> l(300, 0.1), r(300, 0.2);
        const double* ins[] = {l.data(), r.data()};
        double* outs[] = {l.data(), r.data()};
        MidiEventList midi;
        const std::uint8_t cc[] = {0xB0, 2, 64};

        for (int block = 0; block < 50; ++block) {
            core.setParameterValueNormalized(1, (block % 3) * 0.5);
            core.sendNumMessage(tagHash("valin"), 0, block);
            const double items[] = {1.0, 2.0, 3.0};
            core.sendListMessage(tagHash("listin"), 0, items, 3);
            midi.add(core.getCurrentTime() + 0.5, 0, cc, 3);

            {
                test_support::CountAllocations counting;
                core.getEngine().scheduleClockEvent(top, testing_patch::TestTopPatcher::chainClock, core.getCurrentTime() + 0.2);
                core.getEngine().sendListMessage(tagHash("listout"), 0, list{}, core.getCurrentTime());
                core.process(ins, 2, outs, 2, block % 2 == 0 ? 64 : 300, &midi);  // 300: a block longer than prepared
            }

            midi.clear();
            listener->drainEvents();
        }
        EXPECT_GT(handler.parameters.size(), 0u);
    }
    EXPECT_EQ(test_support::allocationCount(), 0);
}

TEST(Realtime, AFullQueueDropsAndCountsOnAnyThreadWithoutAllocating)
{
    // A host that automates thousands of changes with no block to take them, from a thread that
    // has never queued anything before (hosts move their audio work between threads).
    using namespace RNBO;
    CoreObject core;
    core.setPatcher(std::make_unique<testing_patch::TestTopPatcher>());
    core.prepareToProcess(48000.0, 64);
    const int changes = static_cast<int>(CoreObject::inboundCapacity) + 100;
    const int allocationsBefore = test_support::allocationCount();
    std::thread audio([&] {
        test_support::CountAllocations counting;
        for (int i = 0; i < changes; ++i)
            core.setParameterValueNormalized(1, (i % 3) * 0.5);
    });
    audio.join();
    EXPECT_EQ(test_support::allocationCount() - allocationsBefore, 0);
    EXPECT_EQ(core.getDroppedChangeCount(), 100u);
    EXPECT_EQ(core.getParameterValue(1), static_cast<double>((CoreObject::inboundCapacity - 1) % 3)) << "the last change that found room";
}
