// The upmix engine: rendering presets, binaural rendering against direct convolution for every
// block length, the pass-through without a table, refused tables, its log rows, and real-time
// safety.

#include "renderer/UpmixEngine.h"
#include "tests/renderer/RendererServicesFixture.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/BlockRunner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using renderer_test::LogRow;
using RNBO::Index;
using RNBO::UpmixEngine;

// One degree in radians as a float; preset angles are checked as their stated degrees times this
// value.
constexpr float degree = 0.0174532924f;
constexpr std::size_t channels = 6;

using Signals = std::vector<std::vector<double>>;

// count signals of length samples each, uniform in [-1, 1) and reproducible from the seed.
Signals noise(std::size_t count, std::size_t length, unsigned seed)
{
    std::mt19937 generator(seed);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    Signals signals(count, std::vector<double>(length));
    for (auto& s : signals)
        for (double& v : s)
            v = uniform(generator);
    return signals;
}

// Runs the whole input through the engine in blocks of `blockLength` (the last may be shorter).
Signals render(UpmixEngine& engine, const Signals& input, std::size_t blockLength, std::size_t numOutputs = channels)
{
    return test_support::runInBlocks([&engine](auto... arguments) { engine.renderBlock(arguments...); }, input, numOutputs,
                                     blockLength, 99.0);
}

struct Ears {
    const float* even;  // reaches output 2g
    const float* odd;   // reaches output 2g + 1
};

// The responses a source of the current preset is rendered with: the measurement its direction's
// cell names; a source at a positive azimuth takes the left-ear response on the even output.
Ears earsOf(const UpmixEngine& engine, std::size_t source)
{
    // The measurement index comes from the absolute azimuth and the elevation, so mirror-image
    // sources share one measurement and only the order of the ears swaps with the sign.
    const fendra::hrirtools& tables = engine.getTables();
    const float az = engine.getSourceAzimuth()[source];
    const fendra::matrix<float> cellAz{std::fabs(az)};
    const fendra::matrix<float> cellEl{engine.getSourceElevation()[source]};
    const auto k = static_cast<std::uint64_t>(tables.measureIndex(cellAz, cellEl));
    if (az > 0.0f)
        return {tables.left.row(k), tables.right.row(k)};
    return {tables.right.row(k), tables.left.row(k)};
}

class UpmixEngineTest : public renderer_test::RendererServicesFixture {};

TEST_F(UpmixEngineTest, PresetsPlaceTheirSources)
{
    struct Case {
        std::int32_t mode;
        std::vector<float> azimuth;  // degrees as the preset states them
        std::vector<float> elevation;
        std::vector<std::size_t> pair;
        std::size_t rendered;
    };
    // Mode 3 places twelve sources, all in pair 0, but renders only two of them.
    const std::vector<float> twelveAz{-30, 30, 0, 0, -100, 100, -135, 135, -45, 45, -135, 135};
    const std::vector<float> twelveEl{0, 0, 0, -9, 0, 0, 0, 0, 45, 45, 45, 45};
    // Modes 2, 13 and -1 fall back to two sources at ±45°, while getMode still reports the mode
    // that was asked for.
    const Case cases[] = {
        {4, {-45, 45, -30, 30, -95, 95}, {0, 0, -5, -5, 5, 5}, {0, 0, 1, 1, 2, 2}, 6},
        {8, {-63, 63, -53, 53, -135, 135}, {0, 0, -7, -7, 7, 7}, {0, 0, 1, 1, 2, 2}, 6},
        {12, {-89, 89, -75, 75, -150, 150}, {0, 0, -7, -7, 7, 7}, {0, 0, 1, 1, 2, 2}, 6},
        {3, twelveAz, twelveEl, std::vector<std::size_t>(12, 0), 2},
        {2, {-45, 45}, {0, 0}, {0, 0}, 2},
        {13, {-45, 45}, {0, 0}, {0, 0}, 2},
        {-1, {-45, 45}, {0, 0}, {0, 0}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        UpmixEngine engine;
        engine.applyPreset(c.mode);
        EXPECT_EQ(engine.getMode(), c.mode);
        ASSERT_EQ(engine.getSourceAzimuth().numel(), c.azimuth.size());
        for (std::size_t i = 0; i < c.azimuth.size(); ++i) {
            // Stored azimuths are the stated degrees negated, so -45° becomes +0.785398 rad;
            // elevations keep their sign.
            EXPECT_EQ(engine.getSourceAzimuth()[i], c.azimuth[i] * -degree);
            EXPECT_EQ(engine.getSourceElevation()[i], c.elevation[i] * degree);
            EXPECT_EQ(engine.getSourcePair()[i], c.pair[i]);
        }
        EXPECT_EQ(engine.getRenderedSourceCount(), c.rendered);
        // Each preset change logs one row at level 6 with an empty category.
        EXPECT_EQ(takeRows(), (std::vector<LogRow>{{"Loaded preset #" + std::to_string(c.mode), 6, ""}}));

        // Mode 0 and the current mode change nothing and log nothing.
        for (std::int32_t same : {0, c.mode}) {
            engine.applyPreset(same);
            EXPECT_EQ(engine.getMode(), c.mode);
            EXPECT_EQ(engine.getSourceAzimuth().numel(), c.azimuth.size());
        }
        EXPECT_TRUE(takeRows().empty());
    }

    // Mode 4 again, checked against radians written out, so a change to `degree` itself would also
    // be caught.
    UpmixEngine engine;
    engine.applyPreset(4);
    const float expected[] = {0.785398f, -0.785398f, 0.523599f, -0.523599f, 1.658063f, -1.658063f};
    for (std::size_t i = 0; i < 6; ++i)
        EXPECT_NEAR(engine.getSourceAzimuth()[i], expected[i], 1e-6f);
    EXPECT_NEAR(engine.getSourceElevation()[2], -0.087266f, 1e-6f);
    EXPECT_NEAR(engine.getSourceElevation()[4], 0.087266f, 1e-6f);
}

TEST_F(UpmixEngineTest, ImpulseReachesBothEarsHalfABlockLater)
{
    struct Case {
        double rate;
        std::int32_t blockSize;
    };
    for (const Case& c : {Case{44100.0, 512}, Case{48000.0, 512}, Case{96000.0, 256}}) {
        for (std::size_t source = 0; source < channels; ++source) {
            SCOPED_TRACE(testing::Message() << c.rate << " Hz, input " << source);
            UpmixEngine engine;
            engine.applyPreset(4);
            engine.prepareEngine(c.rate, c.blockSize);
            ASSERT_TRUE(engine.isRendering());
            // The hop is half the prepared block, and the reported latency equals it.
            const auto hop = static_cast<std::size_t>(c.blockSize / 2);
            ASSERT_EQ(engine.getLatency(), c.blockSize / 2);

            // Four blocks of silence with one unit impulse on the chosen source at sample 0.
            Signals input(channels, std::vector<double>(4 * static_cast<std::size_t>(c.blockSize), 0.0));
            input[source][0] = 1.0;
            const Signals output = render(engine, input, static_cast<std::size_t>(c.blockSize));

            const Ears ears = earsOf(engine, source);
            const std::uint64_t length = engine.getTables().left.cols;
            // Each response is scaled by 0.5 and by 44100 / rate: at 96000 Hz that is 0.5 ×
            // 0.459375 = 0.2296875.
            const double scale = 0.5 * 44100.0 / c.rate;
            const std::size_t pair = source / 2;
            for (std::size_t out = 0; out < channels; ++out) {
                // Only the two outputs of the source's pair carry a response; every other output
                // must stay at 0.
                const float* response = out == 2 * pair ? ears.even : (out == 2 * pair + 1 ? ears.odd : nullptr);
                for (std::size_t n = 0; n < output[out].size(); ++n) {
                    // Sample n holds the response at n - hop when hop <= n < hop + length, and 0
                    // everywhere else.
                    const bool inResponse = response != nullptr && n >= hop && n < hop + length;
                    const double expected = inResponse ? scale * response[n - hop] : 0.0;
                    ASSERT_NEAR(output[out][n], expected, 1e-6) << "output " << out << ", sample " << n;
                }
            }

            // The ear on the source's side hears it louder: the left ear (even output) for the
            // first source of a pair, the right ear for the second.
            auto peak = [&](std::size_t out) {
                double largest = 0.0;
                for (double v : output[out])
                    largest = std::max(largest, std::fabs(v));
                return largest;
            };
            if (source % 2 == 0)
                EXPECT_GT(peak(2 * pair), peak(2 * pair + 1));
            else
                EXPECT_GT(peak(2 * pair + 1), peak(2 * pair));
        }
    }
}

TEST_F(UpmixEngineTest, NoiseEqualsDirectConvolutionForEveryBlockLength)
{
    struct Case {
        std::int32_t prepared;
        std::size_t blockLength;
    };
    const double rate = 48000.0;
    const Signals input = noise(channels, 3000, 7);
    // Block lengths of 1 and 7 are shorter than the prepared size and do not divide it, and 768 is
    // not a power of two.
    for (const Case& c : {Case{512, 1}, Case{512, 7}, Case{512, 256}, Case{512, 512}, Case{1024, 768}, Case{1024, 1024}}) {
        SCOPED_TRACE(testing::Message() << "prepared " << c.prepared << ", blocks of " << c.blockLength);
        UpmixEngine engine;
        engine.prepareEngine(rate, c.prepared);
        // Here the preset comes after preparation, the reverse of the impulse test's order.
        engine.applyPreset(8);
        const Signals output = render(engine, input, c.blockLength);

        const auto hop = static_cast<std::size_t>(c.prepared / 2);
        const std::uint64_t length = engine.getTables().left.cols;
        // 44100 / 48000 = 0.91875; the 0.5 is applied per input sample in float, as the engine's
        // own arithmetic is expected to round.
        const double scale = 44100.0 / rate;
        double largestError = 0.0;
        double largestOutput = 0.0;
        std::vector<Ears> ears;
        for (std::size_t source = 0; source < channels; ++source)
            ears.push_back(earsOf(engine, source));
        for (std::size_t out = 0; out < channels; ++out) {
            for (std::size_t n = 0; n < input[0].size(); ++n) {
                double expected = 0.0;
                // Each output sums the two sources of its pair, each through the response that
                // reaches that output.
                for (std::size_t source = 2 * (out / 2); source < 2 * (out / 2) + 2; ++source) {
                    const float* h = out % 2 == 0 ? ears[source].even : ears[source].odd;
                    // The condition m + hop <= n keeps only input samples that have arrived after
                    // the half-block delay, so the first outputs are partial sums.
                    for (std::uint64_t m = 0; m < length && m + hop <= n; ++m)
                        expected += static_cast<double>(static_cast<float>(input[source][n - hop - m]) * 0.5f) * h[m];
                }
                expected *= scale;
                largestError = std::max(largestError, std::fabs(output[out][n] - expected));
                largestOutput = std::max(largestOutput, std::fabs(expected));
            }
        }
        // The error bound is relative to the largest expected sample, which must exceed 0.5 so
        // that silence cannot pass the check.
        EXPECT_GT(largestOutput, 0.5);
        EXPECT_LT(largestError, 1e-5 * largestOutput);
    }
}

TEST_F(UpmixEngineTest, RateWithoutTablePassesTheSignalThroughWithTheSameLatency)
{
    UpmixEngine engine;
    // An engine that was never prepared outputs only zeros.
    Signals silence = render(engine, noise(channels, 40, 3), 40);
    for (const auto& s : silence)
        EXPECT_EQ(s, std::vector<double>(40, 0.0)) << "before any preparation";

    engine.prepareEngine(22050.0, 64);
    // 22050 Hz is not among the five rates with tables, so preparation logs two level-2 failures
    // in category ZORL and then the bypass row.
    EXPECT_EQ(takeRows(), (std::vector<LogRow>{{"Failed to load .bino data", 2, "ZORL"},
                                               {"Failed to initialise tools", 2, "ZORL"},
                                               {"Bypassed processing", 6, ""}}));
    EXPECT_FALSE(engine.isRendering());
    // Pass-through keeps the latency of rendering, half the prepared block: 64 / 2 = 32.
    EXPECT_EQ(engine.getLatency(), 32);

    const Signals input = noise(channels, 700, 5);
    for (std::size_t blockLength : {1u, 7u, 64u}) {
        SCOPED_TRACE(blockLength);
        // Each block length starts with a new preparation, and the output begins again with 32
        // zeros.
        engine.prepareEngine(22050.0, 64);
        engine.applyPreset(4);
        // Two outputs beyond the six inputs are requested, and they must be all zeros.
        const Signals output = render(engine, input, blockLength, channels + 2);
        for (std::size_t c = 0; c < channels; ++c)
            for (std::size_t n = 0; n < input[0].size(); ++n)
                ASSERT_EQ(output[c][n], n < 32 ? 0.0 : input[c][n - 32]) << c << ", " << n;
        for (std::size_t c = channels; c < channels + 2; ++c)
            EXPECT_EQ(output[c], std::vector<double>(input[0].size(), 0.0));
    }
    // One row set per preparation, none per block.
    std::vector<LogRow> rows = takeRows();
    EXPECT_EQ(std::count(rows.begin(), rows.end(), LogRow{"Bypassed processing", 6, ""}), 3);
    // Three rows for each of the three preparations, plus one preset row: only the first
    // applyPreset(4) changed the mode.
    EXPECT_EQ(rows.size(), 3u * 3u + 1u);
}

TEST_F(UpmixEngineTest, RefusedTableKeepsTheEngineWorking)
{
    // A correspondence entry beyond the 18 measurements.
    std::vector<char>& table48 = resources()["hrtf_48000_bino"];
    // Writes 99 into the test's own copy of the 48 kHz table; SetUp reloads every table for each
    // test, so no other test sees the change.
    const std::size_t entries = 16 + 8 * 18 + 8 * 18 * 140;
    const std::int32_t bad = 99;
    std::memcpy(table48.data() + entries + 4 * 1000, &bad, sizeof bad);
    const std::string refusal = "with function 'fendra::hrirtools::readHrirTables': The correspondence table names measurement 99 of 18.";

    UpmixEngine engine;
    engine.applyPreset(4);
    // The refusal also goes to standard output, split over two lines; the log row holds the same
    // text on one line.
    testing::internal::CaptureStdout();
    engine.prepareEngine(48000.0, 128);
    EXPECT_NE(testing::internal::GetCapturedStdout().find(
                  "at line 158 with function 'fendra::hrirtools::readHrirTables':\n"
                  "The correspondence table names measurement 99 of 18.\n"),
              std::string::npos);
    // Four rows: the refusal row takes the place of the "Failed to load .bino data" row logged
    // when a table is missing.
    std::vector<LogRow> rows = takeRows();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], (LogRow{"Loaded preset #4", 6, ""}));
    EXPECT_NE(rows[1].message.find("at line 158 " + refusal), std::string::npos) << rows[1];
    EXPECT_EQ(rows[1].level, 2);
    EXPECT_EQ(rows[1].category, "ZORL");
    EXPECT_EQ(rows[2], (LogRow{"Failed to initialise tools", 2, "ZORL"}));
    EXPECT_EQ(rows[3], (LogRow{"Bypassed processing", 6, ""}));
    EXPECT_FALSE(engine.isRendering());

    // A table loaded earlier is not kept: the refused one leaves the engine passing through.
    engine.prepareEngine(44100.0, 128);
    // 44100 Hz loads its table and logs one row.
    EXPECT_EQ(takeRows(), (std::vector<LogRow>{{"Loaded .bino data", 6, ""}}));
    testing::internal::CaptureStdout();
    engine.prepareEngine(48000.0, 128);
    testing::internal::GetCapturedStdout();
    rows = takeRows();
    // Three rows, since the preset did not change and logs nothing.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_NE(rows[0].message.find(refusal), std::string::npos);
    EXPECT_EQ(rows[2], (LogRow{"Bypassed processing", 6, ""}));
    EXPECT_FALSE(engine.isRendering());

    Signals input(channels, std::vector<double>(256, 0.0));
    input[0][0] = 1.0;
    const Signals output = render(engine, input, 128);
    // Pass-through delays by half of 128: the impulse from sample 0 comes out unscaled at 64.
    EXPECT_EQ(output[0][64], 1.0) << "the input, half a block later";
}

TEST_F(UpmixEngineTest, NewRateWithoutTableDropsTheEarlierTable)
{
    UpmixEngine engine;
    engine.prepareEngine(48000.0, 512);
    EXPECT_EQ(takeRows(), (std::vector<LogRow>{{"Loaded .bino data", 6, ""}}));
    EXPECT_EQ(engine.getFftSize(), 512);  // 256 + 140 − 1 samples of convolution

    // 32000 Hz has no table, and the 48 kHz one loaded earlier is not used in its place.
    engine.prepareEngine(32000.0, 2048);
    EXPECT_EQ(takeRows(), (std::vector<LogRow>{{"Failed to load .bino data", 2, "ZORL"},
                                               {"Failed to initialise tools", 2, "ZORL"},
                                               {"Bypassed processing", 6, ""}}));
    engine.applyPreset(5);
    EXPECT_FALSE(engine.isRendering()) << "a 48 kHz table has no place at 32 kHz";
    EXPECT_EQ(engine.getSampleRate(), 32000);
    // The latency is still half the block: 2048 / 2 = 1024.
    EXPECT_EQ(engine.getLatency(), 1024);

    // A fractional rate is truncated to 48000, which finds its table again.
    engine.prepareEngine(48000.7, 512);
    EXPECT_EQ(engine.getSampleRate(), 48000);
    EXPECT_EQ(engine.getBlockSize(), 512);
    EXPECT_TRUE(engine.isRendering());
}

TEST_F(UpmixEngineTest, ChunksCompletedBeforeThePresetPassThroughAndLaterOnesRender)
{
    constexpr double rate = 48000.0;
    constexpr std::size_t hop = 32;
    const Signals input = noise(channels, 320, 9);
    auto fresh = [&](const Signals& signal) {
        UpmixEngine engine;
        engine.prepareEngine(rate, 2 * hop);
        engine.applyPreset(8);
        // The reference is a new engine with the preset set from the start, fed in 40-sample
        // blocks that do not line up with the 32-sample chunks.
        return render(engine, signal, 40);
    };

    // Three chunks complete before the preset; the fourth, gathered partly before it, renders,
    // as in an engine that rendered from the start and heard nothing before that chunk.
    UpmixEngine engine;
    engine.prepareEngine(rate, 2 * hop);
    Signals head(channels);
    Signals tail(channels);
    for (std::size_t c = 0; c < channels; ++c) {
        // 120 samples come before the preset: chunks end at 32, 64 and 96, and the fourth (96 to
        // 127) is still being gathered when the preset arrives.
        head[c].assign(input[c].begin(), input[c].begin() + 120);
        tail[c].assign(input[c].begin() + 120, input[c].end());
    }
    const Signals passed = render(engine, head, 40);
    engine.applyPreset(8);
    const Signals rendered = render(engine, tail, 40);
    Signals laterOnly = input;
    // The reference input has its first three chunks (96 samples) zeroed, since those chunks were
    // passed through.
    for (auto& s : laterOnly)
        std::fill_n(s.begin(), 3 * hop, 0.0);
    const Signals expected = fresh(laterOnly);
    for (std::size_t c = 0; c < channels; ++c) {
        for (std::size_t n = 0; n < 120; ++n)
            ASSERT_EQ(passed[c][n], n < hop ? 0.0 : input[c][n - hop]) << c << ", " << n;
        for (std::size_t n = 120; n < input[c].size(); ++n)
            ASSERT_EQ(rendered[c][n - 120], n < 4 * hop ? input[c][n - hop] : expected[c][n]) << c << ", " << n;
    }

    // A new preparation starts over: the same output as a new engine.
    engine.prepareEngine(rate, 2 * hop);
    EXPECT_EQ(render(engine, input, 40), fresh(input));
}

TEST_F(UpmixEngineTest, NonFiniteInputNeverReachesTheOutputs)
{
    // One rate that renders and one that passes through.
    for (double rate : {48000.0, 22050.0}) {
        SCOPED_TRACE(rate);
        UpmixEngine engine;
        engine.prepareEngine(rate, 64);
        engine.applyPreset(4);
        Signals input = noise(channels, 300, 11);
        for (auto& s : input) {
            s[10] = std::numeric_limits<double>::quiet_NaN();
            s[20] = std::numeric_limits<double>::infinity();
            // Also a huge finite value and a subnormal one; every output must still be finite.
            s[30] = -1e300;
            s[40] = 1e-310;
        }
        for (const auto& s : render(engine, input, 64))
            for (double v : s)
                ASSERT_TRUE(std::isfinite(v));
    }
}

TEST_F(UpmixEngineTest, PresetChangesAndBlocksAllocateNothing)
{
    UpmixEngine engine;
    engine.prepareEngine(44100.0, 256);
    engine.applyPreset(4);
    const Signals input = noise(channels, 256, 13);
    Signals output(channels, std::vector<double>(256));
    std::vector<const double*> ins;
    std::vector<double*> outs;
    for (std::size_t c = 0; c < channels; ++c) {
        ins.push_back(input[c].data());
        outs.push_back(output[c].data());
    }

    test_support::CountingPlatformScope platform;
    {
        test_support::CountAllocations counting;
        // Modes 13 and 3 are included, along with frame counts below, at and not dividing the
        // prepared 256; neither the preset changes nor the blocks may allocate.
        for (std::int32_t mode : {12, 3, 7, 13, 4}) {
            engine.applyPreset(mode);
            for (Index frames : {256u, 1u, 100u, 155u})
                engine.renderBlock(ins.data(), channels, outs.data(), channels, frames);
        }
    }
    // Read after the counting scope has closed.
    EXPECT_EQ(test_support::allocationCount(), 0);
}

}  // namespace
