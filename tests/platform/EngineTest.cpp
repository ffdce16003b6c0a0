/*
 * Tests the engine through a core object running at 1000 Hz with 64-sample blocks, so a time in
 * milliseconds is also a sample count. The fixture registers an asynchronous parameter listener
 * before it hands over the patcher, then prepares the core and clears the patcher's log. After
 * that, each test sees only what it scheduled itself. Each test schedules clocks, parameter
 * changes, states, messages or MIDI, runs one or more blocks, and checks the log through `seen`.
 * It compares order, sample offsets and values.
 */
#include "platform/rnbo/CoreObject.h"
#include "tests/support/TestPatchers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace RNBO;
using testing_patch::RecordingHandler;
using testing_patch::Seen;
using testing_patch::TestTopPatcher;

namespace {

// A core object at 1000 Hz, so that one sample is one millisecond.
struct EngineFixture : ::testing::Test {
    // 64 samples at 1000 Hz is 64 ms per block.
    static constexpr Index block = 64;

    EngineFixture()
    {
        auto patcher = std::make_unique<TestTopPatcher>();
        top = patcher.get();
        // The listener is created before `setPatcher`, so it also hears the messages the patch
        // sends while it initialises.
        listener = core.createParameterInterface(ParameterEventInterface::Asynchronous, &handler);
        core.setPatcher(std::move(patcher));
        core.prepareToProcess(1000.0, block);
        // Clears whatever preparation logged, so tests count only their own events.
        top->log = {};
    }

    void runBlock(Index frames = block)
    {
        // The same buffers serve as inputs and outputs, so the block is processed in place.
        std::vector<double> l(frames, 0.0), r(frames, 0.0);
        const double* ins[] = {l.data(), r.data()};
        double* outs[] = {l.data(), r.data()};
        // The list is passed only when something was added, and it is cleared afterwards so each
        // MIDI event reaches exactly one block.
        core.process(ins, 2, outs, 2, frames, midi.empty() ? nullptr : &midi);
        midi.clear();
    }

    std::vector<Seen> seen(Seen::Kind kind) const
    {
        std::vector<Seen> result;
        for (std::size_t i = 0; i < top->log.count; ++i)
            if (top->log.items[i].kind == kind)
                result.push_back(top->log.items[i]);
        return result;
    }

    Engine& engine() { return core.getEngine(); }

    RecordingHandler handler;
    CoreObject core;
    ParameterEventInterfaceUniquePtr listener;
    TestTopPatcher* top = nullptr;
    MidiEventList midi;
};

}  // namespace

TEST_F(EngineFixture, ClocksArriveInTimeThenSchedulingOrderAtTheirSampleOffsets)
{
    // Times are absolute milliseconds from the clock's start. Clock 4, due at 70, falls after this
    // 64 ms block, and 63.4 lies within the block's last sample.
    engine().scheduleClockEvent(top, 1, 10.0);
    engine().scheduleClockEvent(top, 2, 5.0);
    engine().scheduleClockEvent(top, 3, 5.0);
    engine().scheduleClockEvent(top, 4, 70.0);
    engine().scheduleClockEvent(top, TestTopPatcher::chainClock, 20.0);
    engine().scheduleValueClockEvent(top, 5, 63.4, 0.25);
    runBlock();

    auto clocks = seen(Seen::Clock);
    ASSERT_EQ(clocks.size(), 6u);
    // Clocks are ordered by time first and by scheduling order second, so 2 comes before 3 at 5
    // ms. The chain clock schedules another clock that still runs in this block at offset 20. The
    // value clock due at 63.4 lands at offset 63.
    const std::int64_t ids[] = {2, 3, 1, TestTopPatcher::chainClock, TestTopPatcher::chainedClock, 5};
    const std::int64_t offsets[] = {5, 5, 10, 20, 20, 63};
    for (std::size_t i = 0; i < clocks.size(); ++i) {
        EXPECT_EQ(clocks[i].id, ids[i]) << i;
        EXPECT_EQ(clocks[i].offset, offsets[i]) << i;
    }
    EXPECT_EQ(clocks[5].value, 0.25);
    EXPECT_EQ(clocks[0].value, -1.0) << "a clock without value reports none";

    // The second block starts at 64 ms, so clock 4, due at 70, lands at offset 70 - 64 = 6.
    top->log = {};
    EXPECT_EQ(core.getCurrentTime(), 64.0);
    runBlock();
    clocks = seen(Seen::Clock);
    ASSERT_EQ(clocks.size(), 1u);
    EXPECT_EQ(clocks[0].id, 4);
    EXPECT_EQ(clocks[0].offset, 6);
}

TEST_F(EngineFixture, EventsScheduledDuringProcessWaitForTheNextBlock)
{
    // A clock the patch schedules inside `process` must not run in that same block, only from the
    // next block's start.
    top->scheduleFromProcess = true;
    runBlock();
    EXPECT_TRUE(seen(Seen::Clock).empty());
    top->scheduleFromProcess = false;
    runBlock();
    auto clocks = seen(Seen::Clock);
    ASSERT_EQ(clocks.size(), 1u);
    EXPECT_EQ(clocks[0].time, 64.0);
    EXPECT_EQ(clocks[0].offset, 0);
}

TEST_F(EngineFixture, FlushDropsPendingClocksAndNonFiniteTimesNeverRun)
{
    engine().scheduleClockEvent(top, 1, 3.0);
    engine().scheduleClockEvent(top, 2, 4.0);
    // Removes only clock 1. Clock 2 stays, and the two clocks with non-finite times are never
    // delivered.
    engine().flushClockEvents(top, 1, false);
    engine().scheduleClockEvent(top, 3, std::nan(""));
    engine().scheduleClockEvent(top, 4, INFINITY);
    runBlock();
    auto clocks = seen(Seen::Clock);
    ASSERT_EQ(clocks.size(), 1u);
    EXPECT_EQ(clocks[0].id, 2);
    EXPECT_EQ(engine().getDroppedEventCount(), 2u);
}

TEST_F(EngineFixture, ParameterResendComesAfterClocksScheduledBeforeIt)
{
    engine().scheduleClockEvent(top, 1, 0.0);
    // The resend is due at the same moment as the clocks around it, so it is applied in the order
    // it was scheduled.
    engine().scheduleParameterResend(1, 0.0);
    engine().scheduleClockEvent(top, 2, 0.0);
    runBlock();
    ASSERT_GE(top->log.count, 3u);
    EXPECT_EQ(top->log.items[0].kind, Seen::Clock);
    EXPECT_EQ(top->log.items[1].kind, Seen::Parameter);
    EXPECT_EQ(top->log.items[1].value, 1.0) << "the current value is applied again";
    EXPECT_EQ(top->log.items[2].kind, Seen::Clock);
}

TEST_F(EngineFixture, MidiReachesThePatchAtItsSamplePosition)
{
    const std::uint8_t cc[] = {0xB0, 1, 100};
    const std::uint8_t clock[] = {0xF8};
    const std::uint8_t sysex[] = {0xF0, 1, 2, 3, 0xF7};
    // At 1000 Hz, +40 ms and +2 ms become sample offsets 40 and 2. The list keeps them in time
    // order, not in the order they were added.
    midi.add(core.getCurrentTime() + 40.0, 0, cc, 3);
    midi.add(core.getCurrentTime() + 2.0, 0, clock, 1);
    // The system-exclusive message is refused by `add` and never reaches the block.
    EXPECT_FALSE(midi.add(core.getCurrentTime(), 0, sysex, sizeof(sysex)));
    runBlock();
    auto events = seen(Seen::Midi);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].offset, 2);
    EXPECT_EQ(events[0].id, 0) << "a one-byte message is zero-padded";
    EXPECT_EQ(events[1].offset, 40);
    EXPECT_EQ(events[1].id, 1);
    EXPECT_EQ(events[1].value, 100.0);
}

TEST_F(EngineFixture, MessagesAndDataViewUpdatesReachTheTopPatcher)
{
    const double items[] = {1.0, 2.0};
    core.sendNumMessage(tagHash("valin"), tagHash("x"), 3.0);
    core.sendListMessage(tagHash("listin"), tagHash("x"), items, 2);
    core.sendBangMessage(tagHash("bangin"), tagHash("x"));
    engine().sendDataRefUpdated(4);
    runBlock();
    ASSERT_EQ(seen(Seen::NumMessage).size(), 1u);
    EXPECT_EQ(seen(Seen::NumMessage)[0].value, 3.0);
    ASSERT_EQ(seen(Seen::ListMessage).size(), 1u);
    EXPECT_EQ(seen(Seen::ListMessage)[0].value, 2.0);
    EXPECT_EQ(seen(Seen::BangMessage).size(), 1u);
    ASSERT_EQ(seen(Seen::DataView).size(), 1u);
    EXPECT_EQ(seen(Seen::DataView)[0].id, 4);
}

TEST_F(EngineFixture, ListenersHearEverythingFromConstructionOnAndNothingEchoes)
{
    // The drain delivers what was queued during initialisation: a number message tagged "setup"
    // and a three-item list.
    listener->drainEvents();
    ASSERT_EQ(handler.messages.size(), 2u) << "the messages sent while the patch initialises";
    EXPECT_EQ(handler.messages[0].kind, MessageEvent::Kind::Number);
    EXPECT_EQ(handler.messages[0].tag, tagHash("setup"));
    EXPECT_EQ(handler.messages[1].kind, MessageEvent::Kind::List);
    EXPECT_EQ(handler.messages[1].listLength, 3u);
    EXPECT_EQ(handler.messages[1].listItems[2], 3.0);

    core.setParameterValue(1, 2.0);
    runBlock();
    // Index 7 does not exist in the patch, so only the change to index 1 applied by the block is
    // reported.
    engine().notifyParameterValueChanged(7, 1.0, false);
    EXPECT_TRUE(handler.available.load());
    listener->drainEvents();
    ASSERT_EQ(handler.parameters.size(), 1u) << "an index the patch does not have is not reported";
    EXPECT_EQ(handler.parameters[0].index, 1);
    EXPECT_EQ(handler.parameters[0].value, 2.0);
    // One parameter application in the log means the listener's report was not fed back into the
    // patch.
    EXPECT_EQ(seen(Seen::Parameter).size(), 1u) << "the report must not come back into the patch";
}

TEST_F(EngineFixture, PresetTouchedCountsOnlyOutsidePresets)
{
    // A touch made outside a state counts once, and restoring a state does not raise the count.
    engine().presetTouched();
    EXPECT_EQ(core.getPresetTouchedCount(), 1u);
    auto state = std::make_unique<PatcherState>();
    state->getSubState("mode").setDouble("value", 0.0);
    core.setPreset(std::move(state));
    EXPECT_EQ(core.getPresetTouchedCount(), 1u);
    EXPECT_EQ(core.getParameterValue(1), 0.0);
}

TEST_F(EngineFixture, ARateChangeKeepsTheTimeAndCountsOnInTheNewRate)
{
    runBlock();
    ASSERT_EQ(core.getCurrentTime(), 64.0);
    // Preparing again at 2000 Hz keeps the time at 64 ms. A 64-sample block then lasts 32 ms,
    // giving 96.
    core.prepareToProcess(2000.0, block);
    EXPECT_EQ(core.getCurrentTime(), 64.0) << "the clock goes on from where it stands";
    runBlock();
    EXPECT_EQ(core.getCurrentTime(), 96.0);

    // Due at 100 ms in a block that starts at 96 ms, the clock comes 4 ms later, which is 8
    // samples at 2000 Hz. The block ends at 128 ms.
    engine().scheduleClockEvent(top, 1, 100.0);
    top->log = {};
    runBlock();
    const auto clocks = seen(Seen::Clock);
    ASSERT_EQ(clocks.size(), 1u);
    EXPECT_EQ(clocks[0].offset, 8) << "4 ms into the block at 2000 Hz";
    EXPECT_EQ(core.getCurrentTime(), 128.0);
}

TEST_F(EngineFixture, AnOlderChangeComingDueAtTheSameMomentNeverUndoesANewerOne)
{
    // Scheduled in the reverse of the order they were made in, all due at one moment: the newest
    // change holds, over an older state too.
    const double at = core.getCurrentTime() + 10.0;
    auto state = std::make_unique<PatcherState>();
    state->getSubState("mode").setDouble("value", 2.0);
    // The last argument is the ticket, and a higher ticket is newer. Ticket 5 is scheduled first,
    // yet it outranks the state (4) and the change (3) due at the same moment, so mode ends at 0.
    engine().scheduleParameterChange(1, 0.0, false, at, 5);
    engine().schedulePreset(std::move(state), at, 4);
    engine().scheduleParameterChange(1, 2.0, false, at, 3);
    runBlock();
    EXPECT_EQ(top->getParameterValue(1), 0.0);

    // An older change due later still comes due at its time; one with no ticket always applies.
    engine().scheduleParameterChange(1, 2.0, false, core.getCurrentTime() + 5.0, 1);
    // Ticket 1 is older than 5 but due 5 ms later, so it still applies and mode becomes 2.
    runBlock();
    EXPECT_EQ(top->getParameterValue(1), 2.0);
    // A change with ticket 0 applies whatever came before it, which sets mode to 1.
    engine().scheduleParameterChange(1, 1.0, false, core.getCurrentTime(), 0);
    runBlock();
    EXPECT_EQ(top->getParameterValue(1), 1.0);

    // Of two changes due at the start of the block after their making, the newer holds, even when
    // a later block delivers the older one.
    const double start = core.getCurrentTime();
    // Ticket 7, value 0, is delivered in the first block. Ticket 6, value 2, is scheduled only
    // after that block ran.
    engine().scheduleParameterChange(1, 0.0, false, start, Engine::ChangeOrder{7, start, true});
    runBlock();
    const double later = core.getCurrentTime();
    engine().scheduleParameterChange(1, 2.0, false, later, Engine::ChangeOrder{6, later, true});
    runBlock();
    // The later-delivered change with ticket 6 is older than ticket 7, so mode stays at 0.
    EXPECT_EQ(top->getParameterValue(1), 0.0);
}
