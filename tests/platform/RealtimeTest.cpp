// Proves that processing allocates nothing once the core object is prepared: the global
// allocator and the runtime's platform allocator both count while the audio work runs.

#include "platform/rnbo/CoreObject.h"
#include "tests/support/TestPatchers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

namespace {
thread_local bool counting = false;
std::atomic<int> allocations{0};

void* countedAllocation(std::size_t bytes)
{
    if (counting)
        allocations.fetch_add(1);
    if (void* p = std::malloc(bytes != 0 ? bytes : 1))
        return p;
    throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t bytes) { return countedAllocation(bytes); }
void* operator new[](std::size_t bytes) { return countedAllocation(bytes); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

class CountingPlatform : public RNBO::PlatformInterfaceStdLib {
public:
    void* malloc(std::size_t bytes) override
    {
        count();
        return PlatformInterfaceStdLib::malloc(bytes);
    }
    void* calloc(std::size_t n, std::size_t bytes) override
    {
        count();
        return PlatformInterfaceStdLib::calloc(n, bytes);
    }
    void* realloc(void* block, std::size_t bytes) override
    {
        count();
        return PlatformInterfaceStdLib::realloc(block, bytes);
    }

private:
    static void count()
    {
        if (counting)
            allocations.fetch_add(1);
    }
};

}  // namespace

TEST(Realtime, ProcessingAllocatesNothingAfterPreparation)
{
    using namespace RNBO;
    CountingPlatform platform;
    Platform::set(&platform);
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

            counting = true;
            core.getEngine().scheduleClockEvent(top, testing_patch::TestTopPatcher::chainClock, core.getCurrentTime() + 0.2);
            core.getEngine().sendListMessage(tagHash("listout"), 0, list{}, core.getCurrentTime());
            core.process(ins, 2, outs, 2, block % 2 == 0 ? 64 : 300, &midi);  // 300: a block longer than prepared
            counting = false;

            midi.clear();
            listener->drainEvents();
        }
        EXPECT_GT(handler.parameters.size(), 0u);
    }
    Platform::set(nullptr);
    EXPECT_EQ(allocations.load(), 0);
}
