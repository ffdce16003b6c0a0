/*
 * Tests a bank of eight delay lines in three settings: early, first network and loop. Each setting
 * names its own eight buffers and sizes them for half a second at the current rate. The tests
 * check one-sample reads before any settings, linear fades when a delay changes, and reads held
 * within the line or within memory shrunk from outside. They also check clearing on a new rate,
 * the first network bank's start-up gains, and sample-exact agreement with one DelayLine per line.
 * The fixture allocates, rebinds, then prepares, and ramp inputs make every output sample show
 * which delay produced it.
 */
#include "patch/room/DelayBank8.h"
#include "patch/stereo/StereoSignals.h"
#include "tests/patch/room/RoomTestSupport.h"
#include "tests/patch/stereo/RecordingEngine.h"
#include "tests/support/BlockRunner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <numeric>
#include <string>

using namespace RNBO;
using stereo_test::RecordingEngine;

namespace {

using Signals = std::vector<std::vector<double>>;

// A bank as the top patcher leaves it: created, its memory allocated and bound, then prepared.
struct BankFixture {
    explicit BankFixture(const DelayBankSettings& settings, double rate = 44100.0, Index block = 16)
        : bank(std::make_unique<DelayBank8>(settings))
    {
        room_test::standalone(*bank, engine);
        // Allocation and binding come before preparation, so the lines already have memory when
        // the rate sizes them.
        bank->allocateDelayBuffers8();
        bank->rebindDelayBuffers8();
        bank->prepareToProcess(rate, block, false);
    }

    // Runs one block; input k is inputs[k], the outputs come back.
    Signals run(const Signals& inputs)
    {
        return test_support::runBlock(*bank, inputs, 8, inputs.front().size());
    }

    // A rising input: sample t of the whole run is t + 1, on every input.
    Signals rampBlock(std::size_t n, std::size_t inputs)
    {
        std::vector<double> block(n);
        for (auto& x : block)
            x = static_cast<double>(++clock);
        return Signals(inputs, block);
    }

    RecordingEngine engine;
    std::unique_ptr<DelayBank8> bank;
    std::size_t clock = 0;
};

}  // namespace

TEST(DelayBank8, EachBankNamesItsEightBuffersAndSizesThemForHalfASecond)
{
    struct Case {
        const DelayBankSettings& settings;
        const char* first;
        const char* last;
    };
    const Case cases[] = {
        {earlyDelayBankSettings, "delaytilde_01_del_bufferobj", "delaytilde_08_del_bufferobj"},
        {firstNetworkBankSettings, "delaytilde_09_del_bufferobj", "delaytilde_16_del_bufferobj"},
        {loopBankSettings, "delaytilde_17_del_bufferobj", "delaytilde_24_del_bufferobj"},
    };
    for (const auto& c : cases) {
        RecordingEngine engine;
        DelayBank8 bank(c.settings);
        room_test::standalone(bank, engine);
        bank.allocateDelayBuffers8();
        bank.rebindDelayBuffers8();

        EXPECT_EQ(bank.getNumDataRefs(), 8u);
        EXPECT_STREQ(bank.getDataRef(0)->getName(), c.first);
        EXPECT_STREQ(bank.getDataRef(7)->getName(), c.last);
        EXPECT_EQ(bank.getDataRef(7)->getIndex(), 7);
        EXPECT_EQ(bank.getDataRef(8), nullptr);
        // The engine saw one data-ref update per buffer, in index order.
        EXPECT_EQ(engine.dataRefUpdates, (std::vector<DataRefIndex>{0, 1, 2, 3, 4, 5, 6, 7}));
        // After start-up and before any preparation: 32768 zeroed frames serving 22050 samples.
        for (Index k = 0; k < 8; ++k) {
            const auto& view = bank.getLine(k).getView();
            // Half a second at 44100 is 22050 samples, held in 32768 frames, the next power of
            // two.
            ASSERT_EQ(view.getSize(), 32768u);
            EXPECT_EQ(bank.getLine(k).getMaxDelay(), 22050u);
            EXPECT_TRUE(std::all_of(view.getData(), view.getData() + view.getSize(), [](double x) { return x == 0.0; }));
        }
    }
}

TEST(DelayBank8, PreparationSetsTheFadeLengthAndLineSizeOfTheRate)
{
    struct Case {
        double rate;
        std::int32_t earlyRamp, networkRamp;
        std::uint64_t maxDelay, frames;
    };
    // The early fade is 0.05 s of samples and the network fade 0.25 s: 2205 and 11025 at 44100.
    // The line serves half a second, rounded up to a power of two in frames, for example 48000 →
    // 65536.
    const Case cases[] = {
        {44100, 2205, 11025, 22050, 32768},
        {48000, 2400, 12000, 24000, 32768},
        {96000, 4800, 24000, 48000, 65536},
        {192000, 9600, 48000, 96000, 131072},
    };
    for (const auto& c : cases) {
        BankFixture early(earlyDelayBankSettings, c.rate);
        BankFixture network(loopBankSettings, c.rate);
        EXPECT_EQ(early.bank->getRampLength(0), c.earlyRamp) << c.rate;
        EXPECT_EQ(network.bank->getRampLength(7), c.networkRamp) << c.rate;
        EXPECT_EQ(early.bank->getLine(3).getMaxDelay(), c.maxDelay) << c.rate;
        EXPECT_EQ(early.bank->getLine(3).getView().getSize(), c.frames) << c.rate;
    }
}

TEST(DelayBank8, BeforeItsFirstSettingsTheEarlyBankDelaysEachInputByOneSample)
{
    BankFixture f(earlyDelayBankSettings);
    Signals in(2, std::vector<double>(16));
    std::iota(in[0].begin(), in[0].end(), 1.0);
    std::iota(in[1].begin(), in[1].end(), -16.0);
    const Signals out = f.run(in);
    // Only two inputs are given; output k reads input k % 2. Sample 0 is 0 because the line starts
    // empty.
    for (std::size_t k = 0; k < 8; ++k) {
        const auto& source = in[k % 2];
        EXPECT_EQ(out[k][0], 0.0) << k;
        for (std::size_t i = 1; i < 16; ++i)
            EXPECT_EQ(out[k][i], source[i - 1]) << "output " << k + 1 << " sample " << i;
    }
}

TEST(DelayBank8, ADelayChangeFadesLinearlyFromTheOldTapToTheNewOne)
{
    // At 80 Hz the early bank fades over 4 samples: old-tap weights 1, 0.75, 0.5, 0.25, then 0.
    BankFixture f(earlyDelayBankSettings, 80.0, 16);
    ASSERT_EQ(f.bank->getRampLength(0), 4);
    // The sample written at run index t holds t + 1, so a read d samples back gives t + 1 − d.
    const auto tap = [](std::size_t t, double d) { return static_cast<double>(t) + 1.0 - d; };

    f.bank->setDelayTimes8(list{2});
    f.run(f.rampBlock(16, 2));  // the first block takes delay 2 without a fade

    f.bank->setDelayTimes8(list{5});
    // t is the run index of the next block's first sample.
    std::size_t t = f.clock;
    Signals out = f.run(f.rampBlock(2, 2));
    // A change during the fade is taken up once the fade has ended.
    f.bank->setDelayTimes8(list{9});
    const Signals rest = f.run(f.rampBlock(14, 2));
    out[0].insert(out[0].end(), rest[0].begin(), rest[0].end());

    const double weights[] = {1.0, 0.75, 0.5, 0.25};
    for (std::size_t j = 0; j < 4; ++j)
        EXPECT_DOUBLE_EQ(out[0][j], weights[j] * tap(t + j, 2) + (1 - weights[j]) * tap(t + j, 5)) << j;
    for (std::size_t j = 0; j < 4; ++j)
        EXPECT_DOUBLE_EQ(out[0][4 + j], weights[j] * tap(t + 4 + j, 5) + (1 - weights[j]) * tap(t + 4 + j, 9)) << j;
    for (std::size_t j = 8; j < 16; ++j)
        EXPECT_DOUBLE_EQ(out[0][j], tap(t + j, 9)) << j;
    // Lines the lists did not reach keep delay 0, read at one sample.
    EXPECT_DOUBLE_EQ(rest[1].back(), tap(f.clock - 1, 1));
}

TEST(DelayBank8, SettingsListsSetTheLinesTheyReachAndReadsStayWithinTheLine)
{
    // At 80 Hz half a second is 40 samples, the longest read.
    BankFixture f(loopBankSettings, 80.0, 64);  // 40 samples at most
    // A ninth number is ignored; the first eight lines get 1.
    f.bank->setDelayTimes8(list{1, 1, 1, 1, 1, 1, 1, 1, 77});
    f.bank->setDelayTimes8(list{1000, -3, 2.5});
    // NaN and infinity leave the times as the previous lists set them.
    f.bank->setDelayTimes8(list{NAN, INFINITY});
    const double expectedTimes[] = {1000, -3, 2.5, 1, 1, 1, 1, 1};
    for (Index k = 0; k < 8; ++k)
        EXPECT_EQ(f.bank->getDelayTime(k), expectedTimes[k]) << k;

    const Signals out = f.run(f.rampBlock(64, 8));
    const double effective[] = {40, 1, 2.5};
    for (std::size_t k = 0; k < 3; ++k)
        EXPECT_DOUBLE_EQ(out[k][63], 64.0 - effective[k]) << k;
}

TEST(DelayBank8, ReadsAndWritesStayInsideMemoryShrunkFromOutside)
{
    BankFixture f(earlyDelayBankSettings, 44100.0, 64);
    f.bank->setDelayTimes8(list{22050, 30000, 5, 0.5, 100, 20000, 7, 1});
    f.run(f.rampBlock(64, 2));

    DataRef& ref = *f.bank->getDataRef(0);
    ref.requestSize(16 * sizeof(double));
    ref.allocateIfNeeded();
    f.bank->processDataViewUpdate(0, 0.0);
    f.bank->processDataViewUpdate(12, 0.0);
    EXPECT_EQ(f.bank->getLine(0).getView().getSize(), 16u);
    EXPECT_EQ(f.bank->getLine(1).getView().getSize(), 32768u);

    // Line 1 fades from 22050 samples to 3 over 2205 samples, reading inside its 16 frames.
    f.bank->setDelayTimes8(list{3, 22050});
    // 40 blocks of 64 are 2560 samples, more than the 2205-sample fade at 44100. The fade is over
    // before the last check.
    for (int block = 0; block < 40; ++block)
        for (const auto& out : f.run(f.rampBlock(64, 2)))
            EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](double x) { return std::isfinite(x); }));
    const Signals out = f.run(f.rampBlock(64, 2));
    EXPECT_DOUBLE_EQ(out[0][63], static_cast<double>(f.clock) - 3.0);
}

TEST(DelayBank8, ANewSampleRateClearsTheMemory)
{
    BankFixture f(earlyDelayBankSettings, 44100.0, 64);
    f.bank->setDelayTimes8(list{10, 10, 10, 10, 10, 10, 10, 10});
    f.run(f.rampBlock(64, 2));
    f.bank->prepareToProcess(96000.0, 64, false);
    const Signals out = f.run(f.rampBlock(64, 2));
    for (const auto& o : out) {
        // The times of 10 outlive the new preparation. The first ten samples read only cleared
        // memory, and sample 10 is the new block's first input.
        EXPECT_TRUE(std::all_of(o.begin(), o.begin() + 10, [](double x) { return x == 0.0; }));
        EXPECT_NE(o[10], 0.0);
    }
}

TEST(DelayBank8, TheFirstNetworkBankIsSilentUntilItsStartUpGains)
{
    BankFixture f(firstNetworkBankSettings);
    Signals out = f.run(f.rampBlock(16, 8));
    for (const auto& o : out)
        EXPECT_TRUE(std::all_of(o.begin(), o.end(), [](double x) { return x == 0.0; }));

    const char* loadbang = "FDN/p_obj-59/loadbang_obj-14";
    f.bank->processBangMessage(startupBangTag, tagHash(loadbang), 0.0);
    out = f.run(f.rampBlock(16, 8));
    for (Index k = 0; k < 8; ++k) {
        const double gain = (8.0 - static_cast<double>(k)) * 0.125;
        EXPECT_EQ(f.bank->getLineGain(k), gain);
        EXPECT_DOUBLE_EQ(out[k][15], gain * static_cast<double>(f.clock - 1)) << k;
    }
    f.bank->processClockEvent(0.0, startupClockId, false, 0.0);
    // The start-up clock leaves the gains as the loadbang set them.
    EXPECT_EQ(f.bank->getLineGain(7), 0.125);
    EXPECT_STREQ(f.bank->resolveTag(tagHash(loadbang)), loadbang);
    EXPECT_STREQ(f.bank->resolveTag(startupBangTag), "startupbang");

    // The loop bank has no gains and knows no tags.
    BankFixture loop(loopBankSettings);
    loop.bank->processClockEvent(0.0, startupClockId, false, 0.0);
    out = loop.run(loop.rampBlock(16, 8));
    // The last input, 16, read one sample back gives 15 with no gain applied.
    EXPECT_EQ(out[7][15], 15.0);
    EXPECT_EQ(loop.bank->resolveTag(startupBangTag), nullptr);
}

TEST(DelayBank8, BlocksOfAnyLengthGiveTheSamplesOfItsLinesReadOneSampleAtATime)
{
    // Delays below, at and above the block lengths (whole and fractional; the fraction of a read
    // at 1999.1 rounds differently below and above a position of 4096), in blocks of uneven
    // lengths, against one DelayLine per line driven sample by sample; at 8 kHz the lines wrap
    // around their memory several times. Bad input samples enter the lines as silence.
    const list delays{0.5, 3.25, 36.0, 37.0, 38.5, 255.1, 257.75, 1999.1};
    const std::size_t blockLengths[] = {256, 1, 37, 256, 129, 2, 64, 255};
    BankFixture f(loopBankSettings, 8000.0, 256);
    f.bank->setDelayTimes8(delays);

    // Gives each reference line the same half-second maximum as the bank.
    const auto halfSecond = [](number rate) { return rate * 0.5; };
    std::vector<std::unique_ptr<DelayLine>> reference;
    for (std::size_t k = 0; k < 8; ++k) {
        // Each reference goes through the same steps as the bank's lines: initialize, allocate at
        // 8000 Hz, bind to the fixture's engine, then prepare.
        reference.push_back(std::make_unique<DelayLine>("reference", static_cast<DataRefIndex>(k), halfSecond));
        reference[k]->initialize();
        reference[k]->delayAllocate(8000.0);
        reference[k]->delayBindBuffer(&f.engine);
        reference[k]->prepare(8000.0, &f.engine);
    }

    std::uint32_t noise = 12345;
    std::size_t t = 0;
    for (int round = 0; round < 12; ++round) {
        // Each round is 1000 samples, so 12 rounds run 12000 samples through lines of a few
        // thousand frames.
        for (const std::size_t n : blockLengths) {
            Signals in(8, std::vector<double>(n));
            for (auto& channel : in)
                for (auto& x : channel) {
                    noise = noise * 1664525u + 1013904223u;
                    x = static_cast<double>(noise) / 4294967296.0 - 0.5;
                }
            if (round == 3)
                in[5][0] = NAN, in[6][n - 1] = 1e-310;
            const Signals out = f.run(in);
            for (std::size_t k = 0; k < 8; ++k)
                for (std::size_t i = 0; i < n; ++i) {
                    // The reference reads before it writes and steps, so delay d reads the sample
                    // written d steps earlier.
                    const double expected = cleanSample(reference[k]->delayReadLinear(delays[k]));
                    reference[k]->delayWrite(cleanSample(in[k][i]));
                    reference[k]->delayStep();
                    // Exact equality fails on any rounding difference and stops at the first line
                    // and sample that differ.
                    ASSERT_EQ(out[k][i], expected) << "line " << k << ", sample " << t + i;
                }
            t += n;
        }
    }
}
