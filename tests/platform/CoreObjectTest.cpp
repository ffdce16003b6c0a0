#include "platform/rnbo/CoreObject.h"
#include "tests/support/TestPatchers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

using namespace RNBO;
using testing_patch::Seen;
using testing_patch::TestTopPatcher;

namespace {

struct Block {
    explicit Block(Index frames, Index channels = 2, double fill = 0.5) : data(channels, std::vector<double>(frames, fill))
    {
        for (auto& channel : data) {
            ins.push_back(channel.data());
            outs.push_back(channel.data());
        }
    }
    std::vector<std::vector<double>> data;
    std::vector<const double*> ins;
    std::vector<double*> outs;
};

struct CoreFixture : ::testing::Test {
    CoreFixture()
    {
        auto patcher = std::make_unique<TestTopPatcher>();
        top = patcher.get();
        core.setPatcher(std::move(patcher));
    }

    void run(Index frames)
    {
        Block block(frames);
        core.process(block.ins.data(), 2, block.outs.data(), 2, frames);
    }

    // Runs 16-sample blocks on a thread of their own while `makeChanges(trial)` makes each trial's
    // changes to "mode" and says the value they must leave; counts the trials after which the
    // patch or a read gives another once the changes have been taken and two more blocks have run.
    template <typename MakeChanges>
    int trialsEndingElsewhereWhileBlocksRun(int trials, MakeChanges&& makeChanges)
    {
        core.prepareToProcess(48000.0, 16);
        run(16);
        std::atomic<bool> stop{false};
        std::atomic<int> blocks{0};
        std::thread audio([&] {
            Block block(16);
            while (!stop.load()) {
                core.process(block.ins.data(), 2, block.outs.data(), 2, 16);
                blocks.fetch_add(1);
            }
        });
        int wrong = 0;
        for (int trial = 0; trial < trials && wrong == 0; ++trial) {
            const double last = makeChanges(trial);
            while (core.hasChangesOnTheirWay())
                std::this_thread::yield();
            const int seen = blocks.load();
            while (blocks.load() < seen + 2)
                std::this_thread::yield();
            wrong += top->getParameterValue(1) != last || core.getParameterValue(1) != last ? 1 : 0;
        }
        stop.store(true);
        audio.join();
        return wrong;
    }

    CoreObject core;
    TestTopPatcher* top = nullptr;
};

}  // namespace

TEST_F(CoreFixture, ParametersAreNormalisedAndAppliedAtTheNextBlock)
{
    core.prepareToProcess(48000.0, 64);
    EXPECT_EQ(core.getNumParameters(), 2u);
    EXPECT_STREQ(core.getParameterName(1), "mode");
    EXPECT_STREQ(core.getParameterName(5), "bogus");
    EXPECT_EQ(core.convertToNormalizedParameterValue(1, 2.0), 1.0);
    EXPECT_EQ(core.convertFromNormalizedParameterValue(1, 0.3), 1.0);
    EXPECT_EQ(core.convertFromNormalizedParameterValue(1, 0.8), 2.0);
    EXPECT_EQ(core.constrainParameterValue(1, 7.0), 2.0);

    core.setParameterValueNormalized(1, 0.8);
    core.setParameterValueNormalized(0, 0.25);
    EXPECT_EQ(core.getParameterValue(1), 2.0) << "read back as set, at once";
    EXPECT_EQ(top->log.countOf(Seen::Parameter), 0u) << "queued for the patch, not applied yet";
    run(64);
    EXPECT_EQ(top->log.countOf(Seen::Parameter), 2u);
    EXPECT_EQ(core.getParameterValue(1), 2.0);
    EXPECT_EQ(core.getParameterNormalized(1), 1.0);
    EXPECT_EQ(core.getParameterValue(0), 0.25);
}

TEST_F(CoreFixture, LongBlocksRunInChunksOfThePreparedSize)
{
    core.prepareToProcess(48000.0, 64);
    core.setParameterValue(0, 0.5);
    Block block(200, 2, 1.0);
    core.process(block.ins.data(), 2, block.outs.data(), 2, 200);

    std::vector<Index> frames;
    for (std::size_t i = 0; i < top->log.count; ++i)
        if (top->log.items[i].kind == Seen::Process)
            frames.push_back(top->log.items[i].frames);
    EXPECT_EQ(frames, (std::vector<Index>{64, 64, 64, 8}));
    for (const auto& channel : block.data)
        for (double v : channel)
            ASSERT_EQ(v, 0.5);
    EXPECT_DOUBLE_EQ(core.getCurrentTime(), 200.0 * 1000.0 / 48000.0);
}

TEST_F(CoreFixture, UnpreparedEmptyAndOddBlocksAreSafe)
{
    Block before(16, 2, 0.7);
    core.process(before.ins.data(), 2, before.outs.data(), 2, 16);
    for (const auto& channel : before.data)
        for (double v : channel)
            EXPECT_EQ(v, 0.0) << "a block before preparation is silent";

    EXPECT_FALSE(core.prepareToProcess(std::nan(""), 64));
    EXPECT_FALSE(core.prepareToProcess(0.0, 64));
    EXPECT_FALSE(core.isPrepared());
    ASSERT_TRUE(core.prepareToProcess(44100.0, 32));

    Block empty(4, 2, 0.7);
    core.process(empty.ins.data(), 2, empty.outs.data(), 2, 0);
    EXPECT_EQ(empty.data[0][0], 0.7) << "a block of 0 samples touches nothing";
    EXPECT_EQ(core.getCurrentTime(), 0.0);

    // One input for a two-input patch, four outputs for a two-output patch, one sample.
    std::vector<double> in(1, 0.3), out0(1, 9.0), out1(1, 9.0), out2(1, 9.0), out3(1, 9.0);
    const double* ins[] = {in.data()};
    double* outs[] = {out0.data(), out1.data(), out2.data(), out3.data()};
    core.process(ins, 1, outs, 4, 1);
    EXPECT_EQ(out0[0], 0.3);
    EXPECT_EQ(out1[0], 0.0) << "a missing input reads zeros";
    EXPECT_EQ(out2[0], 0.0) << "outputs the patch does not have are zeroed";
    EXPECT_EQ(out3[0], 0.0);
}

TEST_F(CoreFixture, SaveSeesQueuedChangesWhileAudioIsStopped)
{
    core.prepareToProcess(44100.0, 64);
    core.setParameterValue(1, 0.0);
    double mode = -1.0;
    ASSERT_TRUE(core.getPreset()->findSubState("mode")->getDouble("value", mode));
    EXPECT_EQ(mode, 0.0);
}

TEST_F(CoreFixture, RestoreAndSaveWhileAudioRunsAreNeverLost)
{
    core.prepareToProcess(44100.0, 64);
    std::atomic<bool> stop{false};
    std::thread audio([&] {
        Block block(64);
        while (!stop.load()) {
            core.process(block.ins.data(), 2, block.outs.data(), 2, 64);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });

    for (double target : {0.0, 2.0, 1.0, 0.0}) {
        auto state = std::make_unique<PatcherState>();
        state->getSubState("mode").setDouble("value", target);
        core.setPreset(std::move(state));
        double saved = -1.0;
        auto snapshot = core.getPreset();
        ASSERT_FALSE(snapshot->isEmpty());
        ASSERT_TRUE(snapshot->findSubState("mode")->getDouble("value", saved));
        EXPECT_EQ(saved, target);
    }
    stop.store(true);
    audio.join();
}

TEST_F(CoreFixture, RestoresRightAfterABlockApplyAtOnce)
{
    // A host that stops audio and then saves or restores many instances must not wait for audio
    // to count as stopped.
    core.prepareToProcess(48000.0, 512);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 200; ++i) {
        run(512);
        const double target = i % 3;
        auto state = std::make_unique<PatcherState>();
        state->getSubState("mode").setDouble("value", target);
        core.setPreset(std::move(state));
        double saved = -1.0;
        ASSERT_TRUE(core.getPreset()->findSubState("mode")->getDouble("value", saved));
        ASSERT_EQ(saved, target) << i;
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LT(elapsed.count(), 2000) << "milliseconds for 200 restores";
}

TEST_F(CoreFixture, BlocksAreNeverSilencedByStateChangesFromOtherThreads)
{
    // A host prepared for long blocks that calls with short ones, while its message thread
    // restores and saves: every block runs the patch.
    core.prepareToProcess(48000.0, 1024);
    std::atomic<bool> stop{false};
    std::thread host([&] {
        for (int i = 0; !stop.load(); ++i) {
            auto state = std::make_unique<PatcherState>();
            state->getSubState("mode").setDouble("value", i % 3);
            core.setPreset(std::move(state));
            core.getPreset();
        }
    });
    int silent = 0;
    for (int i = 0; i < 4000; ++i) {
        Block block(64, 2, 0.5);
        core.process(block.ins.data(), 2, block.outs.data(), 2, 64);
        silent += block.data[0][0] == 0.0 ? 1 : 0;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    stop.store(true);
    host.join();
    EXPECT_EQ(silent, 0);
    EXPECT_EQ(core.getEngine().getDroppedEventCount(), 0u) << "every state applied was handed back to be freed";
}

TEST_F(CoreFixture, AStateRestoredBetweenBlocksReadsBackAtOnceAndReachesThePatchWhole)
{
    core.prepareToProcess(48000.0, 512);
    run(512);
    top->log.count = 0;
    auto state = std::make_unique<PatcherState>();
    state->getSubState("mode").setDouble("value", 0.0);
    state->getSubState("gain").setDouble("value", 0.25);
    core.setPreset(std::move(state));

    EXPECT_EQ(core.getParameterValue(0), 0.25);
    EXPECT_EQ(core.getParameterValue(1), 0.0);
    double gain = -1.0;
    ASSERT_TRUE(core.getPreset()->findSubState("gain")->getDouble("value", gain));
    EXPECT_EQ(gain, 0.25);
    EXPECT_EQ(top->log.countOf(Seen::PresetApplied), 0u) << "only a block runs the patch of a prepared core";

    Block block(64, 2, 1.0);
    core.process(block.ins.data(), 2, block.outs.data(), 2, 64);
    EXPECT_EQ(top->log.countOf(Seen::PresetApplied), 1u);
    EXPECT_EQ(block.data[0][0], 0.25) << "from the block's first sample";
}

TEST_F(CoreFixture, WhileReleasedTheCallerAppliesChanges)
{
    core.prepareToProcess(48000.0, 64);
    core.release();
    core.setParameterValue(0, 0.5);
    EXPECT_EQ(top->log.countOf(Seen::Parameter), 1u);
    Block silentBlock(16, 2, 0.7);
    core.process(silentBlock.ins.data(), 2, silentBlock.outs.data(), 2, 16);
    EXPECT_EQ(silentBlock.data[0][0], 0.0) << "a released core's blocks are silent";
    ASSERT_TRUE(core.prepareToProcess(48000.0, 64));
    run(64);
    EXPECT_EQ(top->log.countOf(Seen::Parameter), 1u);
}

TEST_F(CoreFixture, WithNoBlockNothingIsLostNorWaitedFor)
{
    // A host that keeps the plug-in prepared and runs no block (a suspended track, a stopped
    // engine) while its threads edit, restore and change programs thousands of times.
    core.prepareToProcess(48000.0, 64);
    PatcherState program;
    program.getSubState("gain").setDouble("value", 0.75);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3000; ++i)
        core.setParameterValue(0, (i % 10) * 0.1);
    for (int i = 0; i < 2000; ++i) {
        auto state = std::make_unique<PatcherState>();
        state->getSubState("mode").setDouble("value", i % 3);
        ASSERT_TRUE(core.setPreset(std::move(state)));
        ASSERT_EQ(core.getParameterValue(1), i % 3) << "read back at once, restore " << i;
        ASSERT_TRUE(core.setPreset(program));
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_LT(elapsed, std::chrono::seconds(2)) << "no call waits for a block";
    EXPECT_EQ(top->log.count, 0u) << "a prepared core's patch runs only in blocks";

    run(64);
    EXPECT_EQ(top->log.countOf(Seen::PresetApplied), 1u) << "only the newest state";
    EXPECT_EQ(core.getParameterValue(0), 0.75) << "the program, handed over after the edits";
    EXPECT_EQ(core.getParameterValue(1), 1999 % 3);
    EXPECT_FALSE(core.hasChangesOnTheirWay());
}

TEST_F(CoreFixture, StatesAndParameterChangesApplyInTheOrderTheyWereMade)
{
    struct Case {
        const char* name;
        bool setFirst;        // the parameter change before the state, else after
        bool stateSetsGain;   // whether the state holds a gain
        double expectedGain;
    };
    const Case cases[] = {
        {"a change, then a state that sets it", true, true, 0.25},
        {"a state that sets it, then a change", false, true, 0.5},
        {"a change, then a state that leaves it", true, false, 0.5},
        {"a state that leaves it, then a change", false, false, 0.5},
    };
    core.prepareToProcess(48000.0, 64);
    for (const auto& c : cases) {
        core.setParameterValue(0, 0.0);
        run(64);
        auto state = std::make_unique<PatcherState>();
        state->getSubState("mode").setDouble("value", 2.0);
        if (c.stateSetsGain)
            state->getSubState("gain").setDouble("value", 0.25);
        if (c.setFirst)
            core.setParameterValue(0, 0.5);
        core.setPreset(std::move(state));
        if (!c.setFirst)
            core.setParameterValue(0, 0.5);
        EXPECT_EQ(core.getParameterValue(0), c.expectedGain) << c.name << ": read before the block";
        run(64);
        EXPECT_EQ(core.getParameterValue(0), c.expectedGain) << c.name;
        EXPECT_EQ(core.getParameterValue(1), 2.0) << c.name;
    }
}

TEST_F(CoreFixture, AValueReadWhileTwoThreadsSetItIsTheOneThePatchEndsWith)
{
    core.prepareToProcess(48000.0, 64);
    int differing = 0;
    for (int trial = 0; trial < 2000 && differing == 0; ++trial) {
        std::atomic<int> ready{0};
        const auto setter = [&](double value) {
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
            core.setParameterValue(0, value);
        };
        std::thread a(setter, 0.25), b(setter, 0.75);
        a.join();
        b.join();
        const double read = core.getParameterValue(0);
        double saved = -1.0;
        core.getPreset()->findSubState("gain")->getDouble("value", saved);
        run(64);
        const double held = top->getParameterValue(0);
        differing += (read != held || saved != held) ? 1 : 0;
    }
    EXPECT_EQ(differing, 0);
}

TEST_F(CoreFixture, AChangeMadeRightAfterAStateIsNeverUndoneByIt)
{
    // A block may read the pending state just before a host thread hands one over and sets a value
    // after it, and the parameters just after: it takes the value, the next block the state.
    EXPECT_EQ(trialsEndingElsewhereWhileBlocksRun(3000, [&](int trial) {
                  auto state = std::make_unique<PatcherState>();
                  state->getSubState("mode").setDouble("value", 0.0);
                  core.setPreset(std::move(state));
                  const double last = 1.0 + trial % 2;
                  core.setParameterValue(1, last);
                  return last;
              }),
              0);
}

TEST(CoreOrder, TimedUntimedAndStateChangesEndWithTheNewestDueChange)
{
    // Each case makes two changes to "mode" (1 before them), with nothing run between them unless
    // the case says so, then runs 24 64-sample blocks at 48 kHz (32 ms). A time "now" is the next
    // block's start; "past" is 5 ms before it, "later" 2 ms after it. A read right after the
    // changes gives what the untimed changes and states made so far leave in force; at the end the
    // patch, a read and a save must all give `ends`, whatever the changes wait behind, and made
    // while the core is released as made while it runs.
    enum class Kind { Untimed, Now, Past, Later, NextBlockStart, WithinFirstSample, State };
    struct Change {
        Kind kind;
        double value;
    };
    struct Case {
        const char* name;
        Change first;
        int blocksBetween;
        Change second;
        double readRightAfter;
        double ends;
    };
    const Case cases[] = {
        {"timed now, then untimed", {Kind::Now, 0}, 0, {Kind::Untimed, 2}, 2, 2},
        {"timed now, then a state", {Kind::Now, 0}, 0, {Kind::State, 2}, 2, 2},
        {"untimed, then timed now", {Kind::Untimed, 2}, 0, {Kind::Now, 0}, 2, 0},
        {"a state, then timed now", {Kind::State, 2}, 0, {Kind::Now, 0}, 2, 0},
        {"timed now, then timed now", {Kind::Now, 0}, 0, {Kind::Now, 2}, 1, 2},
        {"timed in the past, then untimed", {Kind::Past, 0}, 0, {Kind::Untimed, 2}, 2, 2},
        {"timed in the past, then a state", {Kind::Past, 0}, 0, {Kind::State, 2}, 2, 2},
        {"untimed, then timed in the past", {Kind::Untimed, 2}, 0, {Kind::Past, 0}, 2, 0},
        {"a state, then timed in the past", {Kind::State, 2}, 0, {Kind::Past, 0}, 2, 0},
        {"timed later, then untimed", {Kind::Later, 0}, 0, {Kind::Untimed, 2}, 2, 0},
        {"timed later, then a state", {Kind::Later, 0}, 0, {Kind::State, 2}, 2, 0},
        {"timed later, then timed now", {Kind::Later, 0}, 0, {Kind::Now, 2}, 1, 0},
        {"timed now, then timed later", {Kind::Now, 0}, 0, {Kind::Later, 2}, 1, 2},
        {"timed later, then timed later", {Kind::Later, 0}, 0, {Kind::Later, 2}, 1, 2},
        // 0.4 sample after now: delivered in the first sample, yet due after the untimed change.
        {"timed within the first sample, then untimed", {Kind::WithinFirstSample, 0}, 0, {Kind::Untimed, 2}, 2, 0},
        // The timed change is taken into the schedule a block before it comes due, at the start of
        // the block that takes the second change.
        {"timed for a block start, a block, then untimed", {Kind::NextBlockStart, 0}, 1, {Kind::Untimed, 2}, 2, 2},
        {"timed for a block start, a block, then a state", {Kind::NextBlockStart, 0}, 1, {Kind::State, 2}, 2, 2},
        {"timed later, a block, then untimed", {Kind::Later, 0}, 1, {Kind::Untimed, 2}, 2, 0},
    };

    // What the changes wait behind, or when they are made. A block takes at most 64 list messages
    // (the engine's lists), and no more events than the engine has room for.
    struct Variant {
        const char* name;
        int listsAhead;
        bool engineFullAhead;
        bool madeWhileReleased;
    };
    const Variant variants[] = {
        {"nothing ahead", 0, false, false},
        {"65 lists ahead", 65, false, false},
        {"300 lists ahead", 300, false, false},
        // Timed "gain" changes, due 30 ms on, fill the engine; those it has no room for wait in the
        // queue ahead of the changes until the first come due.
        {"the engine full ahead", 0, true, false},
        {"made while released", 0, false, true},
    };

    constexpr double rate = 48000.0;
    constexpr Index frames = 64;
    const double blockMs = frames * 1000.0 / rate;
    for (const auto& variant : variants) {
        for (const auto& c : cases) {
            const std::string name = std::string(c.name) + ", " + variant.name;
            CoreObject core;
            auto patcher = std::make_unique<TestTopPatcher>();
            TestTopPatcher* top = patcher.get();
            core.setPatcher(std::move(patcher));
            core.prepareToProcess(rate, frames);
            const auto run = [&](int blocks) {
                if (!core.isPrepared())
                    core.prepareToProcess(rate, frames);
                Block block(frames);
                for (int i = 0; i < blocks; ++i)
                    core.process(block.ins.data(), 2, block.outs.data(), 2, frames);
            };
            run(8);
            ASSERT_EQ(top->getParameterValue(1), 1.0);

            if (variant.engineFullAhead) {
                const double due = core.getCurrentTime() + 30.0;
                for (int round = 0; round < 9; ++round) {
                    for (int i = 0; i < 1000; ++i)
                        core.setParameterValue(0, 0.5, due);
                    run(1);
                }
            }
            const number items[] = {1.0, 2.0};
            for (int i = 0; i < variant.listsAhead; ++i)
                ASSERT_TRUE(core.sendListMessage(tagHash("listin"), 0, items, 2));

            const auto make = [&](const Change& change) {
                if (variant.madeWhileReleased)
                    core.release();
                const double now = core.getCurrentTime();
                switch (change.kind) {
                case Kind::Untimed: core.setParameterValue(1, change.value); break;
                case Kind::Now: core.setParameterValue(1, change.value, now); break;
                case Kind::Past: core.setParameterValue(1, change.value, now - 5.0); break;
                case Kind::Later: core.setParameterValue(1, change.value, now + 2.0); break;
                case Kind::NextBlockStart: core.setParameterValue(1, change.value, now + blockMs); break;
                case Kind::WithinFirstSample: core.setParameterValue(1, change.value, now + 0.4 * 1000.0 / rate); break;
                case Kind::State: {
                    auto state = std::make_unique<PatcherState>();
                    state->getSubState("mode").setDouble("value", change.value);
                    core.setPreset(std::move(state));
                    break;
                }
                }
            };
            make(c.first);
            run(c.blocksBetween);
            make(c.second);
            // While released, callers apply what has come due themselves.
            EXPECT_EQ(core.getParameterValue(1), variant.madeWhileReleased ? top->getParameterValue(1) : c.readRightAfter)
                << name << ": read right after";

            run(24);
            double saved = -1.0;
            core.getPreset()->findSubState("mode")->getDouble("value", saved);
            EXPECT_EQ(top->getParameterValue(1), c.ends) << name << ": the patch";
            EXPECT_EQ(core.getParameterValue(1), c.ends) << name << ": a read";
            EXPECT_EQ(saved, c.ends) << name << ": a save";
        }
    }
}

TEST_F(CoreFixture, ChangesMadeOneAfterTheOtherWhileBlocksRunEndWithTheLast)
{
    // An untimed change and one timed in the past, made one after the other while blocks run: a
    // block may take the second and leave the first to the next block. The one made last holds.
    EXPECT_EQ(trialsEndingElsewhereWhileBlocksRun(20000, [&](int trial) {
                  if (trial % 2 == 0) {
                      core.setParameterValue(1, 2.0);
                      core.setParameterValue(1, 0.0, 0.0);
                      return 0.0;
                  }
                  core.setParameterValue(1, 0.0, 0.0);
                  core.setParameterValue(1, 2.0);
                  return 2.0;
              }),
              0);
}

namespace {

// A patch whose one parameter belongs to a child it creates while it initialises: before then it
// has none.
class ChildWithAParameter : public PatcherFrame {
public:
    ParameterIndex getNumOwnParameters() const override { return 1; }
    ConstCharPointer getParameterName(ParameterIndex) const override { return "depth"; }
    ConstCharPointer getParameterId(ParameterIndex) const override { return "depth"; }
    ParameterValue getParameterValue(ParameterIndex) override { return value; }
    void setParameterValue(ParameterIndex, ParameterValue v, MillisecondTime) override { value = v; }
    ParameterValue value = 0.0;
};

class ParentOfAParameter : public PatcherFrame {
public:
    Index getNumOutputChannels() const override { return 2; }
    ChildWithAParameter* child = nullptr;

protected:
    void createChildPatchers() override { child = addChild("child", std::make_unique<ChildWithAParameter>()); }
};

}  // namespace

TEST(CoreOrder, AParameterAddedWhileThePatchInitialisesKeepsTheOrder)
{
    CoreObject core;
    auto patcher = std::make_unique<ParentOfAParameter>();
    ParentOfAParameter* top = patcher.get();
    core.setPatcher(std::move(patcher));
    ASSERT_EQ(core.getNumParameters(), 1u);
    core.prepareToProcess(48000.0, 64);

    // Scheduled in the reverse of the order they were made in, due at one moment: the newer holds.
    const double at = core.getCurrentTime() + 0.5;
    core.getEngine().scheduleParameterChange(0, 0.75, false, at, 5);
    core.getEngine().scheduleParameterChange(0, 0.25, false, at, 3);
    Block block(64);
    core.process(block.ins.data(), 2, block.outs.data(), 2, 64);
    EXPECT_EQ(top->child->value, 0.75);
}

TEST_F(CoreFixture, ANewerChangeIsNeverReplacedByAnOlderOne)
{
    // Two threads set "mode" (to 1 and to 2) as fast as they can while a third restores states that
    // set it to 0. Once a set has returned, its change or a newer one is the newest of the
    // parameter for good: a thread that finds a newer set already returned (its ticket published
    // in `newestReturned`) must never find its own, older, change the newest again.
    core.prepareToProcess(48000.0, 64);
    std::atomic<std::uint64_t> newestReturned{0};
    std::atomic<bool> stop{false};
    std::atomic<int> wentBack{0};
    struct Last {
        std::uint64_t ticket = 0;
        double value = 0.0;
    };
    Last lastOf[2];
    const auto setter = [&](int who) {
        const double value = 1.0 + who;
        while (!stop.load(std::memory_order_relaxed)) {
            const std::uint64_t ticket = core.setParameterValue(1, value);
            lastOf[who] = {ticket, value};
            std::uint64_t seen = newestReturned.load();
            while (seen < ticket && !newestReturned.compare_exchange_weak(seen, ticket)) {
            }
            if (newestReturned.load() > ticket && core.isNewestChange(1, ticket))
                wentBack.fetch_add(1);
        }
    };
    PatcherState program;  // a borrowed state outlives the core's use of it
    program.getSubState("mode").setDouble("value", 0.0);
    program.getSubState("gain").setDouble("value", 0.5);
    std::thread a(setter, 0), b(setter, 1);
    std::thread restorer([&] {
        while (!stop.load(std::memory_order_relaxed))
            core.setPreset(program);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.store(true);
    a.join();
    b.join();
    restorer.join();
    EXPECT_EQ(wentBack.load(), 0);

    // The newest change is the last set returned, unless a state came after it.
    const Last& last = lastOf[0].ticket > lastOf[1].ticket ? lastOf[0] : lastOf[1];
    const double newest = core.isNewestChange(1, last.ticket) ? last.value : 0.0;
    EXPECT_EQ(core.getParameterValue(1), newest);
    run(64);
    double saved = -1.0;
    core.getPreset()->findSubState("mode")->getDouble("value", saved);
    EXPECT_EQ(top->getParameterValue(1), newest);
    EXPECT_EQ(core.getParameterValue(1), newest);
    EXPECT_EQ(saved, newest);
}
