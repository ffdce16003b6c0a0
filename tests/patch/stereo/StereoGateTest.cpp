/*
 * Tests the stereo gate's load message tag and the names each instance resolves. It outputs
 * silence on both channels until its start-up clock, or a startup bang to its own load message
 * object, then passes audio bit-exactly. A channel opens only at a gate value of exactly 1, and
 * non-finite or subnormal samples are zeroed. OpenableGate writes the gate values directly, and
 * GateFixture prepares one "gate[2]" at 48 kHz in 64-frame blocks on a recording engine. GateHost
 * starts a gate inside a core object the way the top patcher does.
 */
#include "patch/stereo/StereoGate.h"
#include "platform/rnbo/CoreObject.h"
#include "tests/patch/stereo/FilterReference.h"
#include "tests/patch/stereo/RecordingEngine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace RNBO;
using stereo_test::RecordingEngine;

namespace {

// Lets a test set the gate values directly.
class OpenableGate : public StereoGate {
public:
    using StereoGate::StereoGate;
    void setGateValues(number first, number second)
    {
        // Writes the inherited fields directly, skipping the clock and message paths that normally
        // set them.
        gateValue1 = first;
        gateValue2 = second;
    }
};

struct GateFixture : ::testing::Test {
    GateFixture()
    {
        gate.setEngineAndPatcher(&engine, nullptr);
        gate.initialize();
        gate.prepareToProcess(48000.0, 64, false);
    }

    // Processes one block of (left, right) and returns the two outputs.
    std::pair<std::vector<double>, std::vector<double>> run(const std::vector<double>& in1, const std::vector<double>& in2)
    {
        // Outputs start at 9.0, which differs from both silence and the noise input, so an
        // unwritten sample shows.
        std::vector<double> outLeft(in1.size(), 9.0), outRight(in2.size(), 9.0);
        const double* ins[] = {in1.data(), in2.data()};
        double* outs[] = {outLeft.data(), outRight.data()};
        gate.process(ins, 2, outs, 2, in1.size());
        return {outLeft, outRight};
    }

    RecordingEngine engine;
    // The name decides which load message object's bangs this gate answers, as the startup bang
    // test relies on.
    OpenableGate gate{"gate[2]"};
    std::vector<double> left = stereo_test::noise(64, 3), right = stereo_test::noise(64, 4);
    std::vector<double> silence = std::vector<double>(64, 0.0);
};

// A top patcher that holds one gate and starts it the way the patch's top patcher does.
class GateHost : public PatcherFrame {
public:
    Index getNumInputChannels() const override { return 2; }
    Index getNumOutputChannels() const override { return 2; }
    StereoGate* gate = nullptr;

protected:
    void createChildPatchers() override { gate = addChild("gate", std::make_unique<StereoGate>("gate")); }
    void startup() override
    {
        gate->updateTime(getEngine()->getCurrentTime());
        // Scheduled at the patcher's current time plus zero, so the core delivers it before the
        // first block and that block already passes audio.
        getEngine()->scheduleClockEvent(gate->getEventTarget(), StereoGate::loadMessageClockId, gate->getCurrentTimeOfPatcher() + 0.0);
    }
    void processBlock(ConstSampleArray ins, SampleArray outs, Index frames) override
    {
        gate->process(ins, 2, outs, 2, frames);
    }
};

}  // namespace

TEST(StereoGateNames, EachInstanceKnowsItsLoadMessageObject)
{
    struct Case {
        const char* patchName;
        const char* objectName;
        ObjectTag tag;
    };
    // Each patch name has its own expected tag, which must resolve back to that instance's object
    // path.
    const Case cases[] = {
        {"gate[3]", "gate[3]/loadmess_obj-1", 0xE316B92Fu}, {"gate[2]", "gate[2]/loadmess_obj-1", 0x93DF3D2Eu},
        {"gate[1]", "gate[1]/loadmess_obj-1", 0x44A7C12Du}, {"gate", "gate/loadmess_obj-1", 0x5FDD659Eu},
    };
    for (const auto& c : cases) {
        StereoGate gate(c.patchName);
        gate.initialize();
        EXPECT_EQ(gate.getLoadMessageTag(), c.tag) << c.patchName;
        EXPECT_STREQ(gate.resolveTag(c.tag), c.objectName);
        EXPECT_STREQ(gate.resolveTag(0xF18A7415u), "startupbang");
        // An object path under a patch name other than the instance's own resolves to nullptr for
        // every gate here.
        EXPECT_EQ(gate.resolveTag(tagHash("gate[9]/loadmess_obj-1")), nullptr);
    }
}

TEST_F(GateFixture, SilentUntilTheStartUpClockThenExactPassThrough)
{
    EXPECT_EQ(run(left, right), std::make_pair(silence, silence));
    // A clock id other than the gate's start-up one leaves both outputs silent.
    gate.processClockEvent(0.0, clockId(0x01BE208Au), false, 0.0);
    EXPECT_EQ(run(left, right), std::make_pair(silence, silence)) << "another clock leaves it closed";

    // This id opens the gate, and from then on both outputs equal the inputs bit for bit.
    gate.processClockEvent(0.0, clockId(0x35360389u), false, 0.0);
    EXPECT_EQ(run(left, right), std::make_pair(left, right));
}

TEST_F(GateFixture, StartUpBangToItsOwnObjectOpensIt)
{
    // A startup bang to another gate's object, and a different tag to this gate's own object, both
    // leave it closed.
    gate.processBangMessage(tagHash("startupbang"), tagHash("gate[3]/loadmess_obj-1"), 0.0);
    gate.processBangMessage(tagHash("bangin"), tagHash("gate[2]/loadmess_obj-1"), 0.0);
    EXPECT_EQ(run(left, right), std::make_pair(silence, silence));
    gate.processBangMessage(tagHash("startupbang"), tagHash("gate[2]/loadmess_obj-1"), 0.0);
    EXPECT_EQ(run(left, right), std::make_pair(left, right));
}

TEST_F(GateFixture, OnlyAValueOfExactlyOneOpensAChannel)
{
    gate.setGateValues(1.0, 0.5);
    EXPECT_EQ(run(left, right), std::make_pair(left, silence));
    // Any value but exactly 1 closes the left channel: just above 1, 2, 0 and NaN alike.
    for (const double v : {1.0000001, 2.0, 0.0, std::nan("")}) {
        gate.setGateValues(v, 1.0);
        EXPECT_EQ(run(left, right), std::make_pair(silence, right)) << v;
    }
}

TEST_F(GateFixture, NaNsInfinitiesAndSubnormalsDoNotPass)
{
    // Opens the gate first, so only the bad samples, not the gate state, decide what gets zeroed.
    gate.fireStartupMessage();
    std::vector<double> bad = left, expected = left;
    bad[3] = std::nan("");
    bad[4] = INFINITY;
    bad[5] = -INFINITY;
    // Below the smallest normal double, so subnormal; it is zeroed just like NaN and the
    // infinities.
    bad[6] = 4e-320;
    for (int i = 3; i <= 6; ++i)
        expected[i] = 0.0;
    EXPECT_EQ(run(bad, right), std::make_pair(expected, right));
}

TEST(StereoGateInPatch, TheStartUpClockOpensTheGateBeforeTheFirstBlock)
{
    auto host = std::make_unique<GateHost>();
    GateHost* top = host.get();
    // The core takes ownership of the host; top stays a non-owning pointer for the check at the
    // end.
    CoreObject core(std::move(host));
    core.prepareToProcess(44100.0, 32);

    const std::vector<double> left = stereo_test::noise(32, 5), right = stereo_test::noise(32, 6);
    std::vector<double> outLeft(32), outRight(32);
    const double* ins[] = {left.data(), right.data()};
    double* outs[] = {outLeft.data(), outRight.data()};
    core.process(ins, 2, outs, 2, 32);
    EXPECT_EQ(outLeft, left);
    EXPECT_EQ(outRight, right);
    // After the first block the gate value is 1, set by the clock that startup scheduled.
    EXPECT_EQ(top->gate->getGateValue1(), 1.0);
}
