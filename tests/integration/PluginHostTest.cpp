/*
 * Loads the built VST3 bundle through a HostSession and checks what it reports: identity, buses,
 * latency, parameters, audio output, usage events and cleanup. Members initialise in declaration
 * order, so in each HostFixture test the FakeCollector starts first. It is a local HTTP server
 * whose address is exported through the analytics base environment variable. Only then is the
 * session opened, so the plug-in sees that address when it loads, and the collector outlives the
 * session at teardown. The lifetime test instead points the variable at a SilentCollector. It then
 * times twenty create-and-destroy cycles and compares the thread count before and after.
 */
#include "tools/host/HostSession.h"

#include "tests/support/LoopbackSocket.h"
#include "tests/support/Processes.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace {

// Stands in for the analytics service: counts the usage events the plug-in posts.
class FakeCollector {
public:
    FakeCollector()
    {
        // Bodies are stored under the mutex because the handler runs on the listening thread while
        // the test calls received() from its own thread. Status 204 answers with no content.
        server.Post("/mp/collect", [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard<std::mutex> lock(mutex);
            bodies.push_back(request.body);
            response.status = 204;
        });
        // The system picks a free loopback port. The port is needed before listening starts, to
        // build the address exported below.
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        // Waits until the server is running before exporting the address, so an event posted as
        // soon as the plug-in loads finds a listener. The wait polls every millisecond and has no
        // time limit.
        while (!server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The final argument 1 overwrites any earlier value, so each new collector replaces the
        // address set by the previous test.
        setenv("SONIVALE_ANALYTICS_BASE", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
    }
    // stop() makes listen_after_bind return on the server thread; without it the join would block
    // forever.
    ~FakeCollector()
    {
        server.stop();
        thread.join();
    }
    // Returns a copy taken under the lock, so the caller can iterate it while the handler keeps
    // appending.
    std::vector<std::string> received()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return bodies;
    }

private:
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::mutex mutex;
    std::vector<std::string> bodies;
};

// An analytics address whose server accepts connections and never answers: a listening loopback
// socket that nobody reads (the kernel completes the connections).
class SilentCollector {
public:
    // The socket member is constructed before this body runs, so its base() address exists when it
    // is exported.
    SilentCollector() { setenv("SONIVALE_ANALYTICS_BASE", socket.base().c_str(), 1); }

private:
    test_support::LoopbackSocket socket{true};
};

// juceInit comes first and the collector comes before the session, because the session loads the
// plug-in in its constructor.
struct HostFixture : ::testing::Test {
    juce::ScopedJuceInitialiser_GUI juceInit;
    FakeCollector collector;
    HostSession session{juce::File(SV_VST3_BUNDLE), 48000.0, 512};
};

}  // namespace

TEST_F(HostFixture, IdentityAndBuses)
{
    const auto& d = session.getDescription();
    EXPECT_EQ(d.name, "Sonivale Vevoved");
    EXPECT_EQ(d.manufacturerName, "BRISKO by Veltrane");
    EXPECT_EQ(d.version, "1.0.2.0");
    EXPECT_EQ(d.category, "Fx");
    EXPECT_FALSE(d.isInstrument);

    auto& instance = session.getInstance();
    ASSERT_EQ(instance.getBusCount(true), 1);
    ASSERT_EQ(instance.getBusCount(false), 1);
    EXPECT_EQ(instance.getBus(true, 0)->getName(), "Input");
    EXPECT_EQ(instance.getBus(false, 0)->getName(), "Output");
    EXPECT_EQ(instance.getBus(true, 0)->getDefaultLayout(), juce::AudioChannelSet::stereo());
    EXPECT_EQ(instance.getBus(false, 0)->getDefaultLayout(), juce::AudioChannelSet::stereo());

    // The cases expect mono or stereo input to stereo output to be accepted. Stereo to mono, and
    // three input channels, are refused.
    EXPECT_TRUE(session.acceptsLayout(1, 2));
    EXPECT_TRUE(session.acceptsLayout(2, 2));
    EXPECT_FALSE(session.acceptsLayout(2, 1));
    EXPECT_FALSE(session.acceptsLayout(3, 2));
}

TEST_F(HostFixture, LatencyAsReported)
{
    struct Case {
        double rate;
        int block, latency;
    };
    // Latency in samples after preparing at each rate and block size. It rises with the rate, and
    // the block size changes it too: at 44100 Hz, 512 gives 439 but 64 gives 215.
    const Case cases[] = {{44100, 512, 439}, {48000, 512, 443}, {88200, 512, 480}, {96000, 512, 487}, {192000, 512, 578}, {44100, 64, 215}};
    for (const auto& c : cases)
        EXPECT_EQ(session.latencyAfterPreparing(c.rate, c.block), c.latency) << c.rate << " " << c.block;
}

TEST_F(HostFixture, ParametersAndPrograms)
{
    const auto parameters = session.getParameters();
    // Asserting the size first stops the test before indices 1 and 2 are read out of range.
    ASSERT_GE(parameters.size(), 3);
    EXPECT_EQ(parameters[0].name, "bypass");
    EXPECT_EQ(parameters[0].defaultValue, 0.0f);
    for (int i : {1, 2}) {
        EXPECT_EQ(parameters[i].name, i == 1 ? "SPHERE" : "CONTOUR");
        EXPECT_EQ(parameters[i].numSteps, 3);
        EXPECT_EQ(parameters[i].defaultValue, 0.5f);
        // With three steps, the default of 0.5 is the middle step, shown as "1".
        EXPECT_EQ(parameters[i].stepTexts, juce::StringArray({"0", "1", "2"}));
    }
    EXPECT_EQ(session.getProgramNames(), juce::StringArray({"inital", "untitled"}));
}

TEST_F(HostFixture, AudioOfEveryBlockSizeComesThrough)
{
    // 24000 samples are half a second at 48 kHz. The two channels get different frequencies, so a
    // swapped or duplicated channel would still carry signal.
    juce::AudioBuffer<float> input(2, 24000);
    for (int i = 0; i < input.getNumSamples(); ++i) {
        input.setSample(0, i, std::sin(i * 0.01f) * 0.5f);
        input.setSample(1, i, std::cos(i * 0.013f) * 0.5f);
    }
    // The patch processes (delays, reverberation, the start-up dip): every sample is finite and
    // every block size carries the signal through after the start-up (300 ms at 48 kHz).
    for (int block : {1, 7, 512}) {
        // Block size 7 leaves a partial last block (24000 = 7 × 3428 + 4), and block size 1 runs
        // 24000 separate calls.
        const auto output = session.render(input, 48000.0, block);
        ASSERT_EQ(output.getNumChannels(), 2);
        for (int c = 0; c < 2; ++c) {
            float peak = 0.0f;
            for (int i = 0; i < input.getNumSamples(); ++i) {
                ASSERT_TRUE(std::isfinite(output.getSample(c, i))) << block << " " << c << " " << i;
                // 14400 samples = 0.3 s × 48000, so the peak counts only output after the start-up
                // dip.
                if (i >= 14400)
                    peak = std::max(peak, std::abs(output.getSample(c, i)));
            }
            EXPECT_GT(peak, 0.01f) << block << " " << c;
        }
    }
}

TEST_F(HostFixture, EachLoadSendsOneUsageEvent)
{
    // Polls every 10 ms for up to 200 tries (about two seconds), stopping as soon as the first
    // body arrives.
    for (int waited = 0; waited < 200 && collector.received().empty(); ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto bodies = collector.received();
    ASSERT_GE(bodies.size(), 1u);
    // Every received body must contain the exact text, spacing included, not just the first one.
    for (const auto& body : bodies)
        EXPECT_NE(body.find(R"("params": {"qv_type": "load", "engagement_time_msec": "1")"), std::string::npos) << body;
}

TEST_F(HostFixture, LoadingLeavesNoChildProcess)
{
    // The process list is checked only after settle(), and it must be empty.
    session.settle();
    EXPECT_EQ(test_support::lastingChildProcesses(), std::vector<std::string>{}) << "no process left by the plug-in, and no zombie";
}

// Without the fixture there is no FakeCollector, so the silent socket is the only analytics
// address the instances see.
TEST(PluginLifetime, TwentyInstancesComeAndGoQuicklyWhileTheAnalyticsServerNeverAnswers)
{
    juce::ScopedJuceInitialiser_GUI juceInit;
    SilentCollector collector;

    juce::AudioPluginFormatManager formats;
    formats.addFormat(new juce::VST3PluginFormat());
    juce::OwnedArray<juce::PluginDescription> found;
    // Index 0 is the VST3 format added just above, the only one registered.
    formats.getFormat(0)->findAllTypesForFile(found, juce::File(SV_VST3_BUNDLE).getFullPathName());
    ASSERT_FALSE(found.isEmpty());

    // One instance first, so that threads a process starts once (a sanitizer's own, for one) are
    // there before counting.
    {
        juce::String error;
        // The returned pointer is a temporary, so this warm-up instance is destroyed at the end of
        // the statement.
        ASSERT_NE(formats.createPluginInstance(*found[0], 48000.0, 512, error), nullptr) << error;
    }
    // The baseline is counted after the warm-up instance is gone, so threads started once per
    // process are already included.
    const int threadsBefore = test_support::threadCountSettlingAt(test_support::threadCount());

    using Clock = std::chrono::steady_clock;
    Clock::duration total{}, destroying{};
    for (int i = 0; i < 20; ++i) {
        const auto start = Clock::now();
        juce::String error;
        auto instance = formats.createPluginInstance(*found[0], 48000.0, 512, error);
        ASSERT_NE(instance, nullptr) << error;
        const auto created = Clock::now();
        // Destruction is timed apart from creation. With a server that never answers, any wait for
        // a pending request would show up here.
        instance.reset();
        destroying += Clock::now() - created;
        total += Clock::now() - start;
    }
    const auto millis = [](Clock::duration d) { return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); };
    std::printf("20 instances created and destroyed in %lld ms, of which destroying %lld ms\n", millis(total), millis(destroying));

    // Loose bounds: creating an instance builds the whole patch, and other work on the machine slows it.
    EXPECT_LT(millis(destroying), 1500) << "destroying an instance aborts its pending usage event at once";
    EXPECT_LT(millis(total), 10000);
    // The count must settle back to the baseline taken after the warm-up.
    EXPECT_EQ(test_support::threadCountSettlingAt(threadsBefore), threadsBefore) << "no request thread outlives its instance";
}
