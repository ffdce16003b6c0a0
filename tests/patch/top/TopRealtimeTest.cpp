// Proves that the whole patch processes without allocating once prepared: through the start-up,
// mode changes of both parameters, bypass changes and the top patcher's messages.

#include "tests/patch/top/TopChainSupport.h"
#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

TEST(TopPatcherRealtime, ProcessingAllocatesNothingAfterPreparation)
{
    using namespace RNBO;
    using testing_patch::TopRun;
    // Only the core's process call is counted. The counting scope wraps it alone, so building
    // TopRun, the parameter changes, the messages and their draining may allocate.
    test_support::CountingPlatformScope countingPlatform;
    {
        TopRun run;
        std::vector<double> l(TopRun::block), r(TopRun::block);
        const double* ins[] = {l.data(), r.data()};
        double* outs[] = {l.data(), r.data()};
        for (int block = 0; block < 200; ++block) {
            for (Index i = 0; i < TopRun::block; ++i) {
                l[i] = TopRun::inputSample(0, block * TopRun::block + i);
                r[i] = TopRun::inputSample(1, block * TopRun::block + i);
            }
            // At blocks 30, 70, 110, 150 and 190 every parameter changes and messages are sent. At
            // block 70, for example, 70 / 40 = 1 gives SPHERE 1, CONTOUR 2 and bypass 1.
            if (block % 40 == 30) {
                run.core.setParameterValue(1, (block / 40) % 3);
                run.core.setParameterValue(2, (block / 40 + 1) % 3);
                run.core.setParameterValue(0, (block / 40) % 2);
                run.core.sendNumMessage(tagHash("valin"), tagHash("number_obj-164"), block);
                const double items[] = {20.0, 3.0};
                run.core.sendListMessage(tagHash("listin"), tagHash("message_obj-106"), items, 2);
                run.core.sendBangMessage(tagHash("listin"), tagHash("s[3]/message_obj-6"));
            }
            {
                test_support::CountAllocations counting;
                run.core.process(ins, 2, outs, 2, TopRun::block);
            }
            run.messages();
        }
    }
    // Checked after the run has been destroyed but while the counting platform is still in place.
    EXPECT_EQ(test_support::allocationCount(), 0);
}
