// The data of the 24 mode-list instances: delivery order, list lengths per receiver layout, the
// layouts' fixed positions, and a few spot values.

#include "patch/modes/ModeListPatcher.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using namespace RNBO;

// Collects pointers into the instance table in table order, which the delivery-order test depends
// on.
std::vector<const ModeListData*> allInstances()
{
    std::vector<const ModeListData*> out;
    for (Index i = 0; i < numModeListInstances(); ++i)
        out.push_back(&modeListInstances()[i]);
    return out;
}

// Number of items each receiver layout takes. The final return of 0 is reached only for a value
// not listed in the switch, and would make every length check for it fail.
Index layoutLength(ModeListTarget target)
{
    switch (target) {
    case ModeListTarget::limiter:
        return 7;
    case ModeListTarget::midSideFilterStage:
    case ModeListTarget::reportingFilterStage:
        return 9;
    case ModeListTarget::dualFilterStage:
        return 20;
    case ModeListTarget::earlyDelayRange:
    case ModeListTarget::earlyCutoffRange:
    case ModeListTarget::earlyGainRange:
    case ModeListTarget::feedbackDelay:
        return 3;
    case ModeListTarget::delayNetworkBoxes:
        return 4;
    case ModeListTarget::earlyMatrix:
        return 2;
    case ModeListTarget::trim:
        return 1;
    }
    return 0;
}

TEST(ModeListData, InstancesComeInDeliveryOrder)
{
    std::vector<std::string> sphere, contour;
    // Splits the names by parameter while keeping table order. The expected order is not sorted by
    // name.
    for (const auto* d : allInstances())
        (d->parameter == ModeParameter::sphere ? sphere : contour).emplace_back(d->patchName);
    EXPECT_EQ(sphere, (std::vector<std::string>{"s[1]", "s[10]", "s", "s[2]", "s[3]", "s[4]", "s[5]", "s[6]", "s[7]",
                                                "s[8]", "s[9]"}));
    EXPECT_EQ(contour, (std::vector<std::string>{"c[6]", "c[5]", "c[4]", "c[2]", "c[1]", "c[12]", "c[11]", "c[3]", "c",
                                                 "c[10]", "c[8]", "c[7]", "c[9]"}));
    EXPECT_EQ(findModeListInstance("c[12]")->receiverName, std::string("p_obj-1"));
    // A name missing from the table gives nullptr.
    EXPECT_EQ(findModeListInstance("c[13]"), nullptr);
}

TEST(ModeListData, EveryListHasTheLengthItsReceiverTakes)
{
    // Each of the three modes' lists must match its layout's length.
    for (const auto* d : allInstances())
        for (Index mode = 0; mode < 3; ++mode)
            EXPECT_EQ(d->lists[mode].length, layoutLength(d->target)) << d->patchName << " mode " << mode;
}

TEST(ModeListData, FilterListsKeepTheirPathsAndFilterTypes)
{
    std::set<std::string> stages;
    for (const auto* d : allInstances()) {
        // Mid/side and reporting stages are checked in full below. Dual stages are checked only at
        // positions 0, 10 and 19.
        const bool filter = d->target == ModeListTarget::midSideFilterStage
                            || d->target == ModeListTarget::reportingFilterStage;
        if (filter || d->target == ModeListTarget::dualFilterStage) {
            // insert() returns false in .second for a receiver already seen, so two lists feeding
            // one stage fail here.
            EXPECT_TRUE(stages.insert(d->receiverName).second) << "one list per stage: " << d->receiverName;
        }
        for (Index mode = 0; mode < 3; ++mode) {
            const number* v = d->lists[mode].items;
            if (d->target == ModeListTarget::dualFilterStage) {
                EXPECT_EQ(v[0], 2.0) << d->patchName;
                EXPECT_EQ(v[10], -1.0) << d->patchName << ": the first band cuts";
                EXPECT_EQ(v[19], -1.0) << d->patchName << ": the second band cuts";
            }
            if (!filter)
                continue;
            // SPHERE stages work in mid/side, CONTOUR stages on left and right.
            EXPECT_EQ(v[0], d->parameter == ModeParameter::sphere ? 2.0 : 1.0) << d->patchName;
            // Positions 1 and 5 must each hold 4, 5 or 6.
            for (Index type : {1u, 5u}) {
                EXPECT_TRUE(v[type] == 4.0 || v[type] == 5.0 || v[type] == 6.0) << d->patchName;
            }
        }
    }
    // Every filter, reporting and dual stage counted together gives 15 distinct receivers.
    EXPECT_EQ(stages.size(), 15u);
}

TEST(ModeListData, SpotValues)
{
    const struct {
        const char* name;
        Index mode;
        Index position;
        number value;
    } cases[] = {
        {"s[1]", 1, 0, 12.4},         {"s[1]", 2, 5, 600},          {"s[1]", 0, 6, 0},
        {"s[10]", 1, 3, -0.7},        {"s[10]", 2, 8, 3},           {"s", 2, 3, 0.283465},
        {"s[2]", 2, 15, 2},           {"s[3]", 2, 5, -15},          {"s[3]", 1, 19, -1},
        {"s[4]", 0, 4, 2.698819},     {"s[4]", 2, 8, 0.704331},     {"s[6]", 1, 3, -1.700787},
        {"s[9]", 0, 2, 350},          {"s[9]", 2, 6, 50},           {"c[6]", 2, 0, 3},
        {"c[4]", 0, 0, -7.7},         {"c[2]", 2, 2, 33},           {"c[2]", 1, 3, 100},
        {"c[1]", 2, 6, 4582.362305},  {"c[11]", 0, 8, 0.75},        {"c[11]", 0, 3, -16.866142},
        {"c[10]", 0, 2, 0.354813},    {"c[9]", 2, 2, 0.707946},     {"c[8]", 2, 7, -11.76378},
        {"c[7]", 2, 2, 6000},         {"c[12]", 1, 4, 0.5},
    };
    for (const auto& c : cases) {
        const auto* d = findModeListInstance(c.name);
        ASSERT_NE(d, nullptr) << c.name;
        // Checks the position against the list's length before the item is read.
        ASSERT_LT(c.position, d->lists[c.mode].length) << c.name;
        EXPECT_EQ(d->lists[c.mode].items[c.position], c.value) << c.name << " mode " << c.mode << " at " << c.position;
    }
}

}  // namespace
