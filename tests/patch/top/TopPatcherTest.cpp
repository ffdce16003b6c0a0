/*
 * Tests the top patcher inside a core object: its three parameters and their records, conversion
 * between plain and normalised values, setters that clamp and round, MIDI control changes, preset
 * round trips and the time kept by every child. Each test gets a fresh fixture prepared at 48 kHz
 * with 64-sample blocks, whose start-up reports are already thrown away. Reports reach the handler
 * only when the asynchronous listener is drained, so a test reads them through reports(), which
 * drains first.
 */
#include "patch/top/rnbomatic.h"
#include "platform/rnbo/CoreObject.h"
#include "tests/patch/top/DefaultPatchState.h"
#include "tests/support/TestPatchers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace RNBO;

namespace {

struct TopFixture : ::testing::Test {
    TopFixture()
    {
        // The listener exists before the patcher is installed, so installation and preparation
        // events reach the handler; the drain and clear at the end of the constructor discard
        // them.
        listener = core.createParameterInterface(ParameterEventInterface::Asynchronous, &handler);
        auto patcher = std::make_unique<rnbomatic>();
        // The core object owns the patcher after the move; top stays valid only as long as core
        // does.
        top = patcher.get();
        core.setPatcher(std::move(patcher));
        core.prepareToProcess(48000.0, 64);
        // Drain before clearing: events still queued in the listener would otherwise turn up in a
        // test's first reports().
        listener->drainEvents();
        handler.parameters.clear();
    }

    std::vector<ParameterEvent> reports()
    {
        listener->drainEvents();
        auto result = handler.parameters;
        handler.parameters.clear();
        return result;
    }

    // bytes always holds three values, but the patcher is told only `length` of them, so a test
    // can send a cut-short message; the event is timed at the core's current time.
    void controlChange(std::uint8_t status, std::uint8_t controller, std::uint8_t value, Index length = 3)
    {
        const std::uint8_t bytes[] = {status, controller, value};
        top->processMidiEvent(core.getCurrentTime(), 0, bytes, length);
    }

    testing_patch::RecordingHandler handler;
    CoreObject core;
    ParameterEventInterfaceUniquePtr listener;
    rnbomatic* top = nullptr;
};

}  // namespace

TEST_F(TopFixture, ParametersAndTheirRecords)
{
    EXPECT_EQ(top->getNumParameters(), 3u);
    const char* names[] = {"bypass", "SPHERE", "CONTOUR"};
    for (ParameterIndex i = 0; i < 3; ++i) {
        EXPECT_STREQ(top->getParameterName(i), names[i]);
        EXPECT_STREQ(top->getParameterId(i), names[i]);
    }
    // Indices past the last parameter give "bogus" as name and id and 0 as value.
    EXPECT_STREQ(top->getParameterName(3), "bogus");
    EXPECT_STREQ(top->getParameterId(1000), "bogus");
    EXPECT_EQ(top->getParameterValue(0), 0.0);
    EXPECT_EQ(top->getParameterValue(1), 1.0);
    EXPECT_EQ(top->getParameterValue(2), 1.0);
    EXPECT_EQ(top->getParameterValue(3), 0.0);

    // info starts with sentinel values so the test can tell which fields getParameterInfo writes:
    // index 3 writes none, bypass writes no enumeration.
    const char* sentinel[] = {"x"};
    ParameterInfo untouched;
    untouched.min = -7.0;
    untouched.enumValues = sentinel;
    ParameterInfo info = untouched;
    top->getParameterInfo(3, &info);
    EXPECT_EQ(info.min, -7.0);
    EXPECT_EQ(info.enumValues, sentinel);

    top->getParameterInfo(0, &info);
    EXPECT_EQ(info.max, 1.0);
    EXPECT_EQ(info.steps, 1);
    EXPECT_EQ(info.initialValue, 0.0);
    EXPECT_EQ(info.enumValues, sentinel) << "bypass has no enumeration to write";
    EXPECT_EQ(info.signalIndex, -1);
    EXPECT_EQ(info.ioType, IOTypeUndefined);

    // CONTOUR runs 0 to 2 in 3 steps, and its enumeration names are the digits.
    top->getParameterInfo(2, &info);
    EXPECT_EQ(info.max, 2.0);
    EXPECT_EQ(info.steps, 3);
    EXPECT_EQ(info.initialValue, 1.0);
    ASSERT_NE(info.enumValues, sentinel);
    EXPECT_STREQ(info.enumValues[2], "2");
}

TEST_F(TopFixture, NormalisationDenormalisationAndConstraint)
{
    struct Case {
        char op;  // t: to normalised, f: from normalised, c: constrain
        ParameterIndex index;
        double in, out;
    };
    // SPHERE and CONTOUR run 0 to 2 in three steps, rounding half up: 1.4 rounds to 1, normalised
    // 0.5; 1.5 rounds to 2, normalised 1.0. From normalised, 0.25 × 2 = 0.5 rounds to 1 but 0.2499
    // gives 0. Normalising bypass sends any value above 0 to 1, while constraining rounds 0.49 to
    // 0. Indices 4 and 5 name no parameter: normalising and constraining pass 9.3 through, and
    // from normalised only clamps to [0, 1].
    const Case cases[] = {
        {'t', 1, 1.4, 0.5}, {'t', 1, 1.5, 1.0}, {'t', 1, -3.0, 0.0}, {'t', 0, 0.0001, 1.0}, {'t', 0, 0.0, 0.0},
        {'t', 2, 0.49, 0.0}, {'t', 4, 9.3, 9.3},
        {'f', 2, 0.25, 1.0}, {'f', 2, 0.2499, 0.0}, {'f', 2, 0.75, 2.0}, {'f', 2, 7.0, 2.0}, {'f', 0, 0.01, 1.0},
        {'f', 0, 0.0, 0.0}, {'f', 5, 1.7, 1.0}, {'f', 5, -2.0, 0.0}, {'f', 5, 0.3, 0.3},
        {'c', 0, 0.5, 1.0}, {'c', 0, 0.49, 0.0}, {'c', 1, 2.7, 2.0}, {'c', 2, 0.5, 1.0}, {'c', 4, 9.3, 9.3},
    };
    for (const auto& c : cases) {
        const double result = c.op == 't' ? top->convertToNormalizedParameterValue(c.index, c.in)
                              : c.op == 'f' ? top->convertFromNormalizedParameterValue(c.index, c.in)
                                            : top->constrainParameterValue(c.index, c.in);
        EXPECT_EQ(result, c.out) << c.op << " " << c.index << " " << c.in;
    }
    EXPECT_EQ(core.convertToNormalizedParameterValue(0, 0.3), 1.0) << "through the core object";
    EXPECT_EQ(core.constrainParameterValue(0, 0.3), 0.0);
}

TEST_F(TopFixture, SettersClampRoundAndReportEveryValue)
{
    // Clamped to 0..2 and rounded half up; the last case repeats 2.0 to show a report is sent even
    // when the value does not change.
    const std::pair<double, double> cases[] = {{1.5, 2.0}, {1.4, 1.0}, {-3.0, 0.0}, {7.0, 2.0}, {2.0, 2.0}};
    for (auto [in, stored] : cases) {
        top->setSphere(in);
        EXPECT_EQ(top->getParameterValue(1), stored) << in;
        const auto sent = reports();
        ASSERT_EQ(sent.size(), 1u) << "reported even when unchanged";
        EXPECT_EQ(sent[0].index, 1);
        EXPECT_EQ(sent[0].value, stored);
    }
    // NaN is ignored: nothing is stored and nothing is reported.
    top->setContour(std::nan(""));
    top->setBypass(std::nan(""));
    EXPECT_EQ(top->getParameterValue(2), 1.0) << "a value that is not a number is ignored";
    EXPECT_TRUE(reports().empty());

    top->setBypass(0.6);
    EXPECT_EQ(top->getParameterValue(0), 1.0);

    // 0.5 ms ahead at 48 kHz is 0.5 × 48000 / 1000 = 24 samples.
    top->setParameterValue(7, 1.0, core.getCurrentTime() + 0.5);
    EXPECT_EQ(top->getSampleOffset(), 24) << "an unknown index still moves the time";
    EXPECT_EQ(top->getParameterOffset(top), 0u);
}

TEST_F(TopFixture, ControlChangesOnAnyChannelSetTheirParameters)
{
    struct Case {
        std::uint8_t controller, value;
        ParameterIndex index;
        double result;
    };
    // Controller 3 sets bypass, where any value above 0 gives 1; controller 1 sets SPHERE, 0–31
    // giving 0, 32–95 giving 1 and 96–127 giving 2; controller 2 sets CONTOUR, where 64 gives 1
    // and 127 gives 2. The status's low nibble carries the channel, and all 16 are tried.
    const Case cases[] = {
        {3, 0, 0, 0.0}, {3, 1, 0, 1.0}, {3, 127, 0, 1.0},
        {1, 31, 1, 0.0}, {1, 32, 1, 1.0}, {1, 95, 1, 1.0}, {1, 96, 1, 2.0}, {1, 0, 1, 0.0},
        {2, 64, 2, 1.0}, {2, 127, 2, 2.0},
    };
    for (std::uint8_t channel = 0; channel < 16; ++channel) {
        for (const auto& c : cases) {
            controlChange(static_cast<std::uint8_t>(0xB0 | channel), c.controller, c.value);
            EXPECT_EQ(top->getParameterValue(c.index), c.result) << int(c.controller) << " " << int(c.value) << " ch " << int(channel);
        }
    }
}

TEST_F(TopFixture, OtherMidiOnlyMovesTheTime)
{
    top->setSphere(2.0);
    reports();
    const double time = core.getCurrentTime() + 0.5;
    const std::uint8_t noteOn[] = {0x90, 1, 100};
    top->processMidiEvent(time, 0, noteOn, 3);
    // Controller 7 is not mapped; the two-byte message after it has no value byte, so neither may
    // change SPHERE or send a report.
    controlChange(0xB0, 7, 0);
    controlChange(0xB0, 1, 0, 2);  // cut short: no value to read
    EXPECT_EQ(top->getParameterValue(1), 2.0);
    EXPECT_TRUE(reports().empty());

    // The patcher's time moves to the note-on's time, although the note changed nothing else.
    top->processMidiEvent(time, 0, noteOn, 3);
    EXPECT_EQ(top->getCurrentTimeOfPatcher(), time);
}

TEST_F(TopFixture, StateHoldsTheThreeValuesAndRestoresThemThroughTheSetters)
{
    // The default state must match the stored text exactly; the length check pins it down a second
    // time.
    const std::string text = presetToJsonText(*core.getPreset());
    EXPECT_EQ(text, testing_patch::defaultPatchStateText);
    EXPECT_EQ(text.size(), 1755u);

    struct Case {
        const char* text;
        double bypass, sphere, contour;
    };
    // Cases run in order, each on top of the state the one before left. Missing keys, an empty
    // object, null and a non-number leave a parameter as it was. Values go through the setters:
    // 5.0 clamps to 2, 0.4 rounds to 0 and 0.6 to 1.
    const Case cases[] = {
        {R"({"SPHERE":{"value":2.0}})", 0, 2, 1},
        {R"({"CONTOUR":{"value":5.0},"bypass":{"value":0.4}})", 0, 2, 2},
        {R"({"CONTOUR":{},"SPHERE":null,"bypass":{"value":0.6}})", 1, 2, 2},
        {R"({"CONTOUR":{"value":"x"},"SPHERE":{"value":0}})", 1, 0, 2},
    };
    for (const auto& c : cases) {
        core.setPreset(presetFromJsonText(c.text));
        EXPECT_EQ(core.getParameterValue(0), c.bypass) << c.text;
        EXPECT_EQ(core.getParameterValue(1), c.sphere) << c.text;
        EXPECT_EQ(core.getParameterValue(2), c.contour) << c.text;
    }
}

TEST_F(TopFixture, EveryChildKeepsTheTimeOfTheBlock)
{
    // The mode lists carry no signal and the top patcher keeps their time itself; they keep it as
    // every other child does.
    std::vector<double> left(64, 0.1), right(64, -0.1);
    // The same buffers serve as input and output.
    const double* ins[] = {left.data(), right.data()};
    double* outs[] = {left.data(), right.data()};
    // Counted after preparation; after block b every child must be exactly 64 × (b + 1) samples
    // further on and must hold that block's start time.
    const SampleIndex before = top->getProcessedSampleCount();
    for (int block = 0; block < 3; ++block) {
        const MillisecondTime start = core.getCurrentTime();
        core.process(ins, 2, outs, 2, 64);
        for (Index i = 0; i < top->getNumChildren(); ++i) {
            const PatcherFrame* child = top->getChild(i);
            ASSERT_EQ(child->getProcessedSampleCount(), before + 64u * static_cast<SampleIndex>(block + 1)) << child->getPatchName();
            ASSERT_EQ(child->getCurrentTimeOfPatcher(), start) << child->getPatchName();
            ASSERT_EQ(child->getVectorSize(), 64u) << child->getPatchName();
            ASSERT_EQ(child->getSampleOffset(), 0) << child->getPatchName();
        }
    }
}
