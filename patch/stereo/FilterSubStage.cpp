#include "patch/stereo/FilterSubStage.h"

#include "patch/frame/Routines.h"
#include "patch/frame/SampleLanes.h"
#include "patch/stereo/StereoSignals.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <emmintrin.h>
#include <limits>

namespace RNBO {

namespace {
// Frame signals of a sub-stage: six work signals and the make-up value buffer.
enum SubStageSignal : Index { levelSignal, thresholdSignal, attackSignal, releaseSignal, ratioSignal, makeupSignal, makeupBuffer, numSubStageSignals };

constexpr number notYetComputed = std::numeric_limits<number>::quiet_NaN();
}  // namespace

void GainComputer::prepare(number rate) noexcept
{
    sampleRate = rate;
    lastAttackMs = lastReleaseMs = lastThresholdDb = notYetComputed;
}

void GainComputer::reset() noexcept
{
    envelope = 0.0;
    lastAttackMs = lastReleaseMs = lastThresholdDb = notYetComputed;
}

number GainComputer::coefficient(number ms, number sampleRate) noexcept
{
    const number samples = ms * 0.001 * sampleRate;
    return samples > 0.0 ? std::exp(-0.5 / samples) : 1.0;
}

inline GainComputer::Run::Run(const GainComputer& c) noexcept
    : sampleRate(c.sampleRate), thresholdLinear(c.threshold), attackK(c.attackCoefficient), releaseK(c.releaseCoefficient),
      lastThreshold(c.lastThresholdDb), lastAttack(c.lastAttackMs), lastRelease(c.lastReleaseMs), env(_mm_set_sd(c.envelope))
{
}

inline void GainComputer::Run::end(GainComputer& c) const noexcept
{
    c.envelope = _mm_cvtsd_f64(env);
    c.threshold = thresholdLinear;
    c.attackCoefficient = attackK;
    c.releaseCoefficient = releaseK;
    c.lastThresholdDb = lastThreshold;
    c.lastAttackMs = lastAttack;
    c.lastReleaseMs = lastRelease;
}

inline void GainComputer::Run::follow(SampleValue detector, number thresholdDb, number attackMs, number releaseMs) noexcept
{
    settle(thresholdDb, attackMs, releaseMs);
    step(detector);
}

inline bool GainComputer::Run::holds(const number* thresholdDb, const number* attackMs, const number* releaseMs, Index n) const noexcept
{
    using namespace lanes;
    const Pair t = both(lastThreshold);
    const Pair a = both(lastAttack);
    const Pair r = both(lastRelease);
    Pair same = _mm_cmpeq_pd(t, t);
    Index i = 0;
    for (; i + 2 <= n; i += 2) {
        const Pair settings = _mm_and_pd(_mm_cmpeq_pd(_mm_loadu_pd(thresholdDb + i), t), _mm_cmpeq_pd(_mm_loadu_pd(attackMs + i), a));
        same = _mm_and_pd(same, _mm_and_pd(settings, _mm_cmpeq_pd(_mm_loadu_pd(releaseMs + i), r)));
    }
    const bool pairsHold = bothSet(same);
    return i < n ? pairsHold && thresholdDb[i] == lastThreshold && attackMs[i] == lastAttack && releaseMs[i] == lastRelease : pairsHold;
}

inline void GainComputer::Run::settle(number thresholdDb, number attackMs, number releaseMs) noexcept
{
    // The settings are looked at again only when they move.
    if (!(thresholdDb == lastThreshold)) {
        lastThreshold = thresholdDb;
        thresholdLinear = std::pow(10.0, lastThreshold * 0.05);
    }
    if (!(attackMs == lastAttack)) {
        lastAttack = attackMs;
        attackK = coefficient(lastAttack, sampleRate);
    }
    if (!(releaseMs == lastRelease)) {
        lastRelease = releaseMs;
        releaseK = coefficient(lastRelease, sampleRate);
    }
}

inline void GainComputer::Run::step(SampleValue detector) noexcept
{
    // Without branches on the signal (they would be mispredicted half the time): the excess
    // (0 where it is not above 0), both envelope candidates, and a select between them.
    const __m128d zero = _mm_setzero_pd();
    const __m128d e = env;
    const __m128d excess = _mm_max_sd(_mm_sub_sd(_mm_set_sd(std::fabs(detector)), _mm_set_sd(thresholdLinear)), zero);
    const __m128d released = _mm_mul_sd(e, _mm_set_sd(releaseK));
    const __m128d attacked = _mm_add_sd(_mm_mul_sd(e, _mm_set_sd(attackK)), _mm_mul_sd(_mm_set_sd(1.0 - attackK), excess));
    const __m128d falling = _mm_cmpgt_sd(e, excess);
    const __m128d selected = _mm_or_pd(_mm_and_pd(falling, released), _mm_andnot_pd(falling, attacked));
    const number next = _mm_cvtsd_f64(selected);
    // A positive normal envelope and +0 (an envelope below the threshold) go on as they are,
    // decided on the bits with one branch; only the rest is cleaned.
    std::uint64_t bits = 0;
    std::memcpy(&bits, &next, sizeof bits);
    constexpr std::uint64_t smallestNormal = std::uint64_t{1} << 52;
    constexpr std::uint64_t infinity = std::uint64_t{0x7FF} << 52;
    const bool kept = (bits - smallestNormal < infinity - smallestNormal) | (bits == 0);
    env = __builtin_expect(kept, 1) ? selected : _mm_set_sd(cleanSample(next));
}

void GainComputer::follow(const SampleValue* detector, const number* thresholdDb, const number* attackMs,
                          const number* releaseMs, Index n) noexcept
{
    Run run(*this);
    for (Index i = 0; i < n; ++i)
        run.follow(detector[i], thresholdDb[i], attackMs[i], releaseMs[i]);
    run.end(*this);
}

number GainComputer::change(number thresholdDb, number ratio) const noexcept
{
    const number level = envelope + threshold;
    const number levelDb = level > 0.0 ? 20.0 * std::log10(level) : -999.0;
    const number inverseRatio = ratio == 0.0 ? 0.0 : 1.0 / ratio;
    const number result = (levelDb - thresholdDb) * (1.0 - inverseRatio);
    return std::isfinite(result) ? result : 0.0;
}

number GainComputer::process(SampleValue detector, number thresholdDb, number attackMs, number releaseMs, number ratio) noexcept
{
    follow(detector, thresholdDb, attackMs, releaseMs);
    return change(thresholdDb, ratio);
}

FilterSubStage::FilterSubStage() : PatcherFrame(numSubStageSignals) {}

void FilterSubStage::assignDefaults()
{
    detectorType = HighPass;
    eqType = HighShelf;
    bandFrequency = 1000.0;
    bandQ = 1.0;
    thresholdRamp.reset(0.0);
    attackRamp.reset(10.0);
    releaseRamp.reset(100.0);
    ratioRamp.reset(1.0);
    makeupGain.reset(0.0);
    gainScale = -1.0;
    gainComputer.reset();
    detectorFilter.generator.setGain(1.0);
    eqFilter.generator.setGain(1.0);
    applyFilterSettings();
}

void FilterSubStage::applyFilterSettings() noexcept
{
    detectorFilter.generator.setFilterType(detectorType);
    eqFilter.generator.setFilterType(eqType);
    for (FilterSection* filter : {&detectorFilter, &eqFilter}) {
        filter->generator.setFrequency(bandFrequency);
        filter->generator.setQ(bandQ);
    }
}

void FilterSubStage::setupObjects()
{
    const auto interval = static_cast<number>(vectorSize);
    detectorFilter.prepare(preparedSampleRate, interval);
    eqFilter.prepare(preparedSampleRate, interval);
    gainComputer.prepare(preparedSampleRate);
    for (SegmentRamp* ramp : {&thresholdRamp, &attackRamp, &releaseRamp, &ratioRamp})
        ramp->prepare(preparedSampleRate);
    makeupGain.prepare(workSignal(makeupBuffer), preparedBlockSize);
}

void FilterSubStage::processClockEvent(MillisecondTime time, ClockId, bool, ParameterValue)
{
    updateTime(time);
}

std::int64_t FilterSubStage::selectType(number kind, const std::array<number, 3>& table, std::int64_t current) noexcept
{
    const number r = roundToNearest(kind);
    if (!(r >= 0.0 && r < static_cast<number>(table.size())))
        return current;
    return filterTypeFromValue(table[static_cast<std::size_t>(r)]);
}

void FilterSubStage::setRamp(SegmentRamp& ramp, number value) noexcept
{
    const auto blockStart = static_cast<number>(processedSampleCount);
    ramp.setTarget(value, blockStart + static_cast<number>(sampleOffset), blockStart);
}

void FilterSubStage::applySettingsList(const list& settings)
{
    applySettingsList(settings.data(), settings.length());
}

void FilterSubStage::applySettingsList(const number* values, Index count)
{
    const auto present = [values, count](Index position) { return count >= position && std::isfinite(values[position - 1]); };

    if (present(9))
        gainScale = values[8];
    if (present(8))
        makeupGain.setValue(values[7], sampleOffset, vectorSize);
    if (present(7))
        setRamp(ratioRamp, values[6]);
    if (present(6))
        setRamp(releaseRamp, values[5]);
    if (present(5))
        setRamp(attackRamp, values[4]);
    if (present(4))
        setRamp(thresholdRamp, values[3]);
    if (present(3))
        bandQ = values[2];
    if (present(2))
        bandFrequency = values[1];
    if (count >= 1) {
        detectorType = selectType(values[0], detectorTypeTable, detectorType);
        eqType = selectType(values[0], eqTypeTable, eqType);
    }
    applyFilterSettings();
}

void FilterSubStage::processBlock(ConstSampleArray ins, SampleArray outs, Index n)
{
    SampleValue* level = workSignal(levelSignal);
    SampleValue* threshold = workSignal(thresholdSignal);
    SampleValue* attack = workSignal(attackSignal);
    SampleValue* release = workSignal(releaseSignal);
    SampleValue* ratio = workSignal(ratioSignal);
    SampleValue* makeup = workSignal(makeupSignal);

    // While no glide runs, the dynamics settings hold their values through the block (a resting
    // ramp only fills its buffer): the equaliser alone, output 2 not in use, then takes the values
    // as they are and no buffer is filled.
    const bool gainsRead = outs[1] != dummyBuffer;
    const bool settingsHold = !gainsRead && thresholdRamp.getNumSegments() == 0 && attackRamp.getNumSegments() == 0
                              && releaseRamp.getNumSegments() == 0 && ratioRamp.getNumSegments() == 0;
    if (!settingsHold) {
        const auto blockStart = static_cast<number>(processedSampleCount);
        int endedRamps = 0;
        endedRamps += thresholdRamp.process(threshold, n, blockStart) ? 1 : 0;
        endedRamps += attackRamp.process(attack, n, blockStart) ? 1 : 0;
        endedRamps += releaseRamp.process(release, n, blockStart) ? 1 : 0;
        endedRamps += ratioRamp.process(ratio, n, blockStart) ? 1 : 0;
        if (auto* engine = getEngine()) {
            const MillisecondTime nextBlock = currentTime + static_cast<number>(vectorSize) / preparedSampleRate * 1000.0;
            for (int k = 0; k < endedRamps; ++k)
                engine->scheduleClockEventWithValue(getEventTarget(), rampEndClockId, nextBlock, 0.0);
        }
    }

    makeupGain.process(makeup, n);
    FilterCoefficientGenerator& generator = eqFilter.generator;
    if (gainsRead) {
        // Output 2 is in use: the gain of every sample (in place of the detector signal), then
        // the equaliser in stretches between its update points. Output 2 is written last, as it
        // may be an input.
        detectorFilter.process(ins[1], level, n);
        for (Index i = 0; i < n; ++i) {
            gainComputer.follow(level + i, threshold + i, attack + i, release + i, 1);
            level[i] = linearGain(threshold[i], ratio[i], makeup[i]);
        }
        for (Index i = 0; i < n;) {
            const Index run = std::min(n - i, generator.samplesBeforeUpdate());
            eqFilter.biquad.process(ins[0] + i, outs[0] + i, run, generator.getCoefficients());
            generator.skip(run);
            i += run;
            if (i < n) {
                generator.setGain(level[i]);
                outs[0][i] = eqFilter.biquad.process(ins[0][i], generator.process());
                ++i;
            }
        }
        if (n > 0)
            generator.setGain(level[n - 1]);
        std::copy(level, level + n, outs[1]);
        return;
    }

    // The detector and the equaliser side by side in SSE2 lanes, and the envelope following the
    // detector's output in the same loop, in stretches between the filters' update points (the
    // equaliser's coefficients hold there, so it does not wait for the detector); the gain where
    // an update point falls.
    const auto settingAt = [settingsHold](const SegmentRamp& ramp, const SampleValue* values, Index i) {
        return settingsHold ? ramp.getValue() : values[i];
    };
    FilterCoefficientGenerator& detectorGenerator = detectorFilter.generator;
    for (Index i = 0; i < n;) {
        const Index run = std::min({n - i, detectorGenerator.samplesBeforeUpdate(), generator.samplesBeforeUpdate()});
        BiquadPair filters(detectorFilter.biquad, eqFilter.biquad);
        filters.setCoefficients(detectorGenerator.getCoefficients(), generator.getCoefficients());
        GainComputer::Run envelope(gainComputer);
        // The detector's samples only go on to the envelope.
        const auto filterStretch = [&](auto&& follow) {
            for (Index j = i; j < i + run; ++j) {
                const lanes::Pair y = filters.step(lanes::load(ins[1] + j, ins[0] + j));
                _mm_storeh_pd(outs[0] + j, y);
                follow(j, _mm_cvtsd_f64(y));
            }
        };
        if (run > 0)
            envelope.settle(settingAt(thresholdRamp, threshold, i), settingAt(attackRamp, attack, i), settingAt(releaseRamp, release, i));
        if (settingsHold || envelope.holds(threshold + i, attack + i, release + i, run))
            filterStretch([&envelope](Index, SampleValue y) { envelope.step(y); });
        else
            filterStretch([&](Index j, SampleValue y) { envelope.follow(y, threshold[j], attack[j], release[j]); });
        envelope.end(gainComputer);
        filters.storeHistories(detectorFilter.biquad, eqFilter.biquad);
        detectorGenerator.skip(run);
        generator.skip(run);
        i += run;
        if (i < n) {
            const SampleValue detected = detectorFilter.biquad.process(ins[1][i], detectorGenerator.process());
            const number thresholdDb = settingAt(thresholdRamp, threshold, i);
            gainComputer.follow(detected, thresholdDb, settingAt(attackRamp, attack, i), settingAt(releaseRamp, release, i));
            generator.setGain(linearGain(thresholdDb, settingAt(ratioRamp, ratio, i), makeup[i]));
            outs[0][i] = eqFilter.biquad.process(ins[0][i], generator.process());
            ++i;
        }
    }
    // Only an update point reads the generator's gain, and each one sets it first: the gain of the
    // block's last sample is not worked out for it.
}

number FilterSubStage::linearGain(number thresholdDb, number ratio, number makeup) noexcept
{
    // Below the threshold the envelope rests at 0 and the same gain comes out again: it is kept
    // with its inputs, compared bit for bit (so NaN and signed zeros are told apart as well).
    const std::array<number, 6> inputs{gainComputer.getEnvelope(), gainComputer.getLinearThreshold(), thresholdDb, ratio, makeup, gainScale};
    if (!lastLinearGainValid || std::memcmp(inputs.data(), gainInputs.data(), sizeof inputs) != 0) {
        lastLinearGain = cleanSample(std::pow(10.0, (gainScale * gainComputer.change(thresholdDb, ratio) + makeup) * 0.05));
        gainInputs = inputs;
        lastLinearGainValid = true;
    }
    return lastLinearGain;
}

}  // namespace RNBO
