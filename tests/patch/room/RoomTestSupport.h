#pragma once

// Helpers for the room-model tests: a parent that records what a message-only child sends it,
// and the start-up steps the top patcher runs for a child.

#include "patch/frame/PatcherFrame.h"
#include "patch/room/RoomRoutines.h"
#include "platform/rnbo/Engine.h"

#include <gtest/gtest.h>

#include <cmath>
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

}  // namespace room_test
