// The whole patch reproduces its committed output: every sample of every scenario within 1e-9 of
// the file (see WholePatchScenarios.h).

#include "tests/patch/top/WholePatchScenarios.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

namespace whole_patch {
// Test names and failure texts show a scenario by its name.
inline void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }
}  // namespace whole_patch

namespace {

constexpr double tolerance = 1e-9;

class WholePatchFixture : public testing::TestWithParam<whole_patch::Scenario> {
protected:
    // The HRTF tables are installed once per suite; teardown removes the services again.
    static void SetUpTestSuite() { whole_patch::installRendererServices(SV_RESOURCE_DIR); }
    static void TearDownTestSuite() { RNBO::setRendererServices(nullptr, nullptr); }
};

TEST_P(WholePatchFixture, ReproducesTheCommittedOutput)
{
    const whole_patch::Scenario& scenario = GetParam();
    const std::vector<double> expected = whole_patch::readFile(std::string(SV_FIXTURE_DIR) + "/" + whole_patch::fileName(scenario));
    // The file holds two values (left, right) per kept frame. A missing file reads as empty and
    // fails here.
    ASSERT_EQ(expected.size(), 2 * (scenario.length - scenario.keepFrom)) << "missing or short file for " << scenario.name;

    const std::vector<double> actual = whole_patch::render(scenario);
    ASSERT_EQ(actual.size(), expected.size());

    std::size_t differing = 0;
    std::size_t first = actual.size();
    double largest = 0.0;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        const double difference = std::fabs(actual[i] - expected[i]);
        // Written as !(d <= tolerance) so that a NaN difference counts as differing; std::max then
        // keeps NaN as the largest.
        if (!(difference <= tolerance)) {
            if (differing++ == 0)
                first = i;
            largest = std::isnan(difference) ? difference : std::max(largest, difference);
        }
    }
    // Values are interleaved, so first / 2 is the frame within the kept part and keepFrom is added
    // to get the render sample. For example, first = 2001 with keepFrom 14400 at 48 kHz gives
    // sample 15400, which is 320.83 ms, right channel.
    if (differing > 0) {
        std::ostringstream where;
        where.precision(17);
        where << scenario.name << ": " << differing << " of " << actual.size() << " values differ by more than " << tolerance
              << " (largest " << largest << "); first at sample " << scenario.keepFrom + first / 2 << " ("
              << static_cast<double>(scenario.keepFrom + first / 2) * 1000.0 / scenario.rate << " ms), "
              << (first % 2 == 0 ? "left" : "right") << ": expected " << expected[first] << ", got " << actual[first];
        ADD_FAILURE() << where.str();
    }
}

// Each test takes its scenario's name.
INSTANTIATE_TEST_SUITE_P(Scenarios, WholePatchFixture, testing::ValuesIn(whole_patch::scenarios()),
                         [](const testing::TestParamInfo<whole_patch::Scenario>& scenario) { return std::string(scenario.param.name); });

}  // namespace
