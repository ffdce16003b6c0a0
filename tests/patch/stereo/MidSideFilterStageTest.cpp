/*
 * Tests for MidSideFilterStage and its reporting variant, run through StageRig, which wires the
 * stage to a RecordingEngine and prepares it for 64-sample blocks at 48000 Hz. StageRig sends one
 * list as both mode and filter settings: the first position chooses left/right, mid/side or
 * silence, and the next eight set two sections' type, frequency, gain in dB and Q. Outputs are
 * checked against cookbook reference filters, against sumDifference for the mid/side conversion,
 * and against a stage fed clean samples. The last test checks that processSeries gives, sample for
 * sample, what the same stages give one after another.
 */
#include "patch/stereo/MidSideFilterStage.h"
#include "patch/frame/WideLanes.h"
#include "tests/patch/stereo/FilterReference.h"
#include "tests/patch/stereo/RecordingEngine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using namespace RNBO;
using namespace stereo_test;

namespace {

constexpr double fs = 48000.0;
constexpr Index blockSize = 64;

using Channels = std::pair<std::vector<double>, std::vector<double>>;

template <typename Stage>
struct StageRig {
    StageRig()
    {
        stage.setEngineAndPatcher(&engine, nullptr);
        stage.initialize();
        stage.prepareToProcess(fs, blockSize, false);
    }

    void send(const list& settings)
    {
        // The stage is stamped with the engine time before each setter, and both read the same
        // list: the mode from its first position, the filters from the rest.
        stage.updateTime(engine.now);
        stage.setStageMode(settings);
        stage.updateTime(engine.now);
        stage.setStageFilters(settings);
    }

    // Runs the signals through the stage in blocks of `block` frames.
    Channels run(const std::vector<double>& left, const std::vector<double>& right, Index block = blockSize)
    {
        // Outputs start at 9.0 so a sample the stage never writes stands out instead of passing as
        // silence; every length given here is a whole multiple of `block`.
        std::vector<double> outLeft(left.size(), 9.0), outRight(left.size(), 9.0);
        for (std::size_t done = 0; done < left.size(); done += block) {
            const double* ins[] = {left.data() + done, right.data() + done};
            double* outs[] = {outLeft.data() + done, outRight.data() + done};
            stage.process(ins, 2, outs, 2, block);
        }
        return {outLeft, outRight};
    }

    RecordingEngine engine;
    Stage stage;
};

using PlainRig = StageRig<MidSideFilterStage>;

std::vector<double> scaled(const std::vector<double>& x, double k)
{
    std::vector<double> y(x.size());
    for (std::size_t i = 0; i < x.size(); ++i)
        y[i] = x[i] * k;
    return y;
}

// (a + b) x 0.707 and (a - b) x 0.707, element by element.
Channels sumDifference(const std::vector<double>& a, const std::vector<double>& b)
{
    // Applied twice, the 0.707 scaling gives 2 x 0.707 x 0.707 = 0.999698 rather than 1, the gain
    // a mid/side round trip shows in the mode test.
    Channels out{std::vector<double>(a.size()), std::vector<double>(a.size())};
    for (std::size_t i = 0; i < a.size(); ++i) {
        out.first[i] = (a[i] + b[i]) * 0.707;
        out.second[i] = (a[i] - b[i]) * 0.707;
    }
    return out;
}

void expectClose(const std::vector<double>& actual, const std::vector<double>& expected, double tolerance, const char* what)
{
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i)
        ASSERT_NEAR(actual[i], expected[i], tolerance) << what << ", sample " << i;
}

std::vector<double> items(const list& values) { return {values.begin(), values.end()}; }

const std::vector<double> left = noise(1024, 11);
const std::vector<double> right = noise(1024, 12);
const std::vector<double> silence(1024, 0.0);

}  // namespace

// With no settings sent the stage passes both channels unchanged, exposes no parameters and writes
// a preset with two null entries.
TEST(MidSideFilterStage, StartsAsAPassThroughInLeftRightMode)
{
    PlainRig rig;
    EXPECT_EQ(rig.run(left, right), std::make_pair(left, right));
    EXPECT_EQ(rig.stage.getNumParameters(), 0u);
    PatcherState state;
    rig.stage.getPreset(state);
    EXPECT_EQ(presetToJsonText(state), R"({"__sps":{"MS":null,"ST":null}})");
}

TEST(MidSideFilterStage, TheModeChoosesThePath)
{
    struct Case {
        list settings;
        double gain;  // 1: left/right, 0.999698: mid/side and back, 0: silence
    };
    // Modes from 1 up to below 2 take the left/right path, from 2 up to below 3 the mid/side path,
    // and anything else, including NaN, -infinity and an empty list, silences the output. The
    // sections are still pass-throughs, so only the path shows in the gain.
    const Case cases[] = {
        {{1.0}, 1.0}, {{1.5}, 1.0}, {{2.0}, 0.999698}, {{2.99}, 0.999698}, {{3.0}, 0.0},
        {{0.99}, 0.0}, {{std::nan("")}, 0.0}, {{-INFINITY}, 0.0}, {{}, 0.0},
    };
    for (const auto& c : cases) {
        PlainRig rig;
        rig.send(c.settings);
        const Channels out = rig.run(left, right);
        const std::string what = c.settings.empty() ? "empty list" : "mode " + std::to_string(c.settings[0]);
        expectClose(out.first, scaled(left, c.gain), 1e-15, what.c_str());
        expectClose(out.second, scaled(right, c.gain), 1e-15, what.c_str());
    }
}

TEST(MidSideFilterStage, MidSideListFiltersMidAndSide)
{
    PlainRig rig;
    // After the mode, each section takes four positions: type, frequency, gain in dB and Q. Type 4
    // is Peaking, and -0.3 dB becomes 10^(-0.3 / 20) = 0.966051, while the side section's 0 dB is
    // exactly 1.
    rig.send({2, 4, 150, -0.3, 3, 4, 150, 0, 3});
    const auto& f1 = rig.stage.getFilter1().generator;
    const auto& f2 = rig.stage.getFilter2().generator;
    EXPECT_EQ(f1.getFilterType(), Peaking);
    EXPECT_EQ(f1.getFrequency(), 150.0);
    EXPECT_NEAR(f1.getGain(), 0.966051, 1e-6);
    EXPECT_EQ(f1.getQ(), 3.0);
    EXPECT_EQ(f2.getFilterType(), Peaking);
    EXPECT_EQ(f2.getGain(), 1.0);

    const Channels out = rig.run(left, right);
    const Channels ms = sumDifference(left, right);
    // The expected output is built by hand: to mid and side, each through its reference filter,
    // then back with the same sum and difference.
    const std::vector<double> m = filtered(cookbook(4, 150, 3, -0.3, fs), ms.first);
    const std::vector<double> s = filtered(cookbook(4, 150, 3, 0.0, fs), ms.second);
    const Channels expected = sumDifference(m, s);
    expectClose(out.first, expected.first, 1e-12, "left");
    expectClose(out.second, expected.second, 1e-12, "right");
}

TEST(MidSideFilterStage, LeftRightListFiltersEachChannel)
{
    PlainRig rig;
    // Type 0 is a low-pass on the left and type 1 a high-pass on the right, each with Q 0.7071.
    rig.send({1, 0, 500, 0, 0.7071, 1, 2000, 0, 0.7071});
    const Channels out = rig.run(left, right);
    expectClose(out.first, filtered(cookbook(0, 500, 0.7071, 0, fs), left), 1e-12, "low-pass on the left");
    expectClose(out.second, filtered(cookbook(1, 2000, 0.7071, 0, fs), right), 1e-12, "high-pass on the right");
}

TEST(MidSideFilterStage, OutputsMayShareTheInputBuffers)
{
    // In left/right mode the sections write the outputs directly: in place, and with the
    // channels exchanged, the samples are the ones separate buffers get.
    const list settings{1, 0, 500, 0, 0.7071, 1, 2000, 0, 0.7071};
    PlainRig separate;
    separate.send(settings);
    const Channels expected = separate.run(left, right);
    for (const bool exchanged : {false, true}) {
        PlainRig rig;
        rig.send(settings);
        std::vector<double> a = left, b = right;
        for (std::size_t done = 0; done < a.size(); done += blockSize) {
            const double* ins[] = {a.data() + done, b.data() + done};
            // Both results are written back into a and b block by block: in place, or with the
            // left result going to b and the right to a.
            double* outs[] = {(exchanged ? b : a).data() + done, (exchanged ? a : b).data() + done};
            rig.stage.process(ins, 2, outs, 2, blockSize);
        }
        EXPECT_EQ(exchanged ? b : a, expected.first) << (exchanged ? "exchanged" : "in place");
        EXPECT_EQ(exchanged ? a : b, expected.second) << (exchanged ? "exchanged" : "in place");
    }
}

TEST(MidSideFilterStage, AShortListChangesOnlyThePositionsItHas)
{
    PlainRig rig;
    // Only a type and a frequency are given: a type of 0.9 acts as the low-pass of type 0, as the
    // reference check below shows, and gain and Q keep their defaults of 1.
    rig.send({1, 0.9, 500});
    const auto& f1 = rig.stage.getFilter1().generator;
    EXPECT_EQ(f1.getFilterType(), LowPass);
    EXPECT_EQ(f1.getFrequency(), 500.0);
    EXPECT_EQ(f1.getGain(), 1.0);
    EXPECT_EQ(f1.getQ(), 1.0);

    const Channels out = rig.run(left, right);
    expectClose(out.first, filtered(cookbook(0, 500, 1.0, 0, fs), left), 1e-12, "low-pass, Q kept at 1");
    EXPECT_EQ(out.second, right) << "the second section is still a pass-through";

    // A first type of 17.8 makes the first section a pass-through, the second type of -2.5 gives a
    // low-pass, and the 99s in positions ten and eleven change nothing.
    rig.send({2, 17.8, 700, 6, 2, -2.5, 900, 0, 0.5, 99, 99});
    EXPECT_EQ(f1.getFilterType(), PassThrough);
    EXPECT_EQ(rig.stage.getFilter2().generator.getFilterType(), LowPass);
    EXPECT_EQ(rig.stage.getFilter2().generator.getQ(), 0.5) << "positions after the ninth are ignored";
}

TEST(MidSideFilterStage, SettingsTakeEffectAtTheNextUpdatePoint)
{
    // Prepared for 64-sample blocks: update points every 64 samples. With 16-sample blocks, a
    // change after sample 80 is taken up at sample 128.
    PlainRig rig;
    // Running 80 samples first puts the settings change between the update points at 64 and 128.
    const std::vector<double> head(left.begin(), left.begin() + 80);
    const std::vector<double> tail(left.begin() + 80, left.begin() + 192);
    rig.run(head, head, 16);
    rig.send({1, 8, 1000, 0, 1, 15, 1000, 0, 1});
    const Channels out = rig.run(tail, tail, 16);
    // Samples before 128 pass unchanged; at 128 the new filter is in use, and the loop stops after
    // checking that sample.
    for (std::size_t i = 0; i < tail.size(); ++i) {
        if (i + 80 < 128)
            ASSERT_EQ(out.first[i], tail[i]) << "sample " << i + 80;
        else
            EXPECT_NE(out.first[i], tail[i]) << "sample " << i + 80;
        if (i + 80 == 128)
            break;
    }
    // The second section's type of 15 leaves the right channel unchanged even after the update
    // point.
    EXPECT_EQ(out.second, tail);
}

TEST(MidSideFilterStage, BadInputsAndSettingsGiveFiniteOutput)
{
    PlainRig rig, reference;
    const list settings{2, 5, 200, 6, 0.7, 10, 3000, -4, 2};
    rig.send(settings);
    reference.send(settings);
    // Apart from the mode and the two types, which match the earlier list, every item is NaN or
    // infinite and is dropped, so rig keeps the settings reference has.
    rig.send({2, 5, NAN, INFINITY, -INFINITY, 10, INFINITY, NAN, NAN});

    std::vector<double> badLeft = left, badRight = right, cleanLeft = left, cleanRight = right;
    // Infinity, NaN and -infinity at samples 5, 6, 300 and 301, and a subnormal 1e-315 at 400,
    // must each act as 0, so the reference gets zeros there.
    for (const std::size_t k : {5u, 6u, 300u, 301u}) {
        badLeft[k] = k % 2 != 0 ? INFINITY : std::nan("");
        badRight[k] = k % 2 != 0 ? std::nan("") : -INFINITY;
        cleanLeft[k] = cleanRight[k] = 0.0;
    }
    badLeft[400] = 1e-315;
    cleanLeft[400] = 0.0;

    const Channels out = rig.run(badLeft, badRight);
    const Channels expected = reference.run(cleanLeft, cleanRight);
    for (std::size_t i = 0; i < out.first.size(); ++i) {
        ASSERT_TRUE(std::isnormal(out.first[i]) || out.first[i] == 0.0) << i;
        ASSERT_TRUE(std::isnormal(out.second[i]) || out.second[i] == 0.0) << i;
    }
    EXPECT_EQ(out, expected) << "bad samples count as silence and bad settings are ignored";

    // Samples so large that the sections overflow: the sections restart and the output stays finite.
    rig.send({1, 10, 1000, 600, 1, 15, 1000, 0, 1});
    const Channels loud = rig.run(std::vector<double>(256, 1e300), std::vector<double>(256, 1e300));
    for (std::size_t i = 0; i < 256; ++i)
        ASSERT_TRUE(std::isfinite(loud.first[i]) && std::isfinite(loud.second[i])) << i;
}

TEST(ReportingMidSideFilterStage, ShowsEachSectionBeforeApplyingIt)
{
    StageRig<ReportingMidSideFilterStage> rig;
    // The reported lists must carry this engine time, 12.5.
    rig.engine.now = 12.5;
    rig.send({2, 4, 150, -0.3, 3, 4, 150, 0, 3});
    ASSERT_EQ(rig.engine.lists.size(), 2u);
    // The second section's list is reported first, and each list holds that section's four values
    // without the mode.
    const auto& second = rig.engine.lists[0];
    const auto& first = rig.engine.lists[1];
    EXPECT_EQ(second.tag, 0x41B39B70u);
    EXPECT_EQ(second.objectId, 0x47EDD902u);
    EXPECT_EQ(second.items, (std::vector<double>{4, 150, 0, 3}));
    EXPECT_EQ(second.time, 12.5);
    EXPECT_EQ(first.objectId, 0x47EDD8FFu);
    EXPECT_EQ(first.items, (std::vector<double>{4, 150, -0.3, 3}));
    EXPECT_EQ(rig.stage.getFilter1().generator.getFilterType(), Peaking) << "and applies them as every stage does";
}

TEST(ReportingMidSideFilterStage, MessageBoxesTakeListinAndAnnounceTheirContents)
{
    StageRig<ReportingMidSideFilterStage> rig;
    auto& stage = rig.stage;
    stage.initMessageLists();
    // Setting list 8 makes the stage report two lists: one on the object resolved below as
    // message_obj-5, then the new list itself.
    stage.setDisplayList8({5, 90, 0, 1});
    EXPECT_EQ(rig.engine.lists[0].items, (std::vector<double>{5, 350, -3.5, 0.5}));
    EXPECT_EQ(rig.engine.lists[0].objectId, 0x47EDD8FFu);
    EXPECT_EQ(rig.engine.lists[1].items, (std::vector<double>{5, 90, 0, 1}));

    // A number under the listin tag replaces that object's display list with the single value and
    // announces it stamped with the message time, 3.0; the list that follows does the same for
    // list 8, making four announcements.
    stage.processNumMessage(0x56C3E483u, 0x47EDD8FFu, 3.0, 7.0);
    EXPECT_EQ(items(stage.getDisplayList5()), (std::vector<double>{7.0}));
    EXPECT_EQ(rig.engine.lists.back().time, 3.0);
    stage.processListMessage(0x56C3E483u, 0x47EDD902u, 4.0, list{1, 2, 3});
    EXPECT_EQ(items(stage.getDisplayList8()), (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(rig.engine.lists.size(), 4u);

    // A list under another tag, and a number for an object the stage has no display list for, are
    // both ignored.
    stage.processListMessage(tagHash("listout"), 0x47EDD902u, 5.0, list{9});
    stage.processNumMessage(0x56C3E483u, tagHash("p_obj-57/message_obj-6"), 5.0, 9);
    EXPECT_EQ(rig.engine.lists.size(), 4u) << "other tags and objects change nothing";
    EXPECT_EQ(items(stage.getDisplayList8()), (std::vector<double>{1, 2, 3}));

    struct Name {
        MessageTag tag;
        const char* name;
    };
    // resolveTag maps each tag the stage uses back to its name, and gives null for an object it
    // does not have.
    const Name names[] = {{0x41B39B70u, "listout"}, {0x56C3E483u, "listin"}, {0x47EDD8FFu, "p_obj-57/message_obj-5"}, {0x47EDD902u, "p_obj-57/message_obj-8"}};
    for (const auto& n : names)
        EXPECT_STREQ(stage.resolveTag(n.tag), n.name);
    EXPECT_EQ(stage.resolveTag(tagHash("p_obj-57/message_obj-6")), nullptr);
}

namespace {

// Settings lists by mode; the last mid/side one passes the signal (for the cleaning of its sum).
const list midSideSettings[] = {{2, 6, 3000, -4, 2, 8, 700, 0, 1}, {2, 10, 1000, 600, 1, 3, 1000, 0, 1},
                                {2.5, 5, 350, -3.5, 0.5, 5, 90, 0, 1}, {2, 4, 150, -0.3, 3, 5, 90, 3, 1},
                                {2, 15, 1000, 0, 1, 15, 1000, 0, 1}};
const list leftRightSettings[] = {{1, 0, 500, 0, 0.7071, 1, 2000, 0, 0.7071}, {1, 7, 300, 3, 4, 14, 5000, -6, 0.4},
                                  {1.5, 12, 800, -2, 1, 13, 900, 2, 6}};
// Modes 0 and 3 both silence the output, whatever their sections hold.
const list silentSettings[] = {{0, 4, 150, 2, 3, 4, 150, 0, 3}, {3, 4, 150, -0.3, 3, 5, 90, 3, 1}};

enum class Modes { mixed, midSide, leftRight };

// `pick` varies with stage, series and call. In mixed mode pick % 4 chooses the kind, two in four
// being mid/side, and pick / 4 chooses the list: pick 5 gives leftRightSettings[1], pick 7 gives
// silentSettings[1].
const list& settingsFor(Modes modes, std::size_t pick)
{
    if (modes == Modes::midSide)
        return midSideSettings[pick % std::size(midSideSettings)];
    if (modes == Modes::leftRight)
        return leftRightSettings[pick % std::size(leftRightSettings)];
    switch (pick % 4) {
    case 0:
    case 2:
        return midSideSettings[pick / 4 % std::size(midSideSettings)];
    case 1:
        return leftRightSettings[pick / 4 % std::size(leftRightSettings)];
    default:
        return silentSettings[pick / 4 % std::size(silentSettings)];
    }
}

// Noise with samples the stages must clean or restart from.
std::vector<double> hardNoise(unsigned seed)
{
    // Odd seeds put infinity at 101 and NaN at 100 and 700, even seeds 1e300 at all three; a
    // subnormal 1e-315 goes to sample 400 or 401.
    std::vector<double> x = noise(1024, seed);
    for (const std::size_t k : {100u, 101u, 700u})
        x[k] = seed % 2 != 0 ? (k % 2 != 0 ? INFINITY : std::nan("")) : 1e300;
    x[400 + seed % 2] = 1e-315;
    // Through a mid/side pass-through the sum of these is subnormal and leaves the stage as 0.
    for (const std::size_t k : {10u, 30u, 600u})
        x[k] = seed % 2 != 0 ? 1e-310 : 4e-308;
    return x;
}

// Stages for a series, prepared for blocks of blockSize.
std::vector<std::unique_ptr<MidSideFilterStage>> makeStages(RecordingEngine& engine, Index count)
{
    // Every stage shares the one engine and is prepared the way StageRig prepares its stage.
    std::vector<std::unique_ptr<MidSideFilterStage>> stages;
    for (Index k = 0; k < count; ++k) {
        stages.push_back(std::make_unique<MidSideFilterStage>());
        stages.back()->setEngineAndPatcher(&engine, nullptr);
        stages.back()->initialize();
        stages.back()->prepareToProcess(fs, blockSize, false);
    }
    return stages;
}

// Series against their stages one after the other, in the code that runs now (`code`).
void expectSeriesToGiveTheSamplesOfStagesOneAfterTheOther(const std::string& code)
{
    // One series, or two side by side; mixed modes and sections, blocks shorter than prepared
    // (update points inside a call), settings changed between calls, samples the sections must
    // clean or restart from, outputs in place and with the channels exchanged, and a call longer
    // than prepared.
    struct Case {
        // One series, or two side by side, each with two channels of its own.
        Index series;
        Index count;
        // Frames per call: 200 exceeds the prepared 64, while 16, 24 and 48 put update points
        // inside calls.
        Index block;
        // Whether each series writes its left result into the second buffer and its right into the
        // first.
        bool exchanged;
        Modes modes;
    };
    const Case cases[] = {
        {1, 1, 64, false, Modes::mixed},   {1, 2, 16, true, Modes::mixed},      {1, 3, 64, false, Modes::mixed},
        {1, 4, 48, true, Modes::mixed},    {1, 5, 64, false, Modes::mixed},     {1, 8, 64, false, Modes::mixed},
        {1, 8, 16, true, Modes::mixed},    {1, 8, 200, false, Modes::mixed},    {1, 7, 24, false, Modes::mixed},
        {1, 8, 64, true, Modes::midSide},  {1, 6, 16, false, Modes::midSide},   {1, 4, 64, true, Modes::leftRight},
        {2, 2, 64, true, Modes::mixed},    {2, 2, 16, false, Modes::leftRight}, {2, 2, 48, true, Modes::midSide},
        {2, 3, 64, false, Modes::mixed},   {2, 2, 200, false, Modes::mixed},
    };
    // Four channels, two per series; seeds 21 and 23 are odd and carry infinity and NaN, while 22
    // and 24 carry 1e300.
    const std::vector<double> inputs[] = {hardNoise(21), hardNoise(22), hardNoise(23), hardNoise(24)};

    for (const Case& c : cases) {
        const std::string what = code + ", " + std::to_string(c.series) + " x " + std::to_string(c.count) + " stages, blocks of "
                                 + std::to_string(c.block) + ", modes " + std::to_string(static_cast<int>(c.modes));
        RecordingEngine engine;
        // The `together` stages run through processSeries and the `alone` stages run singly as the
        // reference; both get identical settings at identical times, so outputs and counts must
        // match.
        std::vector<std::unique_ptr<MidSideFilterStage>> together[2], alone[2];
        std::vector<MidSideFilterStage*> stages[2];
        std::vector<double> signals[4], expected[4];
        for (Index s = 0; s < c.series; ++s) {
            together[s] = makeStages(engine, c.count);
            alone[s] = makeStages(engine, c.count);
            for (auto& stage : together[s])
                stages[s].push_back(stage.get());
            for (Index ch = 2 * s; ch < 2 * s + 2; ++ch) {
                signals[ch] = inputs[ch];
                expected[ch].assign(inputs[ch].size(), 0.0);
            }
        }

        // Whole calls only: 1024 samples give 1000 with blocks of 200 and 1008 with blocks of 48.
        const std::size_t length = inputs[0].size() / c.block * c.block;
        std::vector<double> scratchL(c.block), scratchR(c.block);
        for (std::size_t done = 0; done < length; done += c.block) {
            MidSideFilterStage::Series series[2];
            for (Index s = 0; s < c.series; ++s) {
                // New settings every few calls, in every stage at once.
                if (done % (3 * c.block) == 0)
                    for (Index k = 0; k < c.count; ++k)
                        for (auto* owners : {&together[s], &alone[s]}) {
                            // The pick changes with stage, series and call index, so neighbouring
                            // stages and successive changes get different lists; changes come on
                            // calls 0, 3, 6 and so on.
                            const list& settings = settingsFor(c.modes, k + s + done / c.block);
                            (*owners)[k]->setStageMode(settings);
                            (*owners)[k]->setStageFilters(settings);
                        }

                // The stages one after the other: the last one into `expected`.
                const double* ins[] = {inputs[2 * s].data() + done, inputs[2 * s + 1].data() + done};
                double* outs[] = {expected[2 * s].data() + done, expected[2 * s + 1].data() + done};
                double* scratch[] = {scratchL.data(), scratchR.data()};
                for (Index k = 0; k < c.count; ++k) {
                    // The first stage reads the inputs, each later one reads and rewrites scratch
                    // in place, and only the last writes into expected.
                    alone[s][k]->process(ins, 2, k + 1 == c.count ? outs : scratch, 2, c.block);
                    ins[0] = scratch[0];
                    ins[1] = scratch[1];
                }
                // The series in place, or with the channels exchanged.
                double* a = signals[2 * s].data() + done;
                double* b = signals[2 * s + 1].data() + done;
                // The series gets its stage pointers and count, two input buffers, and two output
                // buffers that are the same buffers, in place or exchanged.
                series[s] = {stages[s].data(), c.count, a, b, c.exchanged ? b : a, c.exchanged ? a : b};
            }
            if (c.series == 2)
                MidSideFilterStage::processSeries(series[0], series[1], c.block);
            else
                MidSideFilterStage::processSeries(series[0], c.block);
        }

        for (Index s = 0; s < c.series; ++s) {
            const std::vector<double>& outLeft = signals[2 * s + (c.exchanged ? 1 : 0)];
            const std::vector<double>& outRight = signals[2 * s + (c.exchanged ? 0 : 1)];
            EXPECT_EQ(std::vector<double>(outLeft.begin(), outLeft.begin() + length),
                      std::vector<double>(expected[2 * s].begin(), expected[2 * s].begin() + length))
                << what << ", series " << s;
            EXPECT_EQ(std::vector<double>(outRight.begin(), outRight.begin() + length),
                      std::vector<double>(expected[2 * s + 1].begin(), expected[2 * s + 1].begin() + length))
                << what << ", series " << s;
            // Each stage in a series must also have counted as many processed samples as its lone
            // twin.
            for (Index k = 0; k < c.count; ++k)
                EXPECT_EQ(together[s][k]->getProcessedSampleCount(), alone[s][k]->getProcessedSampleCount()) << what;
        }
    }
}

}  // namespace

TEST(MidSideFilterStage, StagesInSeriesGiveTheSamplesOfStagesOneAfterTheOther)
{
    // In the baseline code, then in the AVX2 code where the processor has AVX2 (useAvx2 refuses
    // it elsewhere).
    wide::useAvx2(false);
    expectSeriesToGiveTheSamplesOfStagesOneAfterTheOther("baseline code");
    // useAvx2 returns whether the requested code is now in use, so it gives false on a processor
    // without AVX2.
    if (!wide::useAvx2(true))
        GTEST_SKIP() << "no AVX2 on this processor: the baseline code alone was checked";
    expectSeriesToGiveTheSamplesOfStagesOneAfterTheOther("AVX2 code");
}
