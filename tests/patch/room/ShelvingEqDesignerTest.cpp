/*
 * Tests for ShelvingEqDesigner, which turns a level list (overall, low, mid, high, in dB) into
 * five biquad coefficients: three feed-forward values, then the two feedback values of a
 * denominator with leading 1. Each fixture builds a designer from one of the shelving settings and
 * a RecordingReceiver, and it can prepare the designer at a sample rate. design() sends a list to
 * the list inlet and returns the last record the receiver got. The tests check exact designs, the
 * gains at 0 Hz and at Nyquist, stability, partial and empty lists, and the corners chosen for
 * each rate. They also check redesign on sample-rate, clock and bang events, and that lists
 * holding values that are not finite are dropped.
 */
#include "patch/room/ShelvingEqDesigner.h"
#include "tests/patch/room/RoomTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>

using namespace RNBO;
using room_test::RecordingReceiver;

namespace {

constexpr double pi = 3.141592653589793;

struct DesignerFixture {
    explicit DesignerFixture(const ShelvingDesignerSettings& settings, double rate = 0.0) : designer(settings, receiver)
    {
        room_test::standalone(designer, engine);
        if (rate > 0.0)
            designer.prepareToProcess(rate, 64, false);
    }

    std::vector<double> design(const list& levels)
    {
        designer.listInletSetter(levels);
        return last();
    }

    // This reads the last record ever sent, so if a call sent nothing, it returns the earlier
    // design.
    std::vector<double> last() const { return receiver.received.back().items; }
    std::size_t sent() const { return receiver.received.size(); }

    Engine engine;
    RecordingReceiver receiver;
    ShelvingEqDesigner designer;
};

// Evaluates the transfer function on the unit circle at z = e^(j·radians): 0 rad is 0 Hz and pi is
// Nyquist.
double gainAt(const std::vector<double>& c, double radians)
{
    const std::complex<double> z1 = std::polar(1.0, -radians);
    const std::complex<double> z2 = z1 * z1;
    return std::abs((c[0] + c[1] * z1 + c[2] * z2) / (1.0 + c[3] * z1 + c[4] * z2));
}

// Both poles of 1 + fb1 z^-1 + fb2 z^-2 inside the unit circle.
bool stable(const std::vector<double>& c)
{
    // This is the stability triangle of a second-order denominator: |a2| < 1 and |a1| < 1 + a2.
    return std::fabs(c[4]) < 1.0 && std::fabs(c[3]) < 1.0 + c[4];
}

// Converts decibels to a linear gain, for example -6 dB to about 0.501.
double gainOf(double db) { return std::pow(10.0, db / 20.0); }

}  // namespace

TEST(ShelvingEqDesigner, DesignsTheCoefficientsOfAFullLevelList)
{
    const double g = gainOf(-6.0), h = gainOf(-3.0);
    struct Case {
        double rate;  // 0: before any sample-rate event
        list levels;
        std::vector<double> expected;
    };
    // With levels of 0 dB the numerator equals the denominator, so the filter passes everything.
    // With no rate, the expected result is g·h·(1, -2, 1) over (1, -2, 1), where g comes from the
    // overall -6 dB and h from the high -3 dB.
    const Case cases[] = {
        {48000, {-12, 0, -3, -6}, {0.12932755, -0.23502787, 0.10641355, -1.8683057, 0.87114511}},
        {48000, {0, 0, 0, 0}, {1, -1.8447756, 0.84873702, -1.8447756, 0.84873702}},
        {0, {-6, 4, 1, -3}, {g * h, -2 * g * h, g * h, -2, 1}},
    };
    for (const auto& c : cases) {
        DesignerFixture f(earlyMatrixDesignerSettings, c.rate);
        room_test::expectNear(f.design(c.levels), c.expected, 1e-7);
        EXPECT_EQ(f.receiver.received.back().outlet, ChildOutlet::settings);
    }
}

TEST(ShelvingEqDesigner, TheFilterHasTheOverallPlusLowLevelAtZeroAndPlusHighLevelAtNyquist)
{
    const ShelvingDesignerSettings* designers[] = {&earlyMatrixDesignerSettings, &inputBankDesignerSettings, &delayNetworkDesignerSettings};
    const list lists[] = {{-12, 0, -3, -6}, {3, -9, 2, 4}, {-20, 6, -1, -12}};
    for (const auto* settings : designers) {
        for (double rate : {44100.0, 48000.0, 96000.0}) {
            DesignerFixture f(*settings, rate);
            for (const auto& levels : lists) {
                const auto c = f.design(levels);
                // Tolerances are relative: 1e-9 of the expected linear gain.
                EXPECT_NEAR(gainAt(c, 0.0), gainOf(levels[0] + levels[1]), 1e-9 * gainOf(levels[0] + levels[1]));
                EXPECT_NEAR(gainAt(c, pi), gainOf(levels[0] + levels[3]), 1e-9 * gainOf(levels[0] + levels[3]));
                EXPECT_TRUE(stable(c));
            }
        }
    }
}

TEST(ShelvingEqDesigner, PartialListsRedesignOnlyTheirPart)
{
    DesignerFixture f(earlyMatrixDesignerSettings, 48000);
    const auto reference = [](const list& levels) { return DesignerFixture(earlyMatrixDesignerSettings, 48000).design(levels); };

    // A first list without a high level leaves the high gain at 0: nothing passes.
    const auto silent = f.design({-12, 0, -3});
    EXPECT_EQ(std::vector<double>(silent.begin(), silent.begin() + 3), std::vector<double>(3, 0.0));

    const auto full = f.design({-12, 0, -3, -6});
    // An overall level alone rescales the feed-forward coefficients.
    const auto louder = f.design({-6});
    // The overall level goes from -12 to -6 dB, so the numerator grows by gainOf(6), about 1.995,
    // while the poles stay the same.
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(louder[static_cast<std::size_t>(i)], full[static_cast<std::size_t>(i)] * gainOf(6.0), 1e-12);
    EXPECT_EQ(louder[3], full[3]);
    EXPECT_EQ(louder[4], full[4]);

    // Two levels redesign the lower shelf against the mid level of the last longer list.
    const auto lowered = f.design({-12, 6});
    // The reference designs the full list in a fresh designer, so any difference would come from
    // state kept between lists.
    room_test::expectNear(lowered, reference({-12, 6, -3, -6}), 1e-12);
    // An empty list sends the design of the last non-empty one again; extra positions are ignored.
    EXPECT_EQ(f.design({}), lowered);
    room_test::expectNear(f.design({-1, 2, -4, 3, 99}), reference({-1, 2, -4, 3}), 1e-12);
}

TEST(ShelvingEqDesigner, SampleRateEventsDesignAgainForTheNewCorners)
{
    DesignerFixture f(earlyMatrixDesignerSettings);
    f.designer.prepareToProcess(48000, 64, false);
    // A sample-rate event before any list has been received sends nothing.
    EXPECT_EQ(f.sent(), 0u);  // no list yet
    f.design({-12, 0, -3, -6});

    // The same rate sends no new design; a new rate sends one.
    f.designer.prepareToProcess(48000, 64, false);
    EXPECT_EQ(f.sent(), 1u);
    f.designer.prepareToProcess(44100, 64, false);
    EXPECT_EQ(f.sent(), 2u);
    // Each corner is held as K = tan(pi·f/fs); these settings put the corners at 1000 Hz and 250
    // Hz.
    EXPECT_NEAR(f.designer.getUpperCornerK(), std::tan(pi * 1000 / 44100), 1e-15);
    EXPECT_NEAR(f.designer.getLowerCornerK(), std::tan(pi * 250 / 44100), 1e-15);

    // The start-up clock and the "startupbang" to the load-bang object design again at any rate.
    f.designer.processClockEvent(0.0, startupClockId, false, 0.0);
    f.designer.processBangMessage(startupBangTag, 0xA842867Du, 0.0);
    f.designer.processBangMessage(startupBangTag, 0x480B3FF3u, 0.0);
    // The list design, the 44.1 kHz redesign, the clock and the bang to the load-bang object make
    // four sends; the startup bang to the other object sends nothing.
    EXPECT_EQ(f.sent(), 4u);
    EXPECT_STREQ(f.designer.resolveTag(0xA842867Du), "early/matrice/p_obj-29/loadbang_obj-3");
    EXPECT_STREQ(f.designer.resolveTag(0xF18A7415u), "startupbang");
    // A tag the designer does not know resolves to nullptr.
    EXPECT_EQ(f.designer.resolveTag(0x948D1330u), nullptr);
}

TEST(ShelvingEqDesigner, CornersStayBelowNyquistSoLowRatesGiveStableFilters)
{
    struct Case {
        const ShelvingDesignerSettings& settings;
        double rate;
        double upperK, lowerK;
    };
    // Corners are clamped to 0.49·fs, so K is at most tan(0.49·pi). With the delay-network
    // settings at 48 kHz, pi/12 and pi/192 give 4000 Hz and 250 Hz. At 8 kHz only 4000 Hz is
    // clamped. At 1 kHz, early-matrix settings keep 250 Hz (pi/4) and clamp 1000 Hz. At 1500 Hz,
    // input-bank settings clamp both corners.
    const Case cases[] = {
        {delayNetworkDesignerSettings, 8000, std::tan(0.49 * pi), std::tan(pi / 32)},
        {earlyMatrixDesignerSettings, 1000, std::tan(0.49 * pi), std::tan(pi / 4)},
        {inputBankDesignerSettings, 1500, std::tan(0.49 * pi), std::tan(0.49 * pi)},
        {delayNetworkDesignerSettings, 48000, std::tan(pi / 12), std::tan(pi / 192)},
    };
    for (const auto& c : cases) {
        DesignerFixture f(c.settings, c.rate);
        EXPECT_NEAR(f.designer.getUpperCornerK(), c.upperK, 1e-12 * c.upperK);
        EXPECT_NEAR(f.designer.getLowerCornerK(), c.lowerK, 1e-12 * c.lowerK);
        for (const list& levels : {list{-6, 0, -6, -9}, list{0, 12, -20, 12}})
            EXPECT_TRUE(stable(f.design(levels))) << c.rate;
    }
}

TEST(ShelvingEqDesigner, AListHoldingAValueThatIsNotFiniteIsIgnored)
{
    DesignerFixture f(earlyMatrixDesignerSettings, 48000);
    const auto full = f.design({-12, 0, -3, -6});
    // A list with any value that is not finite is dropped entirely: nothing is sent and no level
    // is taken from it, so the empty list below still resends the full design.
    f.designer.listInletSetter({-12, NAN, -3, -6});
    f.designer.listInletSetter({INFINITY});
    EXPECT_EQ(f.sent(), 1u);
    EXPECT_EQ(f.design({}), full);
}
