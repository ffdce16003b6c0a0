/*
 * Checks that LoopFilterDesigner turns a decay value and a table of loop lengths into one
 * second-order shelf per line, sent as eight lists to the loop-filter bank. The fixture prepares
 * the designer at a given rate, and preparation alone already sends a design. lastDesign keeps the
 * last eight lists without their leading line number. gainAt evaluates a design's magnitude
 * response so the tests can check its level at DC and at the top of the band.
 */
#include "patch/room/LoopFilterDesigner.h"
#include "tests/patch/room/FdnTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>

using namespace RNBO;
using namespace fdn_test;

namespace {

constexpr double pi = 3.141592653589793;

struct DesignerFixture {
    explicit DesignerFixture(double rate)
    {
        room_test::standalone(designer, engine).prepareToProcess(rate, 64, false);
    }

    // The five coefficients of every line of the last design.
    std::vector<std::vector<double>> lastDesign() const
    {
        // Needs at least eight lists to be present. Each list starts with its line number, so
        // begin() + 1 drops it.
        const auto lists = routes.to(NetworkBank::loopFilters);
        std::vector<std::vector<double>> lines;
        for (std::size_t k = lists.size() - 8; k < lists.size(); ++k)
            lines.emplace_back(lists[k].begin() + 1, lists[k].end());
        return lines;
    }

    Engine engine;
    RecordingRoutes routes;
    LoopFilterDesigner designer{routes};
};

double gainAt(const std::vector<double>& c, double radians)
{
    // z1 is e^{-iω}, so the ratio is (b0 + b1 z^-1 + b2 z^-2) / (1 + a1 z^-1 + a2 z^-2). For the
    // first case at ω = 0 this is (0.645914 - 0.690744 + 0.063516) / (1 - 1.387515 + 0.406201) =
    // 0.018686 / 0.018686 = 1, which is 0 dB.
    const std::complex<double> z1 = std::polar(1.0, -radians);
    const std::complex<double> z2 = z1 * z1;
    return std::abs((c[0] + c[1] * z1 + c[2] * z2) / (1.0 + c[3] * z1 + c[4] * z2));
}

double db(double gain) { return 20.0 * std::log10(gain); }

// The initial pair of the settings mapper: its decay value and the loop lengths in ms at 48 kHz.
const list initialTable{53.0075, 62.5136, 78.2688, 97.7526, 120.1363, 144.9576, 171.9119, 200.7797};
constexpr double initialDecay = 1.9999995;

}  // namespace

TEST(LoopFilterDesigner, DesignsAShelfPerLineFromItsLengthAndTheDecayValue)
{
    struct Case {
        double rate;
        bool initialPair;  // else decay 0 and no table
        std::size_t line;
        std::vector<double> coefficients;
    };
    const Case cases[] = {
        {48000, false, 1, {0.645914, -0.690744, 0.063516, -1.387515, 0.406201}},
        {48000, false, 8, {0.645914, -0.690744, 0.063516, -1.387515, 0.406201}},
        {44100, false, 5, {0.656861, -0.666556, 0.031541, -1.340824, 0.362670}},
        {48000, true, 1, {0.473405, -0.483833, 0.024845, -1.425994, 0.443441}},
    };
    for (const auto& c : cases) {
        DesignerFixture f(c.rate);
        if (c.initialPair) {
            f.designer.setDelayTable(initialTable);
            f.designer.setDecayValue(initialDecay);
        }
        room_test::expectNear(f.lastDesign()[c.line - 1], c.coefficients, 1e-6);
    }

    DesignerFixture f(48000);
    f.designer.setDelayTable(initialTable);
    f.designer.setDecayValue(initialDecay);
    const auto lines = f.lastDesign();
    EXPECT_NEAR(db(gainAt(lines[0], 0.0)), -1.65648, 1e-5);
    EXPECT_NEAR(db(gainAt(lines[7], 0.0)), -6.2744, 1e-4);
    EXPECT_NEAR(db(gainAt(lines[7], pi)), -18.5487, 1e-4);
}

TEST(LoopFilterDesigner, SendsEightLinesPerDesignAndStoresATableWithoutDesigning)
{
    DesignerFixture f(48000);
    // Clears what preparation sent, so only the lists caused by the next calls are counted.
    f.routes = RecordingRoutes{};
    f.designer.setDelayTable({32, 64, 96});
    EXPECT_TRUE(f.routes.bankLists.empty());

    f.designer.setDecayValue(1.0);
    const auto lists = f.routes.to(NetworkBank::loopFilters);
    ASSERT_EQ(lists.size(), 8u);
    for (std::size_t k = 0; k < 8; ++k) {
        ASSERT_EQ(lists[k].size(), 6u);
        EXPECT_EQ(lists[k][0], static_cast<double>(k + 1));
        // A table of three entries: lines 4 to 8 keep line 3's length (96 ms: -6 dB).
        EXPECT_NEAR(db(gainAt({lists[k].begin() + 1, lists[k].end()}, 0.0)), k < 3 ? -2.0 * (k + 1) : -6.0, 1e-9);
    }

    // NaN and infinity are ignored, whether given as the decay or as a table entry. No list is
    // sent, the decay stays 1 and the table keeps its three entries.
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        f.designer.setDecayValue(bad);
        f.designer.setDelayTable({bad, 1, 2});
    }
    EXPECT_EQ(f.routes.bankLists.size(), 8u);
    EXPECT_EQ(f.designer.getDecayValue(), 1.0);
    EXPECT_EQ(f.designer.getDelayTable().length(), 3u);
}

TEST(LoopFilterDesigner, NoLoopFilterEverGainsNorBecomesUnstable)
{
    struct Case {
        double decay;
        list table;
    };
    const Case cases[] = {
        {-1.0, initialTable},                // a negative decay value
        {0.2, {-400, -50, 10, 20, 30, 40}},  // negative lengths
        {1e-300, initialTable},              // levels far below any sample
        {initialDecay, initialTable},
    };
    // Crosses every rate with every case: negative decay, negative lengths, a decay far below any
    // sample, and the initial pair.
    for (const double rate : {8000.0, 11025.0, 16000.0, 44100.0, 192000.0}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << rate << " Hz, decay " << c.decay);
            DesignerFixture f(rate);
            f.designer.setDelayTable(c.table);
            f.designer.setDecayValue(c.decay);
            for (const auto& line : f.lastDesign()) {
                // Samples 513 frequencies from 0 to pi in steps of pi/512.
                for (double w = 0.0; w <= pi; w += pi / 512)
                    ASSERT_LE(gainAt(line, w), 1.0 + 1e-12) << "at " << w;
                // Both poles inside the unit circle.
                EXPECT_LT(std::fabs(line[4]), 1.0);
                // With line[3] as a1 and line[4] as a2, the conditions |a2| < 1 and |a1| < 1 + a2
                // put both roots of 1 + a1 z^-1 + a2 z^-2 inside the unit circle.
                EXPECT_LT(std::fabs(line[3]), 1.0 + line[4]);
            }
        }
    }
}
