/*
 * Drives a real editor created by the processor fixture: how JSON from the page becomes juce::var
 * values, how the web view is laid out before and after the page asks for the state, the fallback
 * shown when no browser program is found, how page calls reach parameters and settings, and how a
 * request for an unknown resource is logged. Each TEST_F builds a fresh processor and editor, and
 * the editor is deleted before the fixture's processor.
 */
#include "plugin/CustomAudioEditor.h"
#include "plugin/CustomWebBrowserComponent.h"
#include "plugin/Log.h"
#include "tests/plugin/processor/ProcessorFixture.h"
#include "tests/support/ConfigFolder.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Logging is on in this process, so that what the editor logs can be read back.
const auto* const configFolder = ::testing::AddGlobalTestEnvironment(new test_support::ConfigFolder);

// equalsWithSameType is used because juce::var equality is loose across types; 4294967296 does not
// fit in 32 bits, so it must arrive as int64, and JSON null must arrive as a void var.
TEST(PageValues, EveryJsonValueArrivesAsTheVarItIs)
{
    const struct {
        const char* json;
        juce::var expected;
    } cases[]{
        {R"("ui_h")", "ui_h"},
        {R"("Bypass")", "Bypass"},
        {"0.5", 0.5},
        {"300", 300},
        {"-1", -1},
        {"4294967296", static_cast<juce::int64>(4294967296LL)},
        {"true", true},
        {"false", false},
        {"null", juce::var()},
    };
    for (const auto& c : cases) {
        const auto value = jsonToVar(nlohmann::json::parse(c.json));
        EXPECT_TRUE(value.equalsWithSameType(c.expected)) << c.json << " -> " << value.toString();
    }

    // Arrays and objects convert recursively; the default true in the last check makes a missing
    // or mistyped "four" fail.
    const auto array = jsonToVar(nlohmann::json::parse(R"([1, "two", [3.5], {"four": false}])"));
    ASSERT_TRUE(array.isArray());
    ASSERT_EQ(array.size(), 4);
    EXPECT_EQ(static_cast<int>(array[0]), 1);
    EXPECT_EQ(array[1].toString(), "two");
    EXPECT_EQ(static_cast<double>(array[2][0]), 3.5);
    EXPECT_TRUE(array[3].getProperty("four", true).equalsWithSameType(false));

    const auto object = jsonToVar(nlohmann::json::parse(R"({"name": "ui_h", "value": 300, "nested": {"list": [null]}})"));
    EXPECT_EQ(object.getProperty("name", {}).toString(), "ui_h");
    EXPECT_EQ(static_cast<int>(object.getProperty("value", {})), 300);
    // A null nested inside an object and an array still ends up as a void var.
    EXPECT_TRUE(object.getProperty("nested", {}).getProperty("list", {})[0].isVoid());
}

// createEditor returns the base editor type; the dynamic_cast yields null for any other type,
// which the first test asserts against.
struct EditorWindow : ProcessorFixture {
    EditorWindow() { editor.reset(dynamic_cast<CustomAudioEditor*>(processor->createEditor())); }
    // The editor goes here, before the ProcessorFixture base is destroyed.
    ~EditorWindow() override { editor.reset(); }

    std::unique_ptr<CustomAudioEditor> editor;
};

// The default size 800 by 205 matches editorSizeForHeight for an unset height.
TEST_F(EditorWindow, TheViewIsOnePixelAtTheCornerUntilThePageAsksForTheStateThenFillsTheEditor)
{
    ASSERT_NE(editor, nullptr);
    EXPECT_TRUE(processor->hasEditor());
    // A window of the X display: never 0 wide or high.
    EXPECT_EQ(editor->getWebView().getBounds(), juce::Rectangle<int>(0, 0, 1, 1));
    // The call the page makes to fetch the state; an empty name list is enough to trigger the
    // resize.
    editor->buildPluginStateJson({});
    EXPECT_EQ(editor->getWebView().getBounds(), editor->getLocalBounds());
    EXPECT_EQ(editor->getLocalBounds(), juce::Rectangle<int>(0, 0, 800, 205));
}

TEST_F(EditorWindow, WithoutItsBrowserTheEditorShowsAPlainMessageAtOnce)
{
    // The test program has no browser program beside it.
    ASSERT_FALSE(CustomWebBrowserComponent::findBrowserProgram().existsAsFile());
    auto& view = editor->getWebView();
    // Gives the editor 200 ms of the message loop to find the browser missing and swap in the
    // message.
    juce::MessageManager::getInstance()->runDispatchLoopUntil(200);
    EXPECT_TRUE(view.isShowingUnavailableMessage());
    EXPECT_EQ(view.getBounds(), editor->getLocalBounds());
}

TEST_F(EditorWindow, PageArgumentsReachTheNativeFunctions)
{
    auto& parameters = processor->getParameters();
    // Page arguments arrive as [id, value]; only id 1 changes, and parameter 0 stays at 0.
    const juce::Array<juce::var> sphereHalf{jsonToVar(1), jsonToVar(0.5)};
    editor->applyParamValue(sphereHalf);
    EXPECT_FLOAT_EQ(parameters[1]->getValue(), 0.5f);
    EXPECT_FLOAT_EQ(parameters[0]->getValue(), 0.0f);

    // The setting name matches ignoring case, and a height of 300 gives the 1168 wide editor seen
    // in the sizing table.
    editor->applySetting({jsonToVar("UI_H"), jsonToVar(300)});
    EXPECT_EQ(editor->getLocalBounds(), juce::Rectangle<int>(0, 0, 1168, 300));
}

TEST_F(EditorWindow, AnUnknownPageFileIsLoggedWithItsMarkupEscaped)
{
    // An unknown path gives an empty optional, and the log line shows the name with < and >
    // escaped, so no raw markup reaches the HTML log.
    EXPECT_FALSE(editor->serveResource("/missing<script>x</script>.js").has_value());
    const auto text = getLogFile().loadFileAsString();
    EXPECT_TRUE(text.contains("Failed to load resource missing&lt;script&gt;x&lt;/script&gt;.js")) << text;
    EXPECT_FALSE(text.contains("<script>x")) << text;
}

}  // namespace
