/*
 * Runs the early-reflection network: it builds four children, starts their clocks, passes range
 * lists and matrix levels down to a generator or the mapper, and per block chains delay, filters,
 * gains and matrix through twenty-four work signals. On each message path, every patcher on the
 * way down first takes its parent's current time.
 */
#include "patch/room/EarlyReflections.h"

#include "patch/stereo/StereoSignals.h"

#include <algorithm>
#include <memory>

namespace RNBO {

namespace {
// Work signals: the taps, the filtered taps, the scaled taps.
constexpr Index tapSignals = 0;
// Each group holds one signal per tap, so the three groups take work signals 0-23.
constexpr Index filteredSignals = 8;
constexpr Index scaledSignals = 16;
constexpr Index numEarlySignals = 24;

MillisecondTime engineTime(EngineInterface* engine)
{
    // Without an engine the times fall back to 0 and no clock is scheduled.
    return engine != nullptr ? engine->getCurrentTime() : 0.0;
}
}  // namespace

EarlyReflections::EarlyReflections() : PatcherFrame(numEarlySignals) {}

void EarlyReflections::createChildPatchers()
{
    filters = addChild("filters", std::make_unique<OnePoleBank8>());
    gains = addChild("gains", std::make_unique<GainBank8>());
    matrice = addChild("matrice", std::make_unique<EarlyMatrix>());
    delay = addChild("delay", std::make_unique<EarlyDelayBank>());
}

void EarlyReflections::scheduleStartup(PatcherFrame& middle, PatcherFrame& generator)
{
    EngineInterface* engine = getEngine();
    // The parent takes the engine time before the generator does, and the clock is set at the
    // generator's own current time with no added delay.
    middle.updateTime(engineTime(engine));
    generator.updateTime(engineTime(engine));
    if (engine != nullptr)
        engine->scheduleClockEvent(generator.getEventTarget(), startupClockId, generator.getCurrentTimeOfPatcher() + 0.0);
}

void EarlyReflections::scheduleStartupBangs()
{
    EngineInterface* engine = getEngine();
    updateTime(engineTime(engine));
    scheduleStartup(*filters, filters->getGenerator());
    scheduleStartup(*gains, gains->getGenerator());
    scheduleStartup(*matrice, matrice->getDesigner());
    CountingSettingsGenerator& delayGenerator = delay->getGenerator();
    scheduleStartup(*delay, delayGenerator);
    // After the four start-up clocks, the delay generator gets a second clock for the sample rate.
    if (engine != nullptr)
        engine->scheduleClockEvent(delayGenerator.getEventTarget(), sampleRateClockId, delayGenerator.getCurrentTimeOfPatcher() + 0.0);
}

void EarlyReflections::setRangeList(RangeInlet inlet, const list& range, MillisecondTime parentTime)
{
    // Cut-off ranges pick the filter bank and the other two the gain bank; for a delay range the
    // next two lines pick the delay bank instead.
    TapSettingsBank8* bank = inlet == cutoffRange ? static_cast<TapSettingsBank8*>(filters) : gains;
    PatcherFrame& middle = inlet == delayRange ? static_cast<PatcherFrame&>(*delay) : *bank;
    CountingSettingsGenerator& generator = inlet == delayRange ? delay->getGenerator() : bank->getGenerator();

    updateTime(parentTime);
    middle.updateTime(getCurrentTimeOfPatcher());
    generator.updateTime(middle.getCurrentTimeOfPatcher());
    generator.setRangeList(range);
}

void EarlyReflections::feedMatrixLevels(const list& levels, MillisecondTime parentTime)
{
    MatrixSettingsMapper& mapper = matrice->getMapper();
    const auto followTime = [&] {
        updateTime(parentTime);
        matrice->updateTime(getCurrentTimeOfPatcher());
        mapper.updateTime(matrice->getCurrentTimeOfPatcher());
    };
    // The second value goes in before the first; a one-element list reaches only inlet 1.
    if (levels.length() >= 2) {
        followTime();
        mapper.setLevelInlet2(levels[1]);
    }
    if (levels.length() >= 1) {
        followTime();
        mapper.setLevelInlet1(levels[0]);
    }
}

void EarlyReflections::processBlock(ConstSampleArray ins, SampleArray outs, Index n)
{
    SampleValue* const* work = signals.data();

    // The raw taps leave on outputs 3-10. When those are eight buffers of their own, the delay
    // writes the taps there directly; otherwise into work signals, copied out at the end.
    SampleValue* const* rawOuts = outs + 2;
    bool direct = true;
    // Direct writing needs each raw output to differ from both inputs, both reflection outputs and
    // every earlier raw output, so no tap lands in a buffer that another channel still reads or
    // writes.
    for (Index k = 0; k < numTaps && direct; ++k) {
        direct = rawOuts[k] != ins[0] && rawOuts[k] != ins[1] && rawOuts[k] != outs[0] && rawOuts[k] != outs[1];
        for (Index j = 0; j < k && direct; ++j)
            direct = rawOuts[j] != rawOuts[k];
    }
    SampleValue* const* taps = direct ? rawOuts : work + tapSignals;

    delay->process(ins, 2, taps, numTaps, n);
    filters->process(taps, numTaps, work + filteredSignals, numTaps, n);
    gains->process(work + filteredSignals, numTaps, work + scaledSignals, numTaps, n);
    matrice->process(work + scaledSignals, numTaps, outs, 2, n);

    // The copy runs after the matrix has written outputs 1 and 2.
    if (!direct)
        for (Index k = 0; k < numTaps; ++k)
            std::copy(taps[k], taps[k] + n, rawOuts[k]);
}

}  // namespace RNBO
