// The mode-list patcher: selection, the boxes and their messages, the announcements, tag
// resolution and a delivery path that allocates nothing.

#include "patch/modes/ModeListPatcher.h"
#include "tests/patch/stereo/RecordingEngine.h"
#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace {

using namespace RNBO;

// Records what reaches the outlet in fixed storage, so that recording allocates nothing.
class RecordingOutlet final : public ModeListOutlet {
public:
    // Items live in a fixed array sized to the box capacity, so recording a delivery copies
    // without allocating.
    struct Delivery {
        const ModeListPatcher* from = nullptr;
        MillisecondTime parentTime = 0.0;
        Index length = 0;
        std::array<number, ModeListPatcher::boxCapacity> items{};

        std::vector<number> values() const { return {items.begin(), items.begin() + static_cast<long>(length)}; }
    };

    // Once all 16 slots are full, further deliveries are dropped and count stays at 16. The
    // parent's time is read at the moment of delivery, or -1 if there is no parent.
    void deliverModeList(const ModeListPatcher& from, const list& values) override
    {
        if (count == deliveries.size())
            return;
        auto& d = deliveries[count++];
        d.from = &from;
        d.parentTime = parent != nullptr ? parent->getCurrentTimeOfPatcher() : -1.0;
        d.length = values.length();
        std::copy(values.begin(), values.end(), d.items.begin());
    }

    const PatcherFrame* parent = nullptr;
    std::array<Delivery, 16> deliveries{};
    std::size_t count = 0;
};

// add() dereferences the table lookup directly, so it may only be called with a name that exists
// in the table.
class TopStandIn : public PatcherFrame {
public:
    ModeListPatcher* add(const char* name, ModeListOutlet* outlet)
    {
        return addChild(name, std::make_unique<ModeListPatcher>(*findModeListInstance(name), outlet));
    }
};

std::vector<number> itemsOf(const list& l)
{
    return {l.begin(), l.end()};
}

// Reads the instance's constant table lists, which initialisation restores, not the box's current
// contents.
std::vector<number> storedOf(const ModeListPatcher& p, Index mode)
{
    const auto& s = p.getData().lists[mode];
    return {s.items, s.items + s.length};
}

class ModeListPatcherTest : public ::testing::Test {
protected:
    // The top patcher is linked to the engine and initialised before the child is added.
    // initMessageLists announces every box, so the engine's record is cleared afterwards and each
    // test starts with none.
    void SetUp() override
    {
        top.setEngineAndPatcher(&engine, nullptr);
        top.initialize();
        outlet.parent = &top;
        patcher = top.add("s[7]", &outlet);
        patcher->initMessageLists();
        engine.lists.clear();
    }

    stereo_test::RecordingEngine engine;
    TopStandIn top;
    RecordingOutlet outlet;
    ModeListPatcher* patcher = nullptr;
};

TEST_F(ModeListPatcherTest, ModeSelectsItsBoxByExactEqualityOnly)
{
    // The cases expect selection only on exact equality. -0.0 equals 0.0 and picks box 0. The next
    // double above 1.0, 0.5, NaN and infinity pick nothing.
    const number nan = std::numeric_limits<number>::quiet_NaN();
    const struct {
        number mode;
        int box;  // -1: nothing is sent
    } cases[] = {
        {0.0, 0}, {1.0, 1}, {2.0, 2}, {-0.0, 0}, {0.5, -1}, {1.5, -1}, {3.0, -1}, {-1.0, -1},
        {std::nextafter(1.0, 2.0), -1}, {nan, -1}, {std::numeric_limits<number>::infinity(), -1},
    };
    for (const auto& c : cases) {
        outlet.count = 0;
        // The instance is at 20 and the parent at 3. The delivery must see 20, showing the parent
        // was moved to the instance's time first.
        patcher->updateTime(20.0);
        top.updateTime(3.0);
        patcher->selectMode(c.mode);
        if (c.box < 0) {
            EXPECT_EQ(outlet.count, 0u) << "mode " << c.mode;
            continue;
        }
        ASSERT_EQ(outlet.count, 1u) << "mode " << c.mode;
        const auto& d = outlet.deliveries[0];
        EXPECT_EQ(d.from, patcher);
        EXPECT_EQ(d.values(), storedOf(*patcher, static_cast<Index>(c.box))) << "mode " << c.mode;
        EXPECT_EQ(d.parentTime, 20.0) << "the parent is brought to the instance's time first";
    }
    EXPECT_TRUE(engine.lists.empty()) << "a selection announces nothing";
}

TEST_F(ModeListPatcherTest, ListSelectionUsesTheFirstItemAndEmptyCountsAsZero)
{
    const struct {
        list modes;
        int box;
    } cases[] = {{{}, 0}, {{2, 7}, 2}, {{1}, 1}, {{1.5, 1}, -1}};
    for (const auto& c : cases) {
        outlet.count = 0;
        patcher->selectModeList(c.modes);
        if (c.box < 0) {
            EXPECT_EQ(outlet.count, 0u);
            continue;
        }
        ASSERT_EQ(outlet.count, 1u);
        EXPECT_EQ(outlet.deliveries[0].values(), storedOf(*patcher, static_cast<Index>(c.box)));
    }
}

TEST_F(ModeListPatcherTest, InitialisationFillsAndAnnouncesEveryBoxInModeOrder)
{
    // The time is set to 0 so every announcement is stamped 0.
    patcher->updateTime(0.0);
    patcher->initMessageLists();
    ASSERT_EQ(engine.lists.size(), 3u);
    // Mode 0 maps to box message_obj-38, mode 1 to message_obj-5 and mode 2 to message_obj-6.
    const char* paths[] = {"s[7]/message_obj-38", "s[7]/message_obj-5", "s[7]/message_obj-6"};
    for (Index mode = 0; mode < 3; ++mode) {
        const auto& sent = engine.lists[mode];
        EXPECT_EQ(sent.tag, tagHash("listout"));
        EXPECT_EQ(sent.objectId, tagHash(paths[mode]));
        EXPECT_STREQ(patcher->getBoxPath(mode), paths[mode]);
        EXPECT_EQ(sent.items, storedOf(*patcher, mode));
        EXPECT_EQ(itemsOf(patcher->getModeList(mode)), storedOf(*patcher, mode));
        EXPECT_EQ(sent.time, 0.0);
    }
    EXPECT_EQ(outlet.count, 0u) << "initialisation reaches no stage";
}

TEST_F(ModeListPatcherTest, ListinReplacesABoxAndAnnouncesItWithoutSending)
{
    const MessageTag listin = tagHash("listin");
    // A number message replaces the box's list with the one-item list {5}.
    patcher->processNumMessage(listin, tagHash("s[7]/message_obj-6"), 42.0, 5.0);
    ASSERT_EQ(engine.lists.size(), 1u);
    EXPECT_EQ(engine.lists[0].objectId, tagHash("s[7]/message_obj-6"));
    EXPECT_EQ(engine.lists[0].items, std::vector<number>{5.0});
    EXPECT_EQ(engine.lists[0].time, 42.0) << "announced at the message's time";

    const list peak{2, 4, 1000, 6, 1, 4, 1000, 0, 1};
    patcher->processListMessage(listin, tagHash("s[7]/message_obj-5"), 43.0, peak);
    ASSERT_EQ(engine.lists.size(), 2u);
    EXPECT_EQ(engine.lists[1].items, itemsOf(peak));
    EXPECT_EQ(outlet.count, 0u) << "a box update reaches no stage";

    // Mode 1 now sends the replaced obj-5 list (peak) and mode 2 sends the obj-6 list ({5}).
    patcher->selectMode(1.0);
    patcher->selectMode(2.0);
    ASSERT_EQ(outlet.count, 2u);
    EXPECT_EQ(outlet.deliveries[0].values(), itemsOf(peak));
    EXPECT_EQ(outlet.deliveries[1].values(), std::vector<number>{5.0});

    patcher->initMessageLists();
    EXPECT_EQ(itemsOf(patcher->getModeList(1)), storedOf(*patcher, 1)) << "initialisation restores the stored lists";
}

TEST_F(ModeListPatcherTest, ListinBangSendsThatBoxWhateverTheMode)
{
    // The selection is delivery 0. The bang sends box 0 as delivery 1, at the bang's time of 50.
    patcher->selectMode(2.0);
    patcher->processBangMessage(tagHash("listin"), tagHash("s[7]/message_obj-38"), 50.0);
    ASSERT_EQ(outlet.count, 2u);
    EXPECT_EQ(outlet.deliveries[1].values(), storedOf(*patcher, 0));
    EXPECT_EQ(outlet.deliveries[1].parentTime, 50.0);
    EXPECT_TRUE(engine.lists.empty()) << "a bang announces nothing";
}

TEST_F(ModeListPatcherTest, MessagesForOtherTagsOrObjectsAreIgnored)
{
    const struct {
        const char* tag;
        const char* object;
    } cases[] = {
        {"valin", "s[7]/message_obj-5"},
        {"listout", "s[7]/message_obj-5"},
        {"listin", "s[6]/message_obj-5"},
        {"listin", "s[7]/message_obj-7"},
        {"listin", "s[7]"},
    };
    // Each case is tried as a number, a list and a bang message.
    for (const auto& c : cases) {
        patcher->processNumMessage(tagHash(c.tag), tagHash(c.object), 1.0, 9.0);
        patcher->processListMessage(tagHash(c.tag), tagHash(c.object), 1.0, list{9.0, 9.0});
        patcher->processBangMessage(tagHash(c.tag), tagHash(c.object), 1.0);
    }
    EXPECT_TRUE(engine.lists.empty());
    EXPECT_EQ(outlet.count, 0u);
    for (Index mode = 0; mode < 3; ++mode)
        EXPECT_EQ(itemsOf(patcher->getModeList(mode)), storedOf(*patcher, mode));
}

TEST_F(ModeListPatcherTest, ResolvesItsBoxesAndMessageNamesOnly)
{
    const struct {
        const char* name;
        bool known;
    } cases[] = {
        {"s[7]/message_obj-38", true}, {"s[7]/message_obj-5", true}, {"s[7]/message_obj-6", true},
        {"listin", true},              {"listout", true},             {"s[6]/message_obj-5", false},
        {"valout", false},             {"s[7]", false},
    };
    // A known name must resolve both on the instance and through its parent.
    for (const auto& c : cases) {
        const char* name = patcher->resolveTag(tagHash(c.name));
        if (c.known) {
            ASSERT_NE(name, nullptr) << c.name;
            EXPECT_STREQ(name, c.name);
            EXPECT_STREQ(top.resolveTag(tagHash(c.name)), c.name) << "reached through the parent";
        } else {
            EXPECT_EQ(name, nullptr) << c.name;
        }
    }
}

TEST_F(ModeListPatcherTest, EachInstanceNamesItsOwnBoxes)
{
    // Both new children share the fixture's outlet, so their deliveries would land in the same
    // record.
    ModeListPatcher* plain = top.add("s", &outlet);
    ModeListPatcher* contour = top.add("c[10]", &outlet);
    EXPECT_STREQ(plain->getBoxPath(0), "s/message_obj-38");
    EXPECT_STREQ(contour->getBoxPath(2), "c[10]/message_obj-6");
    EXPECT_EQ(contour->getTarget(), ModeListTarget::feedbackDelay);
    EXPECT_STREQ(contour->getReceiverName(), "p_obj-9");

    contour->initMessageLists();
    engine.lists.clear();
    // Sent to the top patcher, the message is passed on to its children. Only c[10] owns this box,
    // so exactly one announcement follows.
    top.processNumMessage(tagHash("listin"), tagHash("c[10]/message_obj-5"), 0.0, 1.0);
    ASSERT_EQ(engine.lists.size(), 1u) << "only the instance that owns the box answers";
    EXPECT_EQ(itemsOf(contour->getModeList(1)), std::vector<number>{1.0});
    EXPECT_EQ(itemsOf(patcher->getModeList(1)), storedOf(*patcher, 1));
}

TEST_F(ModeListPatcherTest, HoldsNoParametersSignalsOrState)
{
    EXPECT_EQ(patcher->getNumParameters(), 0u);
    EXPECT_EQ(patcher->getNumInputChannels() + patcher->getNumOutputChannels(), 0u);
    PatcherState state;
    patcher->getPreset(state);
    EXPECT_TRUE(state.isEmpty());
    patcher->setPreset(0.0, state);
    patcher->prepareToProcess(48000.0, 64, false);
    // The test expects process() to set the instance's time from the engine's current time, 7.
    engine.now = 7.0;
    patcher->process(nullptr, 0, nullptr, 0, 64);
    EXPECT_EQ(patcher->getProcessedSampleCount(), 64u);
    EXPECT_EQ(patcher->getCurrentTimeOfPatcher(), 7.0);
    EXPECT_EQ(outlet.count, 0u);
    EXPECT_EQ(itemsOf(patcher->getModeList(2)), storedOf(*patcher, 2));
}

TEST_F(ModeListPatcherTest, MessagesAndDeliveriesAllocateNothing)
{
    // Item recording is turned off so the engine's own record does not allocate while allocations
    // are counted.
    test_support::CountingPlatformScope countingPlatform;
    engine.recordItems = false;
    const MessageTag listin = tagHash("listin");
    // 24 items, more than the longest layout (20), so the box must hold lists beyond any stored
    // length.
    const list longest(std::initializer_list<number>(
        {2, 1, 1, 4800, 1, -26, 3, 6, 15, 0.4, -1, 1, 6700, 1, -26, 1, 5, 15, 0.9, -1, 7, 7, 7, 7}));
    const list modes{1};
    // The baseline is taken before counting starts, and the difference is compared after the
    // counting scope closes.
    const int before = test_support::allocationCount();
    {
        test_support::CountAllocations counting;
        for (int round = 0; round < 4; ++round) {
            // The count is reset each round, so only the last round's three deliveries remain:
            // selectMode, selectModeList and the bang.
            outlet.count = 0;
            patcher->processListMessage(listin, patcher->getBoxTag(0), 1.0, longest);
            patcher->processNumMessage(listin, patcher->getBoxTag(1), 2.0, 3.0);
            patcher->selectMode(0.0);
            patcher->selectModeList(modes);
            patcher->processBangMessage(listin, patcher->getBoxTag(2), 3.0);
            patcher->initMessageLists();
        }
    }
    EXPECT_EQ(test_support::allocationCount() - before, 0);
    ASSERT_EQ(outlet.count, 3u);
    // selectMode(0) runs after box 0 is replaced each round, and before initMessageLists restores
    // it, so it delivers all 24 items.
    EXPECT_EQ(outlet.deliveries[0].length, longest.length());
}

}  // namespace
