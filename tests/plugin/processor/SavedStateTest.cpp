/*
 * Checks the state blob the processor saves and restores. The blob is JSON text with three fields
 * followed by one NUL byte: the patch state as a quoted string under "rnbo", the editor height
 * under "ui_h" and the skin under "ui_skin". The tests cover the string escaping, the exact
 * default blob, and a round trip that restores a patch parameter, the height and the skin. They
 * also cover saving while another thread changes those settings, and broken input that must
 * neither throw nor change the patch parameter.
 */
#include "tests/plugin/processor/ProcessorFixture.h"

#include "plugin/SavedState.h"
#include "tests/patch/top/DefaultPatchState.h"

#include <atomic>
#include <string>
#include <thread>

namespace {

// Copies every byte as it stands, so the trailing NUL of a saved blob stays at the end of the
// string.
std::string blobText(const juce::MemoryBlock& blob) { return std::string(static_cast<const char*>(blob.getData()), blob.getSize()); }

const char* const defaultPatchText = testing_patch::defaultPatchStateText;

}  // namespace

TEST(SavedStateText, StringsAreEscapedAsJsonAndNothingElse)
{
    EXPECT_EQ(SavedState::quoted("a\"b\\c"), R"("a\"b\\c")");
    EXPECT_EQ(SavedState::quoted("\b\t\n\f\r"), R"("\b\t\n\f\r")");
    EXPECT_EQ(SavedState::quoted(std::string("\x01\x07\x1f", 3)), R"("\u0001\u0007\u001f")");
    EXPECT_EQ(SavedState::quoted("caf\xc3\xa9 <b>"), "\"caf\xc3\xa9 <b>\"");
}

TEST_F(ProcessorFixture, SavedStateIsTheThreeLinesAndOneNul)
{
    juce::MemoryBlock blob;
    processor->getStateInformation(blob);
    // Lines end in CRLF with a two-space indent; by default the height and the skin are both 0.
    const std::string expected = std::string("{\r\n  \"rnbo\": ") + SavedState::quoted(defaultPatchText) + ",\r\n  \"ui_h\": 0,\r\n  \"ui_skin\": 0\r\n}";
    EXPECT_EQ(blobText(blob), expected + '\0');
    // The fixed size also pins the length of the default patch text, so any change to that text
    // changes this count.
    EXPECT_EQ(blob.getSize(), 2097u);
}

TEST_F(ProcessorFixture, SavedStateRestoresParametersAndEditorSettings)
{
    // Parameter 1 is the one saved under the name SPHERE.
    processor->getRnboObject().setParameterValue(1, 2.0);
    processor->setEditorBounds({10, 20, 300, 205});
    processor->uiSkin = 1;
    juce::MemoryBlock saved;
    processor->getStateInformation(saved);
    EXPECT_NE(blobText(saved).find(R"(\"SPHERE\":{\"value\":2.0})"), std::string::npos);

    processor->getRnboObject().setParameterValue(1, 0.0);
    processor->setEditorBounds({10, 20, 300, 50});
    processor->uiSkin = 0;
    // Restoring from the blob minus its last byte, the NUL, still brings the value back to 2.0.
    processor->setStateInformation(saved.getData(), static_cast<int>(saved.getSize()) - 1);  // without its NUL
    EXPECT_EQ(processor->getRnboObject().getParameterValue(1), 2.0);
    EXPECT_EQ(processor->getParameters()[1]->getValue(), 1.0f) << "the host parameter follows at once";
    EXPECT_EQ(processor->getEditorBounds(), juce::Rectangle<int>(10, 20, 300, 205)) << "only the height comes from the state";
    EXPECT_EQ(processor->uiSkin.load(), 1);

    // The same blob with the three UTF-8 byte-order-mark bytes in front of it.
    juce::MemoryBlock withMark("\xef\xbb\xbf", 3);
    withMark.append(saved.getData(), saved.getSize());
    processor->getRnboObject().setParameterValue(1, 1.0);
    processor->setStateInformation(withMark.getData(), static_cast<int>(withMark.getSize()));
    EXPECT_EQ(processor->getRnboObject().getParameterValue(1), 2.0) << "a UTF-8 byte-order mark is skipped";
}

// The editor settings change on the message thread while hosts save from theirs.
TEST_F(ProcessorFixture, EditorSettingsChangeWhileAnotherThreadSaves)
{
    // The thread alternates height, skin and track name until the saves are done. Each save must
    // then contain a whole height value: 0 before the thread's first write, otherwise 200 or 400.
    std::atomic<bool> done{false};
    std::thread editor([&] {
        juce::AudioProcessor::TrackProperties track;
        for (int i = 0; !done.load(); ++i) {
            processor->setEditorBounds({0, 0, 1168, i % 2 == 0 ? 200 : 400});
            processor->setEditorHeight(i % 2 == 0 ? 400 : 200);
            processor->uiSkin = i % 2;
            track.name = i % 2 == 0 ? "Left" : "Right";
            processor->updateTrackProperties(track);
        }
    });
    for (int save = 0; save < 200; ++save) {
        juce::MemoryBlock blob;
        processor->getStateInformation(blob);
        const std::string text = blobText(blob);
        const bool heightSet = text.find("\"ui_h\": 0,") != std::string::npos || text.find("\"ui_h\": 200,") != std::string::npos
                               || text.find("\"ui_h\": 400,") != std::string::npos;
        EXPECT_TRUE(heightSet) << text.substr(text.size() - 40);
        const std::string name = processor->getTrackName();
        // The track name is read whole as well: empty before the first update, otherwise one of
        // the two names.
        EXPECT_TRUE(name.empty() || name == "Left" || name == "Right") << name;
    }
    done = true;
    editor.join();
}

TEST_F(ProcessorFixture, OddOrBrokenStatesNeverThrowAndKeepThePatch)
{
    struct Case {
        std::string text;
        int height, skin;
        double sphere;  // the SPHERE value after the restore (1 = unchanged)
    };
    // A string or fractional height is taken as a number and truncated, and huge values clamp to
    // the int limits. A missing skin becomes 0, as does every field of text that does not parse. A
    // patch text that is not a complete object leaves SPHERE at its value of 1.
    const Case cases[] = {
        {R"({"rnbo": "{\"SPHERE\":{\"value\":2.0},\"CONTOUR\":null,\"x\":true}", "ui_h": "205", "ui_skin": true})", 205, 1, 2.0},
        {R"({"rnbo": "null", "ui_h": 205.9, "ui_skin": 3})", 205, 3, 1.0},
        {R"({"rnbo": "{\"SPHERE\":", "ui_h": 1e300, "ui_skin": -1e300})", std::numeric_limits<int>::max(), std::numeric_limits<int>::min(), 1.0},
        {R"({"rnbo": "", "ui_h": -5})", -5, 0, 1.0},
        {"not json at all", 0, 0, 1.0},
        {std::string(100000, '[') + std::string(100000, ']'), 0, 0, 1.0},
        {"", 0, 0, 1.0},
    };
    for (const auto& c : cases) {
        processor->getRnboObject().setParameterValue(1, 1.0);
        // SPHERE is reset to 1 before each case, so a value of 2.0 can only come from the restored
        // text.
        processor->setStateInformation(c.text.data(), static_cast<int>(c.text.size()));
        EXPECT_EQ(processor->getEditorBounds().getHeight(), c.height) << c.text.substr(0, 40);
        EXPECT_EQ(processor->uiSkin.load(), c.skin) << c.text.substr(0, 40);
        EXPECT_EQ(processor->getRnboObject().getParameterValue(1), c.sphere) << c.text.substr(0, 40);
    }
    // A null pointer with a nonzero size; the test passes if the call simply returns.
    processor->setStateInformation(nullptr, 12);
}
