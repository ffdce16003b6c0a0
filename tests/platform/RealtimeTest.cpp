// Proves that processing allocates nothing once the core object is prepared: the global
// allocator and the runtime's platform allocator both count while the audio work runs.

#include "platform/rnbo/CoreObject.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/TestPatchers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// A core prepared for 64-sample blocks around the test patch, and one such block.
struct PreparedCore {
    PreparedCore()
    {
        auto patcher = std::make_unique<testing_patch::TestTopPatcher>();
        top = patcher.get();
        core.setPatcher(std::move(patcher));
        core.prepareToProcess(48000.0, 64);
    }

    void runBlock()
    {
        const double* ins[] = {left.data(), right.data()};
        double* outs[] = {left.data(), right.data()};
        core.process(ins, 2, outs, 2, 64);
    }

    RNBO::CoreObject core;
    testing_patch::TestTopPatcher* top = nullptr;
    std::vector<double> left = std::vector<double>(64, 0.0), right = std::vector<double>(64, 0.0);
};

}  // namespace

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

TEST(Realtime, ChangesWithNoBlockKeepTheNewestWithoutAllocatingAndOnlyMessagesMeetABound)
{
    // A host that automates for minutes with no block to take the changes (a suspended track),
    // from a thread that has never made a change before (hosts move their work between threads).
    using namespace RNBO;
    PreparedCore prepared;
    auto& core = prepared.core;
    const int changes = 1'000'000;
    const int messages = static_cast<int>(CoreObject::eventCapacity) + 100;
    int refused = 0;
    const int allocationsBefore = test_support::allocationCount();
    std::thread host([&] {
        test_support::CountAllocations counting;
        for (int i = 0; i < changes; ++i)
            core.setParameterValueNormalized(1, (i % 3) * 0.5);
        for (int i = 0; i < messages; ++i)
            refused += core.sendNumMessage(tagHash("valin"), 0, i) ? 0 : 1;
    });
    host.join();
    EXPECT_EQ(test_support::allocationCount() - allocationsBefore, 0);
    EXPECT_EQ(core.getParameterValue(1), static_cast<double>((changes - 1) % 3)) << "the last change, read at once";
    EXPECT_EQ(refused, 100) << "a message past the bound is refused, and its caller told";
    EXPECT_EQ(core.getDroppedMessageCount(), 100u);

    prepared.runBlock();
    EXPECT_EQ(prepared.top->log.countOf(testing_patch::Seen::Parameter), 1u) << "one change per parameter reaches the patch";
    EXPECT_EQ(core.getParameterValue(1), static_cast<double>((changes - 1) % 3));
    EXPECT_FALSE(core.hasChangesOnTheirWay());
}

TEST(Realtime, ABlocksWorkNeitherGrowsNorFreesWithWhatOtherThreadsDo)
{
    // One host thread restores states and another sets values as fast as they can while blocks
    // run: every block takes the newest of each, allocates and frees nothing, and the engine
    // never drops a change it was handed.
    using namespace RNBO;
    PreparedCore prepared;
    auto& core = prepared.core;
    std::atomic<bool> stop{false};
    std::atomic<int> restores{0}, sets{0};
    std::thread restorer([&] {
        for (int i = 0; !stop.load(); ++i) {
            auto state = std::make_unique<PatcherState>();
            state->getSubState("mode").setDouble("value", i % 3);
            core.setPreset(std::move(state));
            restores.fetch_add(1);
        }
    });
    std::thread setter([&] {
        for (int i = 0; !stop.load(); ++i) {
            core.setParameterValue(0, (i % 4) * 0.25);
            sets.fetch_add(1);
        }
    });

    std::size_t mostEvents = 0;
    const int allocationsBefore = test_support::allocationCount();
    const int releasesBefore = test_support::releaseCount();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int block = 0; (block < 3000 || restores.load() < 3000 || sets.load() < 100000) && std::chrono::steady_clock::now() < deadline;
         ++block) {
        prepared.top->log.count = 0;
        {
            test_support::CountAllocations counting;
            prepared.runBlock();
        }
        mostEvents = std::max(mostEvents, prepared.top->log.count);
    }
    stop.store(true);
    restorer.join();
    setter.join();
    EXPECT_GE(restores.load(), 3000);
    EXPECT_EQ(test_support::allocationCount() - allocationsBefore, 0);
    EXPECT_EQ(test_support::releaseCount() - releasesBefore, 0) << "states are freed by host threads";
    EXPECT_EQ(core.getEngine().getDroppedEventCount(), 0u);
    // A state (one preset and its parameters), then one change per parameter, then the block.
    EXPECT_LE(mostEvents, 6u);
}
