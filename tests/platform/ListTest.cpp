/*
 * Checks the list of doubles: capacity grows in steps of eight as items are pushed, an
 * out-of-range read gives zero and an out-of-range write is never readable back, with a single
 * error message printed, and assignment, spliceFront and concat keep items in order.
 * RecordingPlatform installs itself as the platform for one test so the printed errors can be
 * checked, and items copies a list into a vector for comparison.
 */
#include "platform/rnbo/List.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace RNBO;

namespace {

// A platform that records what it prints, installed for one test.
class RecordingPlatform : public PlatformInterfaceStdLib {
public:
    // Keeps what Platform::set returned when this object was installed, so the destructor can
    // reinstall it after the test.
    RecordingPlatform() : previous(Platform::set(this)) {}
    ~RecordingPlatform() override { Platform::set(previous); }
    void printErrorMessage(const char* message) override { printed.emplace_back(message); }
    std::vector<std::string> printed;

private:
    PlatformInterface* previous;
};

std::vector<double> items(const list& l) { return {l.begin(), l.end()}; }

}  // namespace

TEST(List, GrowsInStepsOfEightAndKeepsOrder)
{
    list l;
    EXPECT_EQ(l.capacity(), 0u);
    l.push(0.0);
    EXPECT_EQ(l.capacity(), 8u);
    for (int i = 1; i < 8; ++i)
        l.push(i);
    EXPECT_EQ(l.capacity(), 8u);
    l.push(8.0);
    // The ninth item does not fit in 8, so capacity moves to the next step, 16.
    EXPECT_EQ(l.capacity(), 16u);
    EXPECT_EQ(items(l), (std::vector<double>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(List, OutOfRangeReadsZeroWritesToSpareAndReportsOnce)
{
    RecordingPlatform platform;
    list l{1.0, 2.0, 3.0};
    EXPECT_EQ(l[5], 0.0);
    EXPECT_EQ(l[5], 0.0);
    l[7] = 42.0;
    EXPECT_EQ(l[7], 0.0) << "a write out of range must not be readable back";
    EXPECT_EQ(items(l), (std::vector<double>{1, 2, 3}));
    // Two reads and one write went out of range, yet the message appears only once.
    EXPECT_EQ(platform.printed, std::vector<std::string>{"list index out of range"});
}

TEST(List, AssignGrowsOnlyWhenShortAndSpliceFrontRemovesItems)
{
    list big{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    list small{7.0};
    EXPECT_EQ(small.capacity(), 8u);
    small = big;
    EXPECT_EQ(small.capacity(), 16u);
    EXPECT_EQ(items(small), items(big));

    list reserved;
    reserved.reserve(30);
    const auto capacity = reserved.capacity();
    reserved = big;
    EXPECT_EQ(reserved.capacity(), capacity);

    big.spliceFront(3);
    EXPECT_EQ(items(big), (std::vector<double>{4, 5, 6, 7, 8, 9, 10}));
    big.spliceFront(100);
    EXPECT_TRUE(big.empty());

    list joined{1.0};
    joined.concat(list{2.0, 3.0});
    EXPECT_EQ(items(joined), (std::vector<double>{1, 2, 3}));
}
