/*
 * Checks the feedback delay network both as the top patcher sees it and with audio running through
 * it. It has sixteen inputs, eight audio and eight extra ones that feed the loop, and twelve
 * outputs, four main and eight loop outputs. The expected values come from the initial pair's 48
 * kHz delay lengths and decay value. There are tests for channel counts, children, tags and
 * preset; silence until start-up events run; each loop output's arrival time and gain; the decay
 * slope; clearing on a new preparation; rejection of non-finite settings and samples; silence
 * after a failed allocation; and identical samples in the baseline code.
 */
#include "patch/room/FeedbackDelayNetwork.h"
#include "platform/rnbo/Platform.h"
#include "tests/patch/room/FdnTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

using namespace RNBO;
using namespace fdn_test;

namespace {

// The CONTOUR mode-0 list of "c[2]", and a list that makes the input filters pass their input
// unchanged and keeps the settings mapper's initial pair.
const list contourMode0{-55, -30, 5, 100};
const list flatInitialPair{0, 0, 50, 50};

// The initial pair at 48 kHz: first and loop delay lengths in samples, the decay value.
const std::vector<double> firstLengths = {986.809, 1125.811, 1356.190, 1641.088, 1968.391, 2331.336, 2725.471, 3147.587};
const std::vector<double> loopLengths = {2544.358, 3000.653, 3756.904, 4692.124, 5766.543, 6957.964, 8251.769, 9637.425};
constexpr double initialDecay = 1.9999995;

// Line i's gain per pass at 0 Hz: -(length in ms) / (16 decay) dB.
double loopFilterDcGain(std::size_t line)
{
    return std::pow(10.0, -(loopLengths[line] / 48.0) / (16.0 * initialDecay) / 20.0);
}

bool allZero(const Signals& signals)
{
    // True only when every sample of every signal is exactly zero.
    return std::all_of(signals.begin(), signals.end(), [](const Signal& s) {
        return std::all_of(s.begin(), s.end(), [](double x) { return x == 0.0; });
    });
}

auto noiseOnAudioInputs()
{
    // The mutable lambda carries the noise state from call to call; the extra inputs (channels 8
    // and up) stay silent.
    return [noise = Noise{}](std::size_t channel, std::size_t) mutable { return channel < 8 ? noise.next() : 0.0; };
}

}  // namespace

TEST(FeedbackDelayNetwork, ShowsTheTopPatcherItsChannelsChildrenTagsAndEmptyPreset)
{
    Engine engine;
    FeedbackDelayNetwork fdn;
    room_test::standalone(fdn, engine);
    EXPECT_EQ(fdn.getNumInputChannels(), 8u);
    EXPECT_EQ(fdn.getNumExtraSignalInputs(), 8u);
    EXPECT_EQ(fdn.getNumOutputChannels(), 4u);
    EXPECT_EQ(fdn.getNumExtraSignalOutputs(), 8u);
    EXPECT_EQ(fdn.getNumParameters(), 0u);
    EXPECT_STREQ(fdn.getParameterName(0), "bogus");

    const char* names[] = {"p_obj-37", "p_obj-29", "p_obj-31", "p_obj-59", "p_obj-60", "p_obj-43", "p_obj-30",
                           "p_obj-39", "p_obj-33", "p_obj-32", "p_obj-53", "p_obj-62", "p_obj-95"};
    ASSERT_EQ(fdn.getNumChildren(), 13u);
    for (Index k = 0; k < 13; ++k)
        EXPECT_STREQ(fdn.getChild(k)->getPatchName(), names[k]);

    for (const char* tag : {"FDN/p_obj-95/p_obj-27/number_obj-31", "FDN/p_obj-43/number_obj-8", "FDN/p_obj-59/loadbang_obj-14",
                            "FDN/p_obj-53/loadmess_obj-1", "FDN/p_obj-95/p_obj-35/loadbang_obj-1", "bangout"})
        EXPECT_STREQ(fdn.resolveTag(tagHash(tag)), tag);
    // number_obj-30 has no tag that resolves.
    EXPECT_EQ(fdn.resolveTag(tagHash("FDN/p_obj-95/p_obj-27/number_obj-30")), nullptr);

    PatcherState state;
    fdn.getPreset(state);
    EXPECT_EQ(presetToJsonText(state),
              R"({"__sps":{"p_obj-29":null,"p_obj-30":null,"p_obj-31":null,"p_obj-32":null,"p_obj-33":null,)"
              R"("p_obj-37":null,"p_obj-39":null,"p_obj-43":{"__sps":{"p_obj-29":null}},"p_obj-53":null,)"
              R"("p_obj-59":null,"p_obj-60":null,"p_obj-62":null,)"
              R"("p_obj-95":{"__sps":{"p_obj-27":null,"p_obj-29":null,"p_obj-35":null,"p_obj-36":null}}}})");
}

namespace {

// The network on its own: its delay memory, its start-up events and a preparation at 48 kHz / 256.
void allocateAndPrepare(FeedbackDelayNetwork& fdn)
{
    // Unlike NetworkFixture, this sends no initial child messages and delivers no start-up events,
    // so a test can run blocks before the events arrive.
    fdn.getFirstDelays().allocateDelayBuffers8();
    fdn.getLoopDelays().allocateDelayBuffers8();
    fdn.getFirstDelays().rebindDelayBuffers8();
    fdn.getLoopDelays().rebindDelayBuffers8();
    fdn.scheduleStartupBangs();
    fdn.prepareToProcess(48000.0, 256, false);
}

}  // namespace

TEST(FeedbackDelayNetwork, IsSilentUntilItsStartupEventsHaveRun)
{
    Engine engine;
    FeedbackDelayNetwork fdn;
    engine.setSampleRate(48000.0);
    engine.setTopPatcher(&fdn);
    room_test::standalone(fdn, engine);
    allocateAndPrepare(fdn);
    fdn.feedContourList(contourMode0, 0.0);

    Noise noise;
    Blocks blocks(256);
    // The first 40 blocks do not deliver events, so the scheduled start-up bangs never run and the
    // output stays silent; the next 40 deliver them.
    EXPECT_TRUE(blocks.silentWithNoise(engine, fdn, noise, 40, false));
    EXPECT_FALSE(blocks.silentWithNoise(engine, fdn, noise, 40));
}

TEST(FeedbackDelayNetwork, AnImpulseReachesEachLoopOutputAfterItsDelaysPlusTheBlockWithTheLoopFilterGain)
{
    // Row = loop line, column = first delay k; the ±1 entries are the signs the weight sum below
    // gives each first delay.
    const int signs[8][8] = {
        {+1, -1, -1, +1, -1, +1, +1, -1}, {+1, +1, +1, +1, -1, -1, -1, -1}, {+1, -1, +1, -1, +1, -1, +1, -1},
        {+1, -1, +1, -1, -1, +1, -1, +1}, {+1, +1, -1, -1, -1, -1, +1, +1}, {+1, +1, -1, -1, +1, +1, -1, -1},
        {+1, +1, +1, +1, +1, +1, +1, +1}, {+1, -1, -1, +1, +1, -1, -1, +1},
    };
    struct Case {
        Index block;
        std::size_t input;  // 0: audio input 1, through the first mixer and delays; 8: extra input 1, into the loop
    };
    for (const Case c : {Case{64, 0}, Case{512, 0}, Case{64, 8}, Case{512, 8}}) {
        SCOPED_TRACE(testing::Message() << "block " << c.block << ", input " << c.input + 1);
        NetworkFixture f(48000.0, c.block, flatInitialPair);
        const Signals out = f.run(14000, [&c](std::size_t channel, std::size_t t) { return channel == c.input && t == 0 ? 1.0 : 0.0; });

        const bool throughFirstDelays = c.input == 0;
        // Through input 1 the earliest path is the shortest first delay, 986 samples, and the
        // first delays spread over 3147.587 - 986.809 = 2160.778 samples.
        const double firstDelay = throughFirstDelays ? std::floor(firstLengths[0]) : 0.0;
        const double spread = throughFirstDelays ? firstLengths[7] - firstLengths[0] : 0.0;
        for (std::size_t line = 0; line < 8; ++line) {
            // Lines in order of the sign table's rows; the first mixer gives every line 1/sqrt(8),
            // the first delays line k's gain (8 - k) / 8.
            double weight = 1.0 / std::sqrt(8.0);
            if (throughFirstDelays) {
                weight = 0.0;
                for (std::size_t k = 0; k < 8; ++k)
                    weight += signs[line][k] * (8.0 - static_cast<double>(k)) / 8.0 / 8.0;
            }
            const Signal& loopOutput = out[4 + line];
            const auto arrival = static_cast<std::size_t>(firstDelay + std::floor(loopLengths[line])) + c.block;
            // Runs past the last first-delay arrival by 64 samples, to take in the tail of the
            // loop filter's response.
            const auto end = static_cast<std::size_t>(arrival + spread + 64);
            EXPECT_TRUE(std::all_of(loopOutput.begin(), loopOutput.begin() + static_cast<long>(arrival), [](double x) { return x == 0.0; }))
                << "line " << line + 1 << " before " << arrival;
            EXPECT_NE(loopOutput[arrival], 0.0) << "line " << line + 1;
            // The sum of an impulse response is its gain at 0 Hz, so this sum must equal the
            // line's weight times the loop filter's DC gain.
            const double sum = std::accumulate(loopOutput.begin() + static_cast<long>(arrival), loopOutput.begin() + static_cast<long>(end), 0.0);
            // The lengths above have three decimals: a relative error of 1e-7 in the gain.
            const double expected = weight * loopFilterDcGain(line);
            EXPECT_NEAR(sum, expected, 1e-7 * std::fabs(expected) + 1e-12) << "line " << line + 1;
        }
    }
}

TEST(FeedbackDelayNetwork, TheTailDecaysAtTheRateTheDecayValueSets)
{
    struct Case {
        list contour;
        double decay;  // the settings mapper's A
    };
    for (const Case& c : {Case{flatInitialPair, initialDecay}, Case{{0, 0, 33, 100}, 1.1824024}}) {
        SCOPED_TRACE(c.decay);
        constexpr double rate = 48000.0;
        constexpr Index block = 64;
        NetworkFixture f(rate, block, c.contour);
        // Forty 50 ms windows make 2 s; the fit starts at window 6, which is 0.3 s.
        const std::size_t window = 2400;  // 50 ms
        const std::size_t windows = 40;
        // Impulse on extra input 1 (channel 8), straight into the loop.
        const Signals out = f.run(window * windows, [](std::size_t channel, std::size_t t) { return channel == 8 && t == 0 ? 1.0 : 0.0; });

        // Energy of the window sums (their low frequencies) of the eight loop outputs, in dB,
        // fitted by a line from 0.3 s on.
        std::vector<double> time, level;
        for (std::size_t w = 6; w < windows; ++w) {
            double energy = 0.0;
            for (std::size_t k = 4; k < 12; ++k) {
                // Summing a window keeps mainly its low frequencies, the band where the DC gain
                // above sets the decay.
                const double s = std::accumulate(out[k].begin() + static_cast<long>(w * window), out[k].begin() + static_cast<long>((w + 1) * window), 0.0);
                energy += s * s;
            }
            time.push_back((static_cast<double>(w) + 0.5) * 0.05);
            level.push_back(10.0 * std::log10(energy));
        }
        const double tMean = std::accumulate(time.begin(), time.end(), 0.0) / static_cast<double>(time.size());
        const double lMean = std::accumulate(level.begin(), level.end(), 0.0) / static_cast<double>(level.size());
        double num = 0.0, den = 0.0;
        for (std::size_t i = 0; i < time.size(); ++i) {
            num += (time[i] - tMean) * (level[i] - lMean);
            den += (time[i] - tMean) * (time[i] - tMean);
        }
        // The least-squares slope of level over time, in dB per second.
        const double slope = num / den;

        // -1/(16 decay) dB per ms of loop delay; the loop period adds the block to each delay.
        const list& lengths = f.fdn.getDelayControl().getLoopFilterDesigner().getDelayTable();
        double blockShare = 0.0;
        for (std::size_t k = 0; k < 8; ++k)
            blockShare += lengths[k] * rate * 0.001 / (lengths[k] * rate * 0.001 + static_cast<double>(block)) / 8.0;
        // 1/(16 decay) dB per ms of delay times 1000 ms per second is 62.5 / decay dB per second,
        // about -31.25 at the initial decay before the block share.
        const double expected = -62.5 / c.decay * blockShare;
        EXPECT_NEAR(slope, expected, 0.015 * std::fabs(expected));
    }
}

TEST(FeedbackDelayNetwork, APreparationWithANewRateOrBlockSizeClearsTheLoop)
{
    struct Case {
        double rate;
        Index block;
        bool force;
        bool cleared;
    };
    // Only the same rate and block size without force keeps the loop; a new block size, a new rate
    // or force clears it.
    for (const Case c : {Case{48000, 64, false, false}, Case{48000, 128, false, true}, Case{44100, 64, false, true}, Case{48000, 64, true, true}}) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, block " << c.block << (c.force ? ", forced" : ""));
        NetworkFixture f(48000.0, 64, contourMode0);
        f.run(24000, noiseOnAudioInputs());
        f.fdn.prepareToProcess(c.rate, c.block, c.force);
        // The fixture's runs must use the new block size.
        f.block = c.block;
        EXPECT_EQ(allZero(f.run(2 * c.block, silence())), c.cleared);
    }
}

TEST(FeedbackDelayNetwork, IgnoresSettingsAndSignalsThatAreNotFinite)
{
    constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
    constexpr double infinity = std::numeric_limits<double>::infinity();
    NetworkFixture f(48000.0, 64, contourMode0);
    // Delay times of both banks and the coefficients of the input, output and loop filter banks,
    // for all eight lines.
    const auto snapshot = [&f] {
        std::vector<double> values;
        for (Index k = 0; k < 8; ++k) {
            values.push_back(f.fdn.getFirstDelays().getDelayTime(k));
            values.push_back(f.fdn.getLoopDelays().getDelayTime(k));
            for (BiquadBank8* bank : {&f.fdn.getInputFilters(), &f.fdn.getOutputFilters(), &f.fdn.getLoopFilters()})
                values.insert(values.end(), bank->getBandCoefficients(k).begin(), bank->getBandCoefficients(k).end());
        }
        return values;
    };
    const std::vector<double> before = snapshot();

    // Contour lists made only of NaN or only of infinities.
    for (const list& contour : {list{notANumber, notANumber, notANumber, notANumber}, list{infinity, -infinity, infinity, -infinity}})
        f.fdn.feedContourList(contour, 0.0);
    for (const char* box : {"FDN/p_obj-43/number_obj-8", "FDN/p_obj-43/number_obj-10", "FDN/p_obj-95/p_obj-27/number_obj-29",
                            "FDN/p_obj-95/p_obj-27/number_obj-31"}) {
        f.fdn.processNumMessage(tagHash("format"), tagHash(box), 0.0, notANumber);
        f.fdn.processNumMessage(tagHash("valin"), tagHash(box), 0.0, notANumber);
    }
    f.fdn.processListMessage(tagHash("listin"), tagHash("FDN/p_obj-95/p_obj-27/message_obj-146"), 0.0, list{infinity});
    f.fdn.processBangMessage(tagHash("bangin"), tagHash("FDN/p_obj-95/p_obj-27/button_obj-17"), 0.0);
    // None of the bad values may change a delay time or coefficient.
    EXPECT_EQ(snapshot(), before);

    const Signals out = f.run(24000, [noise = Noise{}](std::size_t channel, std::size_t t) mutable {
        const double x = noise.next();
        // Every 7th sample on the extra inputs is NaN on even t and infinity on odd t; the noise
        // advances on every call regardless.
        if (channel >= 8 && t % 7 == 0)
            return t % 2 == 0 ? notANumber : infinity;
        return x;
    });
    for (const Signal& s : out)
        EXPECT_TRUE(std::all_of(s.begin(), s.end(), [](double x) { return std::isfinite(x); }));
    EXPECT_EQ(snapshot(), before);
}

namespace {

class FailingReallocPlatform final : public PlatformInterfaceStdLib {
public:
    // Any nonzero size fails; size 0 still goes to the standard library.
    void* realloc(void* block, std::size_t bytes) override { return bytes > 0 ? nullptr : PlatformInterfaceStdLib::realloc(block, 0); }
};

}  // namespace

TEST(FeedbackDelayNetwork, IsSilentAfterAFailedAllocationUntilAPreparationSucceeds)
{
    FailingReallocPlatform failing;
    Engine engine;
    FeedbackDelayNetwork fdn;
    engine.setSampleRate(48000.0);
    engine.setTopPatcher(&fdn);
    room_test::standalone(fdn, engine);
    // The failing platform is in place only for the allocation and preparation.
    Platform::set(&failing);
    allocateAndPrepare(fdn);
    Platform::set(nullptr);
    engine.runEvents(256);
    fdn.feedContourList(contourMode0, 0.0);

    Noise noise;
    Blocks blocks(256);
    // Output 1 starts at 5 so that silence means the network wrote zeros rather than left the
    // buffer untouched.
    std::fill(blocks.outs[0].begin(), blocks.outs[0].end(), 5.0);
    EXPECT_TRUE(blocks.silentWithNoise(engine, fdn, noise, 40));
    // A preparation with working allocation brings the sound back, even with the same rate and
    // block size.
    fdn.prepareToProcess(48000.0, 256, false);
    EXPECT_FALSE(blocks.silentWithNoise(engine, fdn, noise, 40));
}

TEST(FeedbackDelayNetwork, GivesTheSameSamplesInTheBaselineCodeAsWithTheWidestRegisters)
{
    // Blocks of 61 samples (not a multiple of four), noise on all sixteen inputs, bad samples on
    // the extra inputs.
    room_test::expectSameSamplesInBaselineCode([] {
        NetworkFixture f(48000.0, 61, contourMode0);
        const Signals out = f.run(12000, [noise = Noise{}](std::size_t channel, std::size_t t) mutable {
            const double x = noise.next();
            // On the extra inputs every 331st sample is NaN on even t and the subnormal 1e-310 on
            // odd t.
            if (channel >= 8 && t % 331 == 0)
                return t % 2 == 0 ? std::numeric_limits<double>::quiet_NaN() : 1e-310;
            return x;
        });
        // Only the four main outputs are checked for sound.
        EXPECT_FALSE(allZero(Signals(out.begin(), out.begin() + 4))) << "the network is not silent";
        return out;
    });
}
