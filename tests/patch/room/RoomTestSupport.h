#pragma once

// Helpers for the room-model tests: a parent that records what a message-only child sends it,
// the start-up steps the top patcher runs for a child, and the check that the wide loops give the
// same samples in the baseline code as in the AVX2 code.

#include "patch/frame/PatcherFrame.h"
#include "patch/frame/WideLanes.h"
#include "patch/room/RoomRoutines.h"
#include "platform/rnbo/Engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace room_test {

using namespace RNBO;

struct ReceivedList {
    ChildOutlet outlet;
    std::vector<double> items;
};

class RecordingReceiver : public ChildListReceiver {
public:
    void receiveChildList(PatcherFrame&, ChildOutlet outlet, const list& items) override
    {
        received.push_back({outlet, std::vector<double>(items.begin(), items.end())});
    }

    std::vector<std::vector<double>> from(ChildOutlet outlet) const
    {
        std::vector<std::vector<double>> lists;
        for (const auto& r : received)
            if (r.outlet == outlet)
                lists.push_back(r.items);
        return lists;
    }

    std::vector<ReceivedList> received;
};

// Links a patcher to an engine as a child of nothing and initialises it.
template <typename P>
P& standalone(P& patcher, EngineInterface& engine)
{
    patcher.setEngineAndPatcher(&engine, nullptr);
    patcher.initialize();
    return patcher;
}

inline void expectNear(const std::vector<double>& actual, const std::vector<double>& expected, double tolerance)
{
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR(actual[i], expected[i], tolerance) << "at " << i;
}

// The wide loops in the baseline code while it lives, then in the AVX2 code again where the
// processor has AVX2 (on a processor without AVX2 they always run the baseline code).
struct BaselineRegisters {
    BaselineRegisters() { wide::useAvx2(false); }
    ~BaselineRegisters() { wide::useAvx2(true); }
    BaselineRegisters(const BaselineRegisters&) = delete;
    BaselineRegisters& operator=(const BaselineRegisters&) = delete;
};

// render() (signals from a fresh patcher) gives the same bits in the baseline code as in the
// AVX2 code. On a processor without AVX2 the baseline code alone renders and the test is marked
// skipped.
template <typename Render>
void expectSameSamplesInBaselineCode(Render render)
{
    const auto bits = [](const std::vector<std::vector<double>>& signals) {
        std::vector<std::vector<std::uint64_t>> result;
        for (const auto& s : signals) {
            result.emplace_back(s.size());
            if (!s.empty())
                std::memcpy(result.back().data(), s.data(), s.size() * sizeof(double));
        }
        return result;
    };
    std::vector<std::vector<std::uint64_t>> baseline;
    {
        BaselineRegisters guard;
        baseline = bits(render());
    }
    if (!wide::usesAvx2())
        GTEST_SKIP() << "no AVX2 on this processor: the baseline code alone rendered";
    const auto avx2 = bits(render());
    ASSERT_EQ(baseline.size(), avx2.size());
    for (std::size_t k = 0; k < avx2.size(); ++k)
        EXPECT_TRUE(baseline[k] == avx2[k]) << "signal " << k;
}

}  // namespace room_test
