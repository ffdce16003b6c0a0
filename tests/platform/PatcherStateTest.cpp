/*
 * Checks how a PatcherState converts to and from JSON text. Output is compact with keys sorted,
 * empty sub-states are written as null, and whole floats keep a decimal point, as in 1.0. Reading
 * keeps numbers, strings, objects, and lists of numbers or of objects, and drops nulls, booleans,
 * empty lists and lists of text. Malformed text gives a null state and an error message instead of
 * throwing.
 */
#include "platform/rnbo/CoreObject.h"
#include "platform/rnbo/PatcherState.h"
#include "tests/support/TestPatchers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

using namespace RNBO;

TEST(PatcherState, TextOfAPatcherTreeIsCompactSortedWithNullLeaves)
{
    CoreObject core(std::make_unique<testing_patch::TestTopPatcher>());
    EXPECT_EQ(presetToJsonText(*core.getPreset()),
              R"({"__presetid":"rnbo","__sps":{"alpha":null,"group":{"__sps":{"inner":null}}},)"
              R"("gain":{"value":1.0},"mode":{"value":1.0}})");
}

TEST(PatcherState, ValuesOfEveryKindAreWritten)
{
    PatcherState state;
    state.setDouble("d", 0.5);
    state.setFloat("f", 2.0f);
    state.setIndex("u", 7);
    state.setString("s", "a\"b");
    state.setNumberList("l", {1.0, -2.5});
    state.addSubStateToList("subs").setDouble("x", 3.0);
    // This sub-state is left empty, so it is written as null inside the list.
    state.addSubStateToList("subs");
    state.getSubState("empty");
    EXPECT_EQ(presetToJsonText(state), R"({"d":0.5,"empty":null,"f":2.0,"l":[1.0,-2.5],"s":"a\"b","subs":[{"x":3.0},null],"u":7})");
}

TEST(PatcherState, ReadingKeepsNumbersTextsObjectsAndNumberListsOnly)
{
    auto state = presetFromJsonText(R"({"a":1,"b":"x","c":{"d":2},"e":[1,"z",2],"f":[{"g":1},{}],"h":null,"i":true,"j":[],"k":["q"]})");
    ASSERT_NE(state, nullptr);
    double v = 0.0;
    EXPECT_TRUE(state->getDouble("a", v));
    EXPECT_EQ(v, 1.0);
    std::string text;
    EXPECT_TRUE(state->getString("b", text));
    EXPECT_EQ(text, "x");
    EXPECT_FALSE(state->getDouble("b", v)) << "a text is not a number";
    ASSERT_NE(state->findSubState("c"), nullptr);
    EXPECT_TRUE(state->findSubState("c")->getDouble("d", v));
    // The text "z" inside the list is dropped, leaving only the numbers, written as 1.0 and 2.0.
    EXPECT_EQ(presetToJson(*state)["e"], nlohmann::json::parse("[1.0,2.0]"));
    EXPECT_EQ(presetToJson(*state)["f"].size(), 2u);
    for (const char* skipped : {"h", "i", "j", "k"})
        EXPECT_FALSE(state->contains(skipped)) << skipped;
}

TEST(PatcherState, BadTextGivesNullAndNeverThrows)
{
    struct Case {
        std::string text;
        bool valid;
        bool empty;
    };
    const Case cases[] = {
        {"", false, false},
        {"{", false, false},
        {"{\"a\":}", false, false},
        {std::string(200, '[') + std::string(200, ']'), false, false},
        {"null", true, true},
        {"[1,2]", true, true},
        {"{\"a\":[[[[1]]]]}", true, true},
    };
    for (const auto& c : cases) {
        std::string error;
        auto state = presetFromJsonText(c.text, &error);
        EXPECT_EQ(state != nullptr, c.valid) << c.text.substr(0, 20);
        if (state != nullptr)
            EXPECT_EQ(state->isEmpty(), c.empty) << c.text.substr(0, 20);
        else
            EXPECT_FALSE(error.empty());
    }
}
