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
    using namespace lanes;
    const Pair p = both(pole);
    Pair x1 = lanes::set(first.previousInput, second.previousInput);
    Pair y1 = lanes::set(first.previousOutput, second.previousOutput);
    for (Index i = 0; i < n; ++i) {
        const Pair x = load(in[0] + i, in[1] + i);
        // A result that is not finite becomes 0, as cleanSample makes it.
        y1 = clean(add(sub(x, x1), mul(p, y1)));
        x1 = x;
        store(out[0] + i, out[1] + i, y1);
    }
    lanes::store(&first.previousInput, &second.previousInput, x1);
    lanes::store(&first.previousOutput, &second.previousOutput, y1);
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

void Limiter::limitChannels(const SampleValue* const audio[2], const SampleValue* const detector[2], SampleValue* const limited[2],
                            SampleValue* const gainOut[2], Index n) noexcept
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
    const Pair t = both(ceiling);
    const Pair negT = both(-ceiling);
    const Pair a = both(attackCoefficient);
    const Pair s = both(slow);
    const Pair r = both(releaseFactor);
    const Pair floor = both(releaseFloor);
    const Pair lookaheadSamples = both(l);
    const Pair one = both(1.0);
    Pair c = lanes::set(left.targetGain, right.targetGain);
    Pair d = lanes::set(left.fastGain, right.fastGain);
    Pair e = lanes::set(left.slowGain, right.slowGain);
    Pair hold = lanes::set(left.holdCounter, right.holdCounter);
    const auto select = [](Pair mask, Pair ifSet, Pair otherwise) { return _mm_or_pd(_mm_and_pd(mask, ifSet), _mm_andnot_pd(mask, otherwise)); };

    DelayLine::Run lineLeft(left.line);
    DelayLine::Run lineRight(right.line);
    const bool settledLeft = lineLeft.isSettled();
    const bool settledRight = lineRight.isSettled();
    const number delayLeft = settledLeft ? lineLeft.limit(l) : l;
    const number delayRight = settledRight ? lineRight.limit(l) : l;
    for (Index i = 0; i < n; ++i) {
        store(gainOut[0] + i, gainOut[1] + i, c);
        d = clean(add(mul(sub(d, c), a), c));
        e = clean(add(mul(sub(e, d), s), d));
        const SampleValue tapLeft = settledLeft ? lineLeft.interpolate(delayLeft) : lineLeft.read(l);
        const SampleValue tapRight = settledRight ? lineRight.interpolate(delayRight) : lineRight.read(l);
        const Pair y = mul(lanes::set(tapLeft, tapRight), _mm_min_pd(d, e));
        store(limited[0] + i, limited[1] + i, select(_mm_cmpgt_pd(y, t), t, select(_mm_cmplt_pd(y, negT), negT, y)));

        const Pair p = load(detector[0] + i, detector[1] + i);
        Pair m = _mm_andnot_pd(_mm_cmpeq_pd(p, _mm_setzero_pd()), _mm_div_pd(t, p));
        const Pair over = _mm_cmpgt_pd(mul(p, c), t);
        hold = _mm_andnot_pd(over, add(hold, one));
        c = select(_mm_cmpgt_pd(hold, lookaheadSamples), mul(_mm_max_pd(floor, c), r), c);
        m = select(over, m, c);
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
        c = _mm_min_pd(m, one);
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

    using namespace lanes;
    const Pair gain = both(inputGain);
    forEachPair(n, [&](Index i, auto io) {
        io.store(w[w1] + i, clean(mul(clean(io.load(ins[0] + i)), gain)));
        io.store(w[w3] + i, clean(mul(clean(io.load(ins[1] + i)), gain)));
    });
    // The DC-blocked channels (the limiters' audio) in w2 and w4.
    const SampleValue* const blockerIns[] = {w[w1], w[w3]};
    SampleValue* const blockerOuts[] = {w[w2], w[w4]};
    DcBlocker::processPair(left.dcBlocker, right.dcBlocker, blockerIns, blockerOuts, n);

    // Each channel's detector: its own level moved toward the louder one by the stereo link;
    // the left one in w6, the right one in w3.
    const Pair link = both(stereoLink);
    forEachPair(n, [&](Index i, auto io) {
        const Pair levelLeft = magnitude(io.load(w[w2] + i));
        const Pair levelRight = magnitude(io.load(w[w4] + i));
        const Pair louder = _mm_max_pd(levelRight, levelLeft);
        io.store(w[w6] + i, add(levelLeft, mul(sub(louder, levelLeft), link)));
        io.store(w[w3] + i, add(levelRight, mul(sub(louder, levelRight), link)));
    });

    const SampleValue* const audio[] = {w[w2], w[w4]};
    const SampleValue* const detectors[] = {w[w6], w[w3]};
    SampleValue* const limited[] = {w[w1], w[w5]};
    SampleValue* const gains[] = {outs[2], outs[3]};
    limitChannels(audio, detectors, limited, gains, n);
    const Pair output = both(outputGain);
    forEachPair(n, [&](Index i, auto io) {
        io.store(outs[0] + i, clean(mul(io.load(w[w1] + i), output)));
        io.store(outs[1] + i, clean(mul(io.load(w[w5] + i), output)));
    });
}

}  // namespace RNBO
