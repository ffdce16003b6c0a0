#include "patch/stereo/Limiter.h"

#include "patch/frame/SampleLanes.h"
#include "patch/stereo/StereoSignals.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace RNBO {

namespace {
enum LimiterSignal : Index { w1, w2, w3, w4, w5, w6, numLimiterSignals };

// 10^(dB / 20), or NaN when that is not a finite gain.
number gainFromDecibels(number db) noexcept
{
    const number gain = std::pow(10.0, db * 0.05);
    return std::isfinite(gain) ? gain : std::numeric_limits<number>::quiet_NaN();
}
}  // namespace

void DcBlocker::reset() noexcept
{
    previousInput = previousOutput = 0.0;
}

void DcBlocker::process(const SampleValue* in, SampleValue* out, Index n) noexcept
{
    SampleValue x1 = previousInput;
    SampleValue y1 = previousOutput;
    for (Index i = 0; i < n; ++i) {
        const SampleValue x = in[i];
        const SampleValue y = x - x1 + pole * y1;
        x1 = x;
        y1 = std::isfinite(y) ? cleanSample(y) : 0.0;
        out[i] = y1;
    }
    previousInput = x1;
    previousOutput = y1;
}

void DcBlocker::processPair(DcBlocker& first, DcBlocker& second, const SampleValue* const in[2], SampleValue* const out[2],
                            Index n) noexcept
{
    PairRun run(first, second);
    for (Index i = 0; i < n; ++i)
        lanes::store(out[0] + i, out[1] + i, run.step(lanes::load(in[0] + i, in[1] + i)));
    run.end(first, second);
}

Limiter::Limiter() : PatcherFrame(numLimiterSignals), channels{Channel("gen_05_delay_1", 0), Channel("gen_06_delay_1", 1)} {}

void Limiter::assignDefaults()
{
    inputGain = outputGain = lookahead = ceiling = attackCoefficient = releaseFactor = stereoLink = 0.0;
    lookaheadMs = attackMs = releaseMs = 0.0;
    lookaheadSet = attackSet = releaseSet = false;
    for (Channel& channel : channels) {
        channel.line.initialize();
        channel.dcBlocker.reset();
        channel.targetGain = channel.fastGain = channel.slowGain = channel.holdCounter = 0.0;
    }
}

DataRef* Limiter::getDataRef(Index index)
{
    return index < channels.size() ? &channels[index].line.getDataRef() : nullptr;
}

void Limiter::allocateDelayLines()
{
    for (Channel& channel : channels) {
        channel.line.delayAllocate(preparedSampleRate);
        channel.targetGain = channel.fastGain = channel.slowGain = 0.0;
    }
}

void Limiter::bindDelayLines()
{
    for (Channel& channel : channels)
        channel.line.delayBindBuffer(getEngine());
}

void Limiter::setupObjects()
{
    for (Channel& channel : channels)
        channel.dcBlocker.prepare();
    for (Channel& channel : channels)
        channel.line.prepare(preparedSampleRate, getEngine());
    convertTimes();
}

void Limiter::dataViewUpdated(DataRefIndex index, MillisecondTime time)
{
    updateTime(time);
    for (Channel& channel : channels)
        channel.line.delayRebindView(index);
}

number Limiter::smoothingSamples(number ms) const noexcept
{
    const number samples = ms * preparedSampleRate * 0.001;
    return samples > 0.0 ? samples : preparedSampleRate;
}

void Limiter::convertTimes() noexcept
{
    if (lookaheadSet)
        lookahead = std::max(lookaheadMs, 0.0) * preparedSampleRate * 0.001;
    if (attackSet)
        attackCoefficient = std::exp(-sixtyDecibels / smoothingSamples(attackMs));
    if (releaseSet) {
        const number r = std::exp(-sixtyDecibels / smoothingSamples(releaseMs));
        constexpr number instant = std::numeric_limits<number>::max();
        releaseFactor = r > 0.0 ? std::min(1.0 / r, instant) : instant;
    }
}

void Limiter::setLimiterSettings(const list& settings)
{
    const Index length = settings.length();
    const auto present = [&settings, length](Index position) { return length > position && std::isfinite(settings[position]); };
    const auto setGain = [](number& gain, number db) {
        const number g = gainFromDecibels(db);
        if (!std::isnan(g))
            gain = g;
    };

    if (present(3))
        setGain(ceiling, settings[3]);
    if (present(2)) {
        lookaheadMs = settings[2];
        lookaheadSet = true;
    }
    if (present(1))
        setGain(outputGain, settings[1]);
    updateTime(currentTime);
    if (present(6))
        stereoLink = settings[6];
    if (present(5)) {
        releaseMs = settings[5];
        releaseSet = true;
    }
    if (present(4)) {
        attackMs = settings[4];
        attackSet = true;
    }
    if (present(0))
        setGain(inputGain, settings[0]);
    convertTimes();
}

void Limiter::limitChannels(const SampleValue* const audio[2], const SampleValue* const detector[2], SampleValue* const taps[2],
                            SampleValue* const outs[4], Index n) noexcept
{
    using namespace lanes;
    Channel& left = channels[0];
    Channel& right = channels[1];
    const number l = lookahead;

    number slow = std::pow(attackCoefficient, 0.125);
    if (!std::isfinite(slow) || std::fabs(slow) >= 0x1p1023)
        slow = 0.0;

    // Lane 0 is the left channel, lane 1 the right one; per lane the scalar core:
    //   gain out = c;  d = clean((d - c) a + c);  e = clean((e - d) s + d)
    //   limited = the look-ahead tap x min(e, d), limited to [-t, t]
    //   m = t / p (0 for p = 0); over = p c > t; hold = over ? 0 : hold + 1
    //   hold > look-ahead: c = max(c, release floor) x r;  not over: m = c;  c = min(1, m)
    // (min and max in the operand order of std::min and std::max, so NaN goes the same way).
    // The output is clean(limited x output gain).
    const Pair t = both(ceiling);
    const Pair negT = both(-ceiling);
    const Pair a = both(attackCoefficient);
    const Pair s = both(slow);
    const Pair r = both(releaseFactor);
    const Pair floor = both(releaseFloor);
    const Pair lookaheadSamples = both(l);
    const Pair one = both(1.0);
    const Pair output = both(outputGain);
    Pair c = lanes::set(left.targetGain, right.targetGain);
    Pair d = lanes::set(left.fastGain, right.fastGain);
    Pair e = lanes::set(left.slowGain, right.slowGain);
    Pair hold = lanes::set(left.holdCounter, right.holdCounter);
    const auto select = [](Pair mask, Pair ifSet, Pair otherwise) { return _mm_or_pd(_mm_and_pd(mask, ifSet), _mm_andnot_pd(mask, otherwise)); };
    // clean(v) for a smoothed gain; normal gains, the common case, go on as they are, which keeps
    // the check off the feedback path.
    const auto cleanGain = [](Pair v) { return __builtin_expect(bothSet(normalMask(magnitude(v))), 1) ? v : clean(v); };

    DelayLine::Run lineLeft(left.line);
    DelayLine::Run lineRight(right.line);
    const bool settledLeft = lineLeft.isSettled();
    const bool settledRight = lineRight.isSettled();
    const number delayLeft = settledLeft ? lineLeft.limit(l) : l;
    const number delayRight = settledRight ? lineRight.limit(l) : l;

    // Per sample: the gains, then the tap through `tap(i)`, then the next target gain.
    const auto limit = [&](auto tap) {
        for (Index i = 0; i < n; ++i) {
            store(outs[2] + i, outs[3] + i, c);
            d = cleanGain(add(mul(sub(d, c), a), c));
            e = cleanGain(add(mul(sub(e, d), s), d));
            const Pair y = mul(tap(i), _mm_min_pd(d, e));
            const Pair limited = select(_mm_cmpgt_pd(y, t), t, select(_mm_cmplt_pd(y, negT), negT, y));
            store(outs[0] + i, outs[1] + i, clean(mul(limited, output)));

            const Pair p = load(detector[0] + i, detector[1] + i);
            Pair m = _mm_andnot_pd(_mm_cmpeq_pd(p, _mm_setzero_pd()), _mm_div_pd(t, p));
            const Pair over = _mm_cmpgt_pd(mul(p, c), t);
            const Pair counted = add(hold, one);
            hold = _mm_andnot_pd(over, counted);
            // Where over, m is taken whatever the release does, so the release may test the count
            // before over resets it (which keeps the test off the path from c to c).
            const Pair released = select(_mm_cmpgt_pd(counted, lookaheadSamples), mul(_mm_max_pd(floor, c), r), c);
            m = select(over, m, released);
            c = _mm_min_pd(m, one);
        }
    };
    if (settledLeft && settledRight && lineLeft.canWriteThenRead(delayLeft, n) && lineRight.canWriteThenRead(delayRight, n)) {
        // The whole block's taps first.
        lineLeft.writeThenRead(audio[0], delayLeft, taps[0], n);
        lineRight.writeThenRead(audio[1], delayRight, taps[1], n);
        limit([&](Index i) { return load(taps[0] + i, taps[1] + i); });
    } else {
        limit([&](Index i) {
            const SampleValue tapLeft = settledLeft ? lineLeft.interpolate(delayLeft) : lineLeft.read(l);
            const SampleValue tapRight = settledRight ? lineRight.interpolate(delayRight) : lineRight.read(l);
            if (settledLeft)
                lineLeft.writeSettled(audio[0][i]);
            else
                lineLeft.write(audio[0][i]);
            if (settledRight)
                lineRight.writeSettled(audio[1][i]);
            else
                lineRight.write(audio[1][i]);
            lineLeft.step();
            lineRight.step();
            return lanes::set(tapLeft, tapRight);
        });
    }

    lanes::store(&left.targetGain, &right.targetGain, c);
    lanes::store(&left.fastGain, &right.fastGain, d);
    lanes::store(&left.slowGain, &right.slowGain, e);
    lanes::store(&left.holdCounter, &right.holdCounter, hold);
}

void Limiter::processBlock(ConstSampleArray ins, SampleArray outs, Index n)
{
    SampleValue* w[numLimiterSignals];
    for (Index k = 0; k < numLimiterSignals; ++k)
        w[k] = workSignal(k);
    Channel& left = channels[0];
    Channel& right = channels[1];

    // Per sample, both channels side by side: the input gain, the DC blockers (the limiters'
    // audio, in w2 and w4) and each channel's detector: its own level moved toward the louder one
    // by the stereo link (the left one in w6, the right one in w3). The inputs are read in full
    // before any output is written.
    using namespace lanes;
    const Pair gain = both(inputGain);
    const Pair link = both(stereoLink);
    DcBlocker::PairRun blockers(left.dcBlocker, right.dcBlocker);
    for (Index i = 0; i < n; ++i) {
        const Pair y = blockers.step(clean(mul(clean(load(ins[0] + i, ins[1] + i)), gain)));
        store(w[w2] + i, w[w4] + i, y);
        const Pair levels = magnitude(y);
        const Pair louder = _mm_max_pd(_mm_unpackhi_pd(levels, levels), _mm_unpacklo_pd(levels, levels));
        store(w[w6] + i, w[w3] + i, add(levels, mul(sub(louder, levels), link)));
    }
    blockers.end(left.dcBlocker, right.dcBlocker);

    const SampleValue* const audio[] = {w[w2], w[w4]};
    const SampleValue* const detectors[] = {w[w6], w[w3]};
    SampleValue* const taps[] = {w[w1], w[w5]};
    SampleValue* const limiterOuts[] = {outs[0], outs[1], outs[2], outs[3]};
    limitChannels(audio, detectors, taps, limiterOuts, n);
}

}  // namespace RNBO
