// The network on the audio thread: nothing allocates once it is prepared, and a minute of
// full-scale noise stays finite and bounded at every common sample rate.

#include "patch/room/FeedbackDelayNetwork.h"
#include "tests/patch/room/FdnTestSupport.h"
#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace RNBO;
using namespace fdn_test;

TEST(FeedbackDelayNetworkRealtime, AllocatesNothingOnceItIsPrepared)
{
    // Preparation happens in the fixture below, before counting starts; only the scoped blocks are
    // counted.
    test_support::CountingPlatformScope countingPlatform;
    NetworkFixture f(48000.0, 64, list{});
    Blocks blocks(64);
    // tooLong has twelve values and is sent once, at block 0; later rounds send the one-value
    // addend.
    const list contour{-39, -20, 8, 100}, addend{12}, tooLong(std::initializer_list<double>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    Noise noise;
    const ObjectTag box29 = tagHash("FDN/p_obj-95/p_obj-27/number_obj-29");
    const ObjectTag message146 = tagHash("FDN/p_obj-95/p_obj-27/message_obj-146");
    {
        test_support::CountAllocations counting;
        for (int block = 0; block < 400; ++block) {
            // Every 50th block, eight times in all, every message path is driven: contour list,
            // number boxes, lists, bangs, a start-up bang and a data view update.
            if (block % 50 == 0) {
                f.fdn.feedContourList(contour, f.engine.getCurrentTime());
                // 20 + block / 50 runs from 20 to 27, so the box gets a new value each round.
                f.fdn.processNumMessage(tagHash("valin"), box29, f.engine.getCurrentTime(), 20.0 + block / 50);
                f.fdn.processNumMessage(tagHash("format"), tagHash("FDN/p_obj-43/number_obj-10"), f.engine.getCurrentTime(), 2.0);
                f.fdn.processListMessage(tagHash("listin"), message146, f.engine.getCurrentTime(), block == 0 ? tooLong : addend);
                f.fdn.processBangMessage(tagHash("listin"), message146, f.engine.getCurrentTime());
                f.fdn.processBangMessage(tagHash("bangin"), tagHash("FDN/p_obj-95/p_obj-27/button_obj-17"), f.engine.getCurrentTime());
                f.fdn.processBangMessage(startupBangTag, tagHash("FDN/p_obj-95/p_obj-35/loadbang_obj-1"), f.engine.getCurrentTime());
                f.fdn.processDataViewUpdate(2, f.engine.getCurrentTime());
            }
            blocks.fillAudioInputs(noise);
            blocks.process(f.engine, f.fdn, 64);
        }
    }
    EXPECT_EQ(test_support::allocationCount(), 0);
    // A nonzero band coefficient shows the messages took effect, so zero allocations are not
    // explained by doing nothing.
    EXPECT_NE(f.fdn.getInputFilters().getBandCoefficients(0)[0], 0.0) << "the settings were applied";
}

TEST(FeedbackDelayNetworkRealtime, AMinuteOfFullScaleNoiseStaysFiniteAndBounded)
{
    struct Case {
        double rate;
        list contour;  // the CONTOUR modes 0, 1 and 2
    };
    // The three contour lists are the CONTOUR modes 0, 1 and 2, one per rate.
    const Case cases[] = {{44100, {-55, -30, 5, 100}}, {48000, {-39, -20, 8, 100}}, {96000, {-35, -5, 33, 100}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        constexpr Index block = 512;
        NetworkFixture f(c.rate, block, c.contour);
        Blocks blocks(block);
        Noise noise;
        double peak = 0.0;
        bool finite = true;
        // 60 s in whole blocks: 60 × 44100 / 512 = 5167.97, truncated to 5167.
        const auto blockCount = static_cast<int>(60.0 * c.rate / static_cast<double>(block));
        for (int b = 0; b < blockCount; ++b) {
            blocks.fillAudioInputs(noise);
            blocks.process(f.engine, f.fdn, block);
            for (const Signal& s : blocks.outs) {
                for (const double y : s) {
                    finite = finite && std::isfinite(y);
                    peak = std::max(peak, std::fabs(y));
                }
            }
        }
        EXPECT_TRUE(finite);
        // The output must stay under full scale and, by the next check, above 0.01, so the network
        // is bounded but not silent.
        EXPECT_LT(peak, 1.0);
        EXPECT_GT(peak, 0.01) << "the network was running";
    }
}
