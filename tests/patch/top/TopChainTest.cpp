/*
 * Drives the whole top patcher through a core object at 48 kHz in 480-sample (10 ms) blocks. It
 * covers child order, the start-up transition that fades the output to 0.6 and back, a mode change
 * applied at its first clock, and overlapping changes sharing one fade ramp. It also covers the
 * bypass ramp ending in the bit-exact dry input, non-finite input passing only under full bypass,
 * and message and tag handling. Gains are measured against a twin run that differs in one setting,
 * so the signal's own content cancels out. Messages are drained between phases so each check sees
 * only new ones.
 */
#include "patch/modes/ModeListPatcher.h"
#include "patch/stereo/Limiter.h"
#include "tests/patch/top/TopChainSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

using namespace RNBO;
using testing_patch::TopRun;

namespace {

// Checks out[i] == gain(i) * reference[i] over [from, to) (relative to the reference's peak there),
// and that the reference carries signal there.
void expectScaled(const std::vector<double>& out, const std::vector<double>& reference, std::size_t from, std::size_t to,
                  double (*gain)(std::size_t), const char* what)
{
    // The tolerance scales with the reference's peak over the range, and a silent reference fails
    // outright so the comparison cannot pass vacuously.
    double peak = 0.0;
    for (std::size_t i = from; i < to; ++i)
        peak = std::max(peak, std::fabs(reference[i]));
    ASSERT_GT(peak, 1e-3) << what << ": the reference is silent";
    for (std::size_t i = from; i < to; ++i)
        ASSERT_NEAR(out[i], gain(i) * reference[i], peak * 1e-9) << what << " at sample " << i;
}

bool allFinite(const std::vector<double>& v)
{
    return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

// Returns the first event whose tag and object hashes both match, or nullptr if none does.
const MessageEvent* findMessage(const std::vector<MessageEvent>& messages, const char* tag, const char* object)
{
    for (const auto& m : messages)
        if (m.tag == tagHash(tag) && m.objectId == tagHash(object))
            return &m;
    return nullptr;
}

// Exact comparison of all seven limiter settings, so any value a mode change hands over shows as a
// difference.
bool sameSettings(const Limiter& a, const Limiter& b)
{
    return a.getInputGain() == b.getInputGain() && a.getOutputGain() == b.getOutputGain() && a.getLookahead() == b.getLookahead()
           && a.getCeiling() == b.getCeiling() && a.getAttackCoefficient() == b.getAttackCoefficient()
           && a.getReleaseFactor() == b.getReleaseFactor() && a.getStereoLink() == b.getStereoLink();
}

// A twin that starts with SPHERE and CONTOUR at 0: the start loaders still send mode 1 everywhere,
// but the re-send starts no transition, so it is the start-up chain without the dip.
struct UndippedRun : TopRun {
    // Set before any block runs; TopRun's constructor has only prepared the core.
    UndippedRun()
    {
        top->setSphere(0.0);
        top->setContour(0.0);
    }
};

}  // namespace

TEST(TopPatcherChildren, AreCreatedInMemberOrderWithTheirNames)
{
    const char* names[] = {
        "gate[3]", "DUMMY", "p_obj-120", "p_obj-90", "p_obj-46", "p_obj-86", "p_obj-68", "p_obj-42", "p_obj-41", "p_obj-40",
        "p_obj-39", "p_obj-57", "lim", "gate[2]", "early", "s[1]", "gate[1]", "FDN", "s[10]", "s", "s[2]", "s[3]", "s[4]",
        "s[5]", "s[6]", "s[7]", "s[8]", "s[9]", "c[6]", "c[5]", "gate", "p_obj-8", "p_obj-1", "p_obj-4", "p_obj-9", "c[4]",
        "c[2]", "c[1]", "c[12]", "c[11]", "c[3]", "c", "c[10]", "p_obj-23", "p_obj-49", "p_obj-16", "c[8]", "c[7]", "c[9]",
    };
    TopRun run;
    // Every child's parameters start at offset 3, after the top patcher's own three.
    ASSERT_EQ(run.top->getNumChildren(), std::size(names));
    for (Index i = 0; i < run.top->getNumChildren(); ++i) {
        EXPECT_STREQ(run.top->getChild(i)->getPatchName(), names[i]) << i;
        EXPECT_EQ(run.top->getChild(i)->getParameterOffsetInParent(), 3u) << names[i];
    }
    EXPECT_EQ(run.top->getNumParameters(), 3u);
}

TEST(TopPatcherChain, StartsWithOneTransitionDippingToSixTenths)
{
    TopRun dipped;
    UndippedRun plain;
    dipped.runUntil(400.0);
    plain.runUntil(400.0);
    for (auto* out : {&dipped.outL, &dipped.outR, &plain.outL, &plain.outR})
        EXPECT_TRUE(allFinite(*out));

    const std::size_t l100 = TopRun::sampleAt(100.0);
    // Over the first 100 ms (4800 samples) the gain falls linearly: 1 at sample 0, 0.8 at 2400,
    // 0.6 at 4800.
    expectScaled(dipped.outL, plain.outL, 0, l100, [](std::size_t i) { return 1.0 - 0.4 * static_cast<double>(i) / 4800.0; }, "falling");
    // Held at 0.6 from 100 to 150 ms, samples 4800 to 7200.
    expectScaled(dipped.outR, plain.outR, l100, TopRun::sampleAt(150.0), [](std::size_t) { return 0.6; }, "held");
    expectScaled(dipped.outL, plain.outL, TopRun::sampleAt(150.0), TopRun::sampleAt(250.0),
                 [](std::size_t i) { return 0.6 + 0.4 * static_cast<double>(i - 7200) / 4800.0; }, "rising");
    // From 250 ms on, the dipped run must equal the undipped one bit for bit.
    for (std::size_t i = TopRun::sampleAt(250.0); i < dipped.outL.size(); ++i) {
        ASSERT_EQ(dipped.outL[i], plain.outL[i]) << i;
        ASSERT_EQ(dipped.outR[i], plain.outR[i]) << i;
    }

    const auto messages = dipped.messages();
    const auto* shown = findMessage(messages, "valout", "number_obj-164");
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->value, 100.0) << "the fade time, shown as a whole number";
    int bangs = 0;
    // Expects two bangs at 150 ms, from button_obj-117 and then button_obj-167, in that order
    // among the drained events.
    for (const auto& m : messages)
        if (m.tag == tagHash("bangout") && (m.objectId == tagHash("button_obj-117") || m.objectId == tagHash("button_obj-167"))) {
            EXPECT_EQ(m.time, 150.0);
            EXPECT_EQ(m.objectId, tagHash(bangs++ == 0 ? "button_obj-117" : "button_obj-167"));
        }
    EXPECT_EQ(bangs, 2);
    EXPECT_TRUE(plain.messages().size() > 0);
}

TEST(TopPatcherChain, AModeChangeDipsAppliesTheModeAtItsFirstClockAndReturnsAfterItsSecond)
{
    TopRun changed;
    TopRun same;
    changed.runUntil(480.0);
    same.runUntil(480.0);
    // Drained and dropped, so the later searches only see messages from the change onward.
    changed.messages();
    // Child 12 is "lim" in the creation order checked in the first test.
    const auto& limiter = static_cast<const Limiter&>(*changed.top->getChild(12));
    const auto& sameLimiter = static_cast<const Limiter&>(*same.top->getChild(12));

    const double t0 = 480.0;
    // t0 = 480 ms is sample 23040, a block boundary; the twin run gets no change at that instant.
    changed.core.setParameterValue(RNBO::rnbomatic::sphereIndex, 2.0, t0);
    changed.runUntil(t0 + 100.0);
    same.runUntil(t0 + 100.0);
    expectScaled(changed.outL, same.outL, TopRun::sampleAt(t0), TopRun::sampleAt(t0 + 100.0),
                 [](std::size_t i) { return 1.0 - 0.4 * static_cast<double>(i - 23040) / 4800.0; }, "falling");
    EXPECT_TRUE(sameSettings(limiter, sameLimiter)) << "the old mode holds until the first clock";
    // The fade value itself still reads 1 while the output gain is at 0.6.
    EXPECT_EQ(changed.top->getFadeValue(), 1.0);

    changed.runUntil(t0 + 150.0);
    EXPECT_FALSE(sameSettings(limiter, sameLimiter)) << "the first clock hands mode 2 to the limiter";
    EXPECT_EQ(changed.top->getFadeValue(), 1.0);
    auto messages = changed.messages();
    const auto* box = findMessage(messages, "valout", "DUMMY/number_obj-27");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->value, 2.0);
    // The box shows the new mode at t0 + 100 ms, the first clock.
    EXPECT_EQ(box->time, t0 + 100.0);
    EXPECT_EQ(findMessage(messages, "bangout", "button_obj-117"), nullptr);

    changed.runUntil(t0 + 200.0);
    messages = changed.messages();
    const auto* bang = findMessage(messages, "bangout", "button_obj-117");
    ASSERT_NE(bang, nullptr);
    EXPECT_EQ(bang->time, t0 + 150.0);
    // From the second clock at t0 + 150 the fade value falls from 1 to 0 over 100 ms: 0.5 at t0 +
    // 200 and 0 at t0 + 250.
    EXPECT_NEAR(changed.top->getFadeValue(), 0.5, 1e-12);
    changed.runUntil(t0 + 250.0);
    EXPECT_EQ(changed.top->getFadeValue(), 0.0);
    EXPECT_TRUE(allFinite(changed.outL) && allFinite(changed.outR));
}

TEST(TopPatcherChain, OverlappingChangesShareTheFadeRampAndCancelNothing)
{
    TopRun run;
    run.runUntil(300.0);
    run.messages();
    const double t0 = 300.0;
    // SPHERE changes at t0 and CONTOUR 40 ms later, while the first transition is still under way.
    run.core.setParameterValue(RNBO::rnbomatic::sphereIndex, 0.0, t0);
    run.core.setParameterValue(RNBO::rnbomatic::contourIndex, 2.0, t0 + 40.0);
    // Fade value at block starts: up from 0 (t0), re-aimed at 1 from 0.4 (t0 + 40), held from
    // t0 + 140, down from 1 at the SPHERE second clock (t0 + 150), re-aimed at 0 from 0.6 at the
    // CONTOUR second clock (t0 + 190), down at t0 + 290.
    const std::pair<double, double> expected[] = {
        {t0 + 20.0, 0.2}, {t0 + 40.0, 0.4}, {t0 + 90.0, 0.7}, {t0 + 140.0, 1.0}, {t0 + 150.0, 1.0},
        {t0 + 170.0, 0.8}, {t0 + 190.0, 0.6}, {t0 + 240.0, 0.3}, {t0 + 290.0, 0.0}, {t0 + 320.0, 0.0},
    };
    // Every checkpoint is a multiple of 10 ms, so runUntil stops exactly on the block boundary
    // where the fade value is read.
    for (auto [ms, value] : expected) {
        run.runUntil(ms);
        EXPECT_NEAR(run.top->getFadeValue(), value, 1e-12) << ms;
    }
    const auto messages = run.messages();
    const auto* sphereBox = findMessage(messages, "valout", "DUMMY/number_obj-27");
    const auto* contourBox = findMessage(messages, "valout", "DUMMY/number_obj-13");
    ASSERT_TRUE(sphereBox != nullptr && contourBox != nullptr);
    // Each box updates 100 ms after its own change: SPHERE at t0 + 100 and CONTOUR at t0 + 140.
    EXPECT_EQ(sphereBox->time, t0 + 100.0);
    EXPECT_EQ(contourBox->time, t0 + 140.0);
    EXPECT_EQ(contourBox->value, 2.0);
}

TEST(TopPatcherChain, BypassGivesTheDryInputExactlyAfterItsRamp)
{
    TopRun run;
    run.runUntil(300.0);
    run.messages();
    run.core.setParameterValue(RNBO::rnbomatic::bypassIndex, 1.0, 300.0);
    run.runUntil(360.0);
    const auto messages = run.messages();
    const auto* toggle = findMessage(messages, "valout", "toggle_obj-107");
    ASSERT_NE(toggle, nullptr);
    EXPECT_EQ(toggle->value, 1.0);
    const std::size_t from = TopRun::sampleAt(300.0);
    // Ten samples into the ramp, the output is still a mix rather than the dry input.
    EXPECT_NE(run.outL[from + 10], TopRun::inputSample(0, from + 10)) << "still ramping";
    // From 330 ms, 30 ms after the change, both outputs are the host input bit for bit.
    for (std::size_t i = TopRun::sampleAt(330.0); i < run.outL.size(); ++i) {
        ASSERT_EQ(run.outL[i], TopRun::inputSample(0, i)) << i;
        ASSERT_EQ(run.outR[i], TopRun::inputSample(1, i)) << i;
    }
}

namespace {

// Host input with three bad samples (NaN, +inf, -inf) and a whole block of NaN, from 300 ms on.
void damageInput(std::size_t i, double& left, double& right)
{
    const double inf = std::numeric_limits<double>::infinity();
    const std::size_t from = TopRun::sampleAt(300.0);
    if (i == from + 7)
        left = std::nan("");
    if (i == from + 100)
        right = inf;
    if (i == from + 333)
        left = -inf;
    if (i >= from + 960 && i < from + 1440)
        left = right = std::nan("");
}

}  // namespace

TEST(TopPatcherChain, NonFiniteInputLeavesOnlyWhenBypassIsFullyOn)
{
    struct Case {
        const char* what;
        double bypassAtMs;  // bypass set to 1 then (negative: never)
        bool dryAsItIs;     // from 100 ms on the output is the input as it is, else always finite
    };
    const Case cases[] = {
        {"bypass off", -1.0, false},
        {"bypass on", 0.0, true},
        {"bypass ramping across the bad samples", 300.0, false},
    };
    for (const Case& c : cases) {
        TopRun run;
        run.alterInput = damageInput;
        // A negative time leaves bypass at 0 for the whole run.
        if (c.bypassAtMs >= 0.0)
            run.core.setParameterValue(RNBO::rnbomatic::bypassIndex, 1.0, c.bypassAtMs);
        run.runUntil(400.0);
        std::size_t nonFinite = 0;
        for (std::size_t i = 0; i < run.outL.size(); ++i)
            nonFinite += (std::isfinite(run.outL[i]) ? 0 : 1) + (std::isfinite(run.outR[i]) ? 0 : 1);
        if (!c.dryAsItIs) {
            EXPECT_EQ(nonFinite, 0u) << c.what;
            continue;
        }
        // Three single bad samples plus 480 NaN samples on each of two channels give 3 + 960 = 963
        // non-finite outputs.
        EXPECT_EQ(nonFinite, 963u) << c.what;
        // memcmp compares bits, so even the NaN samples must come out with exactly the pattern
        // they went in with.
        for (std::size_t i = TopRun::sampleAt(100.0); i < run.outL.size(); ++i) {
            double left = TopRun::inputSample(0, i);
            double right = TopRun::inputSample(1, i);
            damageInput(i, left, right);
            ASSERT_EQ(std::memcmp(&run.outL[i], &left, sizeof left), 0) << c.what << " at " << i;
            ASSERT_EQ(std::memcmp(&run.outR[i], &right, sizeof right), 0) << c.what << " at " << i;
        }
    }
}

TEST(TopPatcherMessages, ObjectsAnswerTheirMessages)
{
    TopRun run;
    run.runUntil(300.0);
    run.messages();
    auto send = [&](const char* tag, const char* object, double value) {
        run.core.sendNumMessage(tagHash(tag), tagHash(object), value);
    };
    auto shownFadeTime = [&]() {
        // Output length / 48 is the processed time in ms; 10 ms more is exactly one further block
        // when aligned.
        run.runUntil(static_cast<double>(run.outL.size()) / 48.0 + 10.0);
        const auto messages = run.messages();
        const auto* m = findMessage(messages, "valout", "number_obj-164");
        return m != nullptr ? m->value : -1.0;
    };

    // With format 6.7 the box shows 12.5 as sent; after format 0 it shows 12.0.
    send("format", "number_obj-164", 6.7);
    send("valin", "number_obj-164", 12.5);
    EXPECT_EQ(shownFadeTime(), 12.5);
    send("format", "number_obj-164", 0.0);
    send("valin", "number_obj-164", 12.5);
    EXPECT_EQ(shownFadeTime(), 12.0);

    const double rampTimes[] = {50.0, 7.0};
    // The two-item list {50, 7} is echoed back as a listout of length 2.
    run.core.sendListMessage(tagHash("listin"), tagHash("message_obj-106"), rampTimes, 2);
    send("valin", "toggle_obj-107", 0.2);
    const double start = static_cast<double>(run.outL.size()) / 48.0;
    run.runUntil(start + 10.0);
    auto messages = run.messages();
    const auto* echo = findMessage(messages, "listout", "message_obj-106");
    ASSERT_NE(echo, nullptr);
    EXPECT_EQ(echo->listLength, 2u);
    EXPECT_EQ(echo->listItems[1], 7.0);
    const auto* toggle = findMessage(messages, "valout", "toggle_obj-107");
    ASSERT_NE(toggle, nullptr);
    EXPECT_EQ(toggle->value, 1.0);
    EXPECT_EQ(run.core.getParameterValue(0), 0.0) << "the toggle moves the ramp, not the parameter";
    EXPECT_NEAR(run.top->getBypassRampValue(), 0.2, 1e-12) << "a 50 ms ramp, 10 ms in";
    run.runUntil(start + 60.0);
    EXPECT_EQ(run.top->getBypassRampValue(), 1.0);

    // A value of −3 shows as 1 on this toggle, as 0.2 did on the other one.
    send("valin", "toggle_obj-77", -3.0);
    send("bangin", "button_obj-167", 0.0);
    run.core.sendBangMessage(tagHash("bangin"), tagHash("button_obj-167"));
    // After the startup bangs to the two preset objects, both pipe delays read 150.
    run.core.sendBangMessage(tagHash("startupbang"), tagHash("xFadePreset_SilenceTime"));
    run.core.sendBangMessage(tagHash("startupbang"), tagHash("xFadePreset_FadeTime"));
    run.runUntil(start + 70.0);
    messages = run.messages();
    const auto* other = findMessage(messages, "valout", "toggle_obj-77");
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->value, 1.0);
    EXPECT_NE(findMessage(messages, "bangout", "button_obj-167"), nullptr);
    EXPECT_EQ(run.top->getSpherePipeDelay(), 150.0) << "the silence share reaches the pipe delay";
    EXPECT_EQ(run.top->getContourPipeDelay(), 150.0);
}

TEST(TopPatcherMessages, TagsResolveToTheTopPatchersNamesThenTheChildrensElseEmpty)
{
    TopRun run;
    const char* names[] = {
        "setup", "message_obj-106", "valin", "format", "listout", "xFadePreset_FadeTime", "listin", "bangin",
        "toggle_obj-107", "bangout", "button_obj-117", "button_obj-167", "xFadePreset_SilenceTime", "number_obj-164",
        "valout", "toggle_obj-77", "loadmess_obj-118", "loadmess_obj-119", "startupbang",
        "s[1]/message_obj-5", "DUMMY/number_obj-27", "c[9]/message_obj-6",
    };
    // Each name, whether one of the top patcher's objects, a tag or a child's object path,
    // resolves to itself.
    for (const char* name : names)
        EXPECT_STREQ(run.top->resolveTag(tagHash(name)), name);
    // An unknown tag gives an empty string here, where the gate gave nullptr.
    EXPECT_STREQ(run.top->resolveTag(tagHash("no such object")), "");
    EXPECT_EQ(run.top->getNumMessages(), 0u);
}
