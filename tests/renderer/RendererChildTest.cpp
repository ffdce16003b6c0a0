// The renderer child "DUMMY": its tags, number boxes and messages, the rendering mode its boxes
// select, and its blocks through the engine.

#include "patch/renderer/RNBOSubpatcher_DUMMY.h"
#include "tests/renderer/RendererServicesFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

using namespace RNBO;

// One recorded sendNumMessage call, compared field by field, so a whole sequence of calls can be
// checked with one EXPECT_EQ.
struct SentNumber {
    MessageTag tag;
    ObjectTag objectId;
    number value;
    MillisecondTime time;

    bool operator==(const SentNumber& o) const
    {
        return tag == o.tag && objectId == o.objectId && value == o.value && time == o.time;
    }
};

// An engine that ignores every call except number messages, which it records in order; its clock
// is the field `now`, set by the test.
class NumberRecordingEngine : public EngineInterface {
public:
    MillisecondTime getCurrentTime() override { return now; }
    void scheduleClockEvent(PatcherEventTarget*, ClockId, MillisecondTime) override {}
    void scheduleValueClockEvent(PatcherEventTarget*, ClockId, MillisecondTime, ParameterValue) override {}
    void flushClockEvents(PatcherEventTarget*, ClockId, bool) override {}
    void scheduleParameterResend(ParameterIndex, MillisecondTime) override {}
    void sendNumMessage(MessageTag tag, ObjectTag objectId, number payload, MillisecondTime time) override
    {
        sent.push_back({tag, objectId, payload, time});
    }
    void sendListMessage(MessageTag, ObjectTag, const list&, MillisecondTime) override {}
    void sendBangMessage(MessageTag, ObjectTag, MillisecondTime) override {}
    void sendDataRefUpdated(DataRefIndex) override {}
    void notifyParameterValueChanged(ParameterIndex, ParameterValue, bool) override {}
    void presetTouched() override {}

    MillisecondTime now = 0.0;
    std::vector<SentNumber> sent;
};

// Each constant equals tagHash of a name, which the static_assert below checks at compile time.
constexpr ObjectTag contourTag = 1258833447u;
constexpr ObjectTag sphereTag = 1258899050u;
constexpr MessageTag valin = 631277446u;
constexpr MessageTag format = 927111127u;
constexpr MessageTag valout = 3439507757u;
constexpr MessageTag setup = 401812605u;

class RendererChildTest : public renderer_test::RendererServicesFixture {
protected:
    void SetUp() override
    {
        RendererServicesFixture::SetUp();
        // The child runs with the recording engine and no parent patcher, and is initialised again
        // before each test.
        child.setEngineAndPatcher(&engine, nullptr);
        child.initialize();
    }

    NumberRecordingEngine engine;
    RNBOSubpatcher_DUMMY child;
};

TEST_F(RendererChildTest, KnowsItsTagsAndChannels)
{
    static_assert(tagHash("DUMMY/number_obj-13") == contourTag && tagHash("DUMMY/number_obj-27") == sphereTag);
    static_assert(tagHash("valin") == valin && tagHash("format") == format && tagHash("valout") == valout &&
                  tagHash("setup") == setup);
    const struct {
        MessageTag tag;
        const char* name;
    } names[] = {{setup, "setup"}, {valin, "valin"}, {format, "format"}, {contourTag, "DUMMY/number_obj-13"},
                 {sphereTag, "DUMMY/number_obj-27"}, {valout, "valout"}};
    for (const auto& n : names)
        EXPECT_STREQ(child.resolveTag(n.tag), n.name);
    EXPECT_EQ(child.resolveTag(tagHash("listin")), nullptr);

    EXPECT_EQ(child.getNumInputChannels(), 6u);
    EXPECT_EQ(child.getNumOutputChannels(), 6u);
    EXPECT_EQ(child.getNumParameters(), 0u);
    // After preparing at 48 kHz with 256 frames, the child's own getters still report 44100 and 0,
    // while its inner engine holds the given rate and block size.
    child.prepareToProcess(48000.0, 256, false);
    EXPECT_EQ(child.getSampleRate(), 44100.0);
    EXPECT_EQ(child.getMaxBlockSize(), 0u);
    EXPECT_EQ(child.engine.getSampleRate(), 48000);
    EXPECT_EQ(child.engine.getBlockSize(), 256);
}

TEST_F(RendererChildTest, BoxesStoreTheirValuesByFormatAndReportThem)
{
    // The sphere box has format 6 before startBoxes. Starting sets both formats to 0 and sends a
    // setup of 1.0 for each box, stamped with the current time of 20.
    EXPECT_EQ(child.getSphereBox().getFormat(), 6);
    engine.now = 20.0;
    child.updateTime(20.0);
    child.startBoxes();
    EXPECT_EQ(engine.sent, (std::vector<SentNumber>{{setup, contourTag, 1.0, 20.0}, {setup, sphereTag, 1.0, 20.0}}));
    EXPECT_EQ(child.getContourBox().getFormat(), 0);
    EXPECT_EQ(child.getSphereBox().getFormat(), 0);

    struct Step {
        MessageTag tag;
        ObjectTag box;
        number payload;
        number sphere;              // values after the message
        number contour;
        std::int64_t sphereFormat;
        bool reports;               // a "valout" of the stored value follows
    };
    const number nan = std::numeric_limits<number>::quiet_NaN();
    // The steps run in order, each on the state the one before left. At format 0 values are
    // truncated: 1.7 gives 1.0 and -0.9 gives -0.0. A format of 9 is ignored, -3 gives 0, and 2.9
    // gives 2. NaN or infinite input is dropped without a report, and an unknown box or tag
    // changes nothing.
    const Step steps[] = {
        {valin, sphereTag, 1.7, 1.0, 0.0, 0, true},
        {valin, contourTag, -0.9, 1.0, -0.0, 0, true},
        {format, sphereTag, 6.0, 1.0, 0.0, 6, false},
        {valin, sphereTag, 1.7, 1.7, 0.0, 6, true},
        {format, sphereTag, 9.0, 1.7, 0.0, 6, false},
        {format, sphereTag, -3.0, 1.7, 0.0, 0, false},
        {format, sphereTag, 2.9, 1.7, 0.0, 2, false},
        {format, sphereTag, nan, 1.7, 0.0, 2, false},
        {valin, sphereTag, nan, 1.7, 0.0, 2, false},
        {valin, sphereTag, std::numeric_limits<number>::infinity(), 1.7, 0.0, 2, false},
        {valin, tagHash("DUMMY/number_obj-14"), 2.0, 1.7, 0.0, 2, false},
        {tagHash("listin"), sphereTag, 2.0, 1.7, 0.0, 2, false},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << s.tag << " " << s.box << " " << s.payload);
        engine.sent.clear();
        child.processNumMessage(s.tag, s.box, 30.0, s.payload);
        EXPECT_EQ(child.getSphereBox().getValue(), s.sphere);
        EXPECT_EQ(child.getContourBox().getValue(), s.contour);
        EXPECT_EQ(child.getSphereBox().getFormat(), s.sphereFormat);
        if (s.reports) {
            // A report carries the value as stored, not the payload that was sent.
            const number stored = s.box == sphereTag ? s.sphere : s.contour;
            EXPECT_EQ(engine.sent, (std::vector<SentNumber>{{valout, s.box, stored, 30.0}}));
        } else {
            EXPECT_TRUE(engine.sent.empty());
        }
    }
}

TEST_F(RendererChildTest, BlocksRenderTheModeOfTheBoxes)
{
    // Worked values: 0,0 gives mode 4; 1,0 gives 7; 1.7,0 gives 9; 0,1 gives 5; 2,2 gives 12. A
    // sphere of ±1e12 saturates at the int32 limits (the negative one offset by 4), while 1e308 on
    // both gives 4.
    const struct {
        number sphere;
        number contour;
        std::int32_t mode;
    } cases[] = {
        {0.0, 0.0, 4}, {2.0, 2.0, 12}, {1.0, 0.0, 7}, {1.7, 0.0, 9}, {0.0, 1.0, 5},
        {1e308, 1e308, 4}, {1e12, 0.0, std::numeric_limits<std::int32_t>::max()},
        {-1e12, 0.0, std::numeric_limits<std::int32_t>::min() + 4},
    };
    // A NaN sphere selects mode 4, the same as 0,0.
    EXPECT_EQ(CustomSubpatcher::renderingMode(std::numeric_limits<number>::quiet_NaN(), 1.0), 4);
    child.prepareToProcess(44100.0, 64, false);
    takeRows();
    std::vector<double> in(64, 0.0);
    std::vector<double> out(64, 99.0);
    const double* ins[6] = {in.data(), in.data(), in.data(), in.data(), in.data(), in.data()};
    double* outs[6] = {out.data(), out.data(), out.data(), out.data(), out.data(), out.data()};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sphere << ", " << c.contour);
        EXPECT_EQ(CustomSubpatcher::renderingMode(c.sphere, c.contour), c.mode);
        // Both formats are set to 6 first, so the values are stored as given rather than
        // truncated; the block then runs in the mode the two boxes select.
        child.processNumMessage(format, sphereTag, 0.0, 6.0);
        child.processNumMessage(format, contourTag, 0.0, 6.0);
        child.processNumMessage(valin, sphereTag, 0.0, c.sphere);
        child.processNumMessage(valin, contourTag, 0.0, c.contour);
        child.process(ins, 6, outs, 6, 64);
        EXPECT_EQ(child.engine.getMode(), c.mode);
    }

    // A block shorter than the prepared size reads and writes only its own frames.
    std::fill(out.begin(), out.end(), 99.0);
    // A 10-frame block advances the sample count by 10 and writes only out[0] to out[9]. All six
    // outputs share one buffer, so 54 of its 64 entries keep the 99 marker.
    const SampleIndex before = child.getProcessedSampleCount();
    child.process(ins, 6, outs, 6, 10);
    EXPECT_EQ(child.getProcessedSampleCount(), before + 10);
    EXPECT_EQ(std::count(out.begin(), out.end(), 99.0), 54);
    // Zero input gives 0 in the frames that were written.
    EXPECT_EQ(out[0], 0.0);
}

}  // namespace
