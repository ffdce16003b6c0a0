/*
 * Runs the processor with logging on for the whole test binary. A global test environment sets up
 * the config folder before any fixture creates a processor, so isLoggingEnabled() already holds in
 * the first test. One test checks the block-size, channel-count and output-peak statistics
 * gathered while an editor is open, and their reset. The other checks the row prepareToPlay writes
 * under the track name, with that name escaped for markup.
 */
#include "tests/plugin/processor/ProcessorFixture.h"

#include "plugin/Log.h"
#include "tests/support/ConfigFolder.h"
#include "tests/support/TempFolder.h"

#include <cstdlib>

namespace {

// Logging is decided once, on first use: the log file has to exist before any processor does.
const auto* const logFolder = ::testing::AddGlobalTestEnvironment(new test_support::ConfigFolder);

}  // namespace

TEST_F(ProcessorFixture, WithAnEditorOpenAndLoggingOnBlocksAreMeasured)
{
    // Statistics need both logging and an open editor; setting editorOpenCount to 1 stands in for
    // an open editor.
    ASSERT_TRUE(isLoggingEnabled());
    processor->editorOpenCount = 1;
    processor->prepareToPlay(48000, 256);
    // 2147483647 is the largest int, the start value from which the running minimum can only fall.
    EXPECT_EQ(processor->minBlockSize.load(), 2147483647);

    auto large = block(2, 256, -0.7f);
    processor->processBlock(large, midi);
    auto small = block(1, 128, 0.2f);
    processor->processBlock(small, midi);
    // Blocks of 2×256 and then 1×128 give a minimum and maximum of 128 and 256 frames, and 1 and 2
    // channels.
    EXPECT_EQ(processor->minBlockSize.load(), 128);
    EXPECT_EQ(processor->maxBlockSize.load(), 256);
    EXPECT_EQ(processor->minChannelCount.load(), 1);
    EXPECT_EQ(processor->maxChannelCount.load(), 2);
    const float peak = processor->outputPeak[0].load();
    EXPECT_TRUE(peak > 0.0f && peak < 0.7f) << peak << ": the output of the patch, still in its start-up dip and latency";

    // After the reset the minimum starts again at the largest int, maxima at 0 and peaks at -100,
    // so the next block overwrites each of them.
    processor->resetStatistics();
    EXPECT_EQ(processor->minBlockSize.load(), 2147483647);
    EXPECT_EQ(processor->maxChannelCount.load(), 0);
    EXPECT_EQ(processor->outputPeak[1].load(), -100.0f);
}

TEST_F(ProcessorFixture, PreparingWritesItsRowUnderTheTrackName)
{
    // The host names the track: its text reaches the log escaped, so it can neither end the title
    // attribute nor add markup.
    const std::pair<const char*, const char*> cases[] = {
        {"Bass", "Bass"},
        {"Bob's <script>alert(1)</script>", "Bob&#39;s &lt;script&gt;alert(1)&lt;/script&gt;"},
    };
    // Each case sets the name, prepares again and reads the whole log file; rows accumulate, so
    // contains() looks for this case's own row among them.
    for (const auto& [name, shown] : cases) {
        juce::AudioProcessor::TrackProperties properties;
        properties.name = name;
        processor->updateTrackProperties(properties);
        processor->prepareToPlay(48000, 512);
        const auto text = getLogFile().loadFileAsString();
        EXPECT_TRUE(text.contains(juce::String("title='") + shown + "'>" + shown
                                  + "</div><div style='color: rgb(230, 0, 0);'>Prepared for Fs = 48.000000 kHz, N = 512</div></div>\r\n"))
            << text;
    }
}
