/*
 * Runs two delay lines in a cross-coupled loop. processBlock converts the sample-accurate delay
 * time from milliseconds into whole samples, feeds input 1 plus line B's previous-block output
 * into line A, then input 2 plus line A's fresh output into line B, keeping line B's output in a
 * frame signal for the next block. Each Line reads its tap on a fast path when the delay is steady
 * and the line settled, or per sample with a cross-fade whenever the delay changes. OnePoleLowpass
 * filters both taps together and applies the wet gains; clock events and start-up bangs copy
 * message values into the lines.
 */
#include "patch/stereo/CrossFeedbackDelay.h"

#include "patch/frame/Routines.h"
#include "patch/frame/SampleLanes.h"
#include "patch/stereo/StereoSignals.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace RNBO {

namespace {
// Frame signals: four work signals, line B's output of the last block and the delay time buffer.
enum DelaySignal : Index { delaySamples, lineASignal, lineBSignal, wetASignal, feedbackFromB, delayTimeBuffer, numDelaySignals };

// Given to each DelayLine's constructor; returns a tenth of the sample rate, e.g. 4410 at 44100
// Hz.
number tenthOfRate(number sampleRate) { return sampleRate * 0.1; }

// Whether all n values equal v (none of them NaN).
bool allEqual(const number* x, Index n, number v) noexcept
{
    using namespace lanes;
    const Pair value = both(v);
    // Comparing value with itself sets both lanes only when v is not NaN, so a NaN v makes the
    // result false.
    Pair same = _mm_cmpeq_pd(value, value);
    Index i = 0;
    for (; i + 2 <= n; i += 2)
        same = _mm_and_pd(same, _mm_cmpeq_pd(_mm_loadu_pd(x + i), value));
    // An odd n leaves one last value for the scalar compare.
    return bothSet(same) && (i == n || x[i] == v);
}
}  // namespace

void OnePoleLowpass::prepare(number rate) noexcept
{
    sampleRate = rate;
    reset();
}

void OnePoleLowpass::reset() noexcept
{
    // Forces follow to recompute the coefficients on the next block even when the cut-off repeats.
    recompute = true;
    previous = 0.0;
    a0 = 0.0;
    b1 = 0.0;
}

void OnePoleLowpass::follow(number cutoff) noexcept
{
    if (!(cutoff == lastCutoff) || recompute) {
        // At 44100 Hz a 10000 Hz cut-off gives c = exp(-1.4248), about 0.2406, so a0 is about
        // 0.7594 and b1 about 0.2406.
        const number c = std::exp(cutoff * -6.283185307179586 / sampleRate);
        a0 = std::min(std::max(1.0 - c, 0.00001), 0.99999);
        b1 = 1.0 - a0;
        lastCutoff = cutoff;
        recompute = false;
    }
}

void OnePoleLowpass::process(const SampleValue* in, SampleValue* out, Index n, number cutoff) noexcept
{
    follow(cutoff);
    SampleValue y = previous;
    for (Index i = 0; i < n; ++i) {
        // The cleaned value is the one that feeds the next sample.
        y = cleanSample(a0 * in[i] + b1 * y);
        out[i] = y;
    }
    previous = y;
}

void OnePoleLowpass::processPair(OnePoleLowpass& first, OnePoleLowpass& second, const SampleValue* const in[2],
                                 SampleValue* const out[2], Index n, number firstCutoff, number secondCutoff,
                                 number firstGain, number secondGain) noexcept
{
    using namespace lanes;
    first.follow(firstCutoff);
    second.follow(secondCutoff);
    const Pair a0 = lanes::set(first.a0, second.a0);
    const Pair b1 = lanes::set(first.b1, second.b1);
    const Pair gain = lanes::set(firstGain, secondGain);
    // Lane 0 carries the first filter and lane 1 the second, so both recursions advance with one
    // multiply-add per sample.
    Pair y = lanes::set(first.previous, second.previous);
    for (Index i = 0; i < n; ++i) {
        y = add(mul(a0, load(in[0] + i, in[1] + i)), mul(b1, y));
        // Normal outputs, the common case, go on as they are: the check stays off the feedback path.
        if (__builtin_expect(!bothSet(normalMask(magnitude(y))), 0))
            y = clean(y);
        store(out[0] + i, out[1] + i, mul(y, gain));
    }
    lanes::store(&first.previous, &second.previous, y);
}

CrossFeedbackDelay::Line::Line(const char* objectName, DataRefIndex index) noexcept : delay(objectName, index, tenthOfRate) {}

void CrossFeedbackDelay::Line::prepare(number sampleRate, EngineInterface* engine)
{
    // -1 marks the tap as unset, so the first tap adopts its delay with no cross-fade.
    fade.lastDelay = -1.0;
    // 50 ms at 44100 Hz gives 2205 samples; a NaN or negative product becomes 0 and a huge one is
    // capped at the int32 maximum.
    number length = std::trunc(sampleRate * crossfadeMs * 0.001);
    if (!(length >= 0.0))
        length = 0.0;
    rampLength = static_cast<std::int32_t>(std::min(length, static_cast<number>(std::numeric_limits<std::int32_t>::max())));
    delay.prepare(sampleRate, engine);
    lowpass.prepare(sampleRate);
}

SampleValue CrossFeedbackDelay::Line::tap(DelayLine::Run& run, Fade& state, number d) const noexcept
{
    if (state.lastDelay == -1.0)
        state.lastDelay = d;
    if (state.rampRemaining > 0.0) {
        // A cross-fade that outlived a shorter fade length never extrapolates.
        const number f = rampLength > 0 ? std::min(1.0, state.rampRemaining / rampLength) : 0.0;
        const SampleValue y = run.read(state.crossfadeDelay) * f + run.read(state.lastDelay) * (1.0 - f);
        state.rampRemaining -= 1.0;
        return y;
    }
    if (!(d == state.lastDelay)) {
        state.crossfadeDelay = state.lastDelay;
        // The sample where the change is seen reads wholly from the old delay and counts as the
        // fade's first, hence one less than rampLength.
        state.rampRemaining = static_cast<number>(rampLength) - 1.0;
        state.lastDelay = d;
        return run.read(state.crossfadeDelay);
    }
    return run.read(d);
}

void CrossFeedbackDelay::Line::process(const number* delays, bool steady, const SampleValue* in, SampleValue* out, Index n) noexcept
{
    DelayLine::Run run(delay);
    // The fade is worked on in a local copy and written back at the end; the fast paths return
    // early since they never change it.
    Fade now = fade;
    const number gain = atten;
    const bool settled = run.isSettled();
    // The common block: a settled line outside a cross-fade at one delay all through.
    if (settled && now.rampRemaining <= 0.0 && (n == 0 || (steady && delays[0] == now.lastDelay))) {
        const number d = run.limit(now.lastDelay);
        // When canWriteThenRead allows, the block goes through one bulk call, and the inversion
        // flips the sign bit in both lanes before applying the gain.
        if (run.canWriteThenRead(d, n)) {
            using namespace lanes;
            run.writeThenRead(in, d, out, n);
            const Pair g = both(gain);
            const Pair sign = both(-0.0);
            forEachPair(n, [&](Index i, auto io) { io.store(out + i, mul(g, _mm_xor_pd(io.load(out + i), sign))); });
            return;
        }
        for (Index i = 0; i < n; ++i) {
            const SampleValue x = in[i];
            // The tap is read before x is written, the same order as the general loop below.
            const SampleValue y = run.interpolate(d);
            run.writeSettled(x);
            run.step();
            out[i] = gain * -y;
        }
        return;
    }
    for (Index i = 0; i < n; ++i) {
        const SampleValue x = in[i];
        const number d = delays[i];
        // A settled line outside a cross-fade reads straight at d.
        const SampleValue y = settled && now.rampRemaining <= 0.0 && d == now.lastDelay ? run.interpolate(run.limit(d)) : tap(run, now, d);
        run.write(x);
        run.step();
        out[i] = gain * -y;
    }
    fade = now;
}

CrossFeedbackDelay::CrossFeedbackDelay(const CrossFeedbackDelayNames& instanceNames)
    : PatcherFrame(numDelaySignals),
      names(instanceNames),
      attenTag(tagHash(instanceNames.atten)),
      feedbackTag(tagHash(instanceNames.feedback)),
      delTag(tagHash(instanceNames.del)),
      lines{Line(instanceNames.lineA, 0), Line(instanceNames.lineB, 1)}
{
}

void CrossFeedbackDelay::assignDefaults()
{
    for (Line& line : lines) {
        line.delay.initialize();
        line.fade = Fade{};
        line.rampLength = 0;
        line.feedbackGain = 0.0;
        // An attenuation of 0 makes each line's output zero, which keeps both wet outputs silent
        // until sendAtten runs.
        line.atten = 0.0;
        line.cutoff = 10000.0;
        line.wetGain = 0.5;
    }
    delayTimeMs.reset(0.0);
    storedDelayMs = 0.0;
    // Starts muted; the parent clears it through setMuted.
    muted = 1;
    // The message objects' values reach the lines only when sendAtten, sendFeedback and sendDel
    // run.
    attenMessage = list{0.5};
    feedbackMessage = list{1.0};
    delMessage = list{0.07};
}

DataRef* CrossFeedbackDelay::getDataRef(Index index)
{
    // Index 0 is line A's buffer and 1 line B's; any other index has no data reference.
    return index < lines.size() ? &lines[index].delay.getDataRef() : nullptr;
}

void CrossFeedbackDelay::allocateDelayLines()
{
    for (Line& line : lines)
        line.delay.delayAllocate(preparedSampleRate);
    // Resets to the stored 'del' time, so the delay time after allocation keeps the last value
    // sent rather than 0.
    delayTimeMs.reset(storedDelayMs);
}

void CrossFeedbackDelay::bindDelayLines()
{
    for (Line& line : lines)
        line.delay.delayBindBuffer(getEngine());
}

void CrossFeedbackDelay::setupObjects()
{
    // The sample-accurate delay time fills a frame work signal sized for the prepared block.
    delayTimeMs.prepare(workSignal(delayTimeBuffer), preparedBlockSize);
    for (Line& line : lines)
        line.prepare(preparedSampleRate, getEngine());
}

number CrossFeedbackDelay::firstElement(const list& message) noexcept
{
    return message.empty() ? 0.0 : message[0];
}

void CrossFeedbackDelay::sendAtten()
{
    lines[0].atten = lines[1].atten = firstElement(attenMessage);
}

void CrossFeedbackDelay::sendFeedback()
{
    lines[0].feedbackGain = lines[1].feedbackGain = firstElement(feedbackMessage);
}

void CrossFeedbackDelay::sendDel()
{
    storedDelayMs = firstElement(delMessage);
    // Uses the frame's current sampleOffset and vectorSize, so the new time takes effect at that
    // sample of the coming block.
    delayTimeMs.setValue(storedDelayMs, sampleOffset, vectorSize);
}

void CrossFeedbackDelay::setCutoff(number hz) noexcept
{
    if (std::isfinite(hz))
        lines[0].cutoff = lines[1].cutoff = hz;
}

void CrossFeedbackDelay::setWetGain(number gain) noexcept
{
    if (std::isfinite(gain))
        lines[0].wetGain = lines[1].wetGain = gain;
}

void CrossFeedbackDelay::processClockEvent(MillisecondTime time, ClockId id, bool, ParameterValue)
{
    // The frame time is updated before the send, since sendDel reads the frame's sampleOffset.
    updateTime(time);
    if (id == attenClockId)
        sendAtten();
    else if (id == feedbackClockId)
        sendFeedback();
    else if (id == delClockId)
        sendDel();
}

void CrossFeedbackDelay::receiveBangMessage(MessageTag tag, ObjectTag objectId)
{
    // Bangs other than startupbang are ignored; objectId picks which message object fires.
    if (tag != startupBangTag)
        return;
    if (objectId == attenTag)
        sendAtten();
    else if (objectId == feedbackTag)
        sendFeedback();
    else if (objectId == delTag)
        sendDel();
}

ConstCharPointer CrossFeedbackDelay::resolveOwnTag(MessageTag tag) const
{
    if (tag == attenTag)
        return names.atten;
    if (tag == feedbackTag)
        return names.feedback;
    if (tag == delTag)
        return names.del;
    if (tag == startupBangTag)
        return "startupbang";
    // Tags this instance does not own resolve to null.
    return nullptr;
}

void CrossFeedbackDelay::dataViewUpdated(DataRefIndex index, MillisecondTime time)
{
    updateTime(time);
    // Every line is handed the changed index.
    for (Line& line : lines)
        line.delay.delayRebindView(index);
}

void CrossFeedbackDelay::processBlock(ConstSampleArray ins, SampleArray outs, Index n)
{
    SampleValue* delays = workSignal(delaySamples);
    SampleValue* a = workSignal(lineASignal);
    SampleValue* b = workSignal(lineBSignal);
    SampleValue* fromB = workSignal(feedbackFromB);
    Line& lineA = lines[0];
    Line& lineB = lines[1];

    // delays holds milliseconds here and is then overwritten in place with whole samples.
    delayTimeMs.process(delays, n);
    const number samplesPerMs = preparedSampleRate / 1000.0;
    // The time mostly holds one value through a block: then it is rounded once and the lines are
    // told it is steady. Otherwise each new value is rounded once.
    const bool steady = n > 0 && allEqual(delays, n, delays[0]);
    if (steady) {
        // Example: 0.07 ms at 44100 Hz is 3.087 samples, rounded to 3.
        std::fill(delays, delays + n, roundToNearest(delays[0] * samplesPerMs));
    } else {
        // lastMs starts as NaN, which equals nothing, so the first sample is always converted and
        // each run of repeats reuses one rounding.
        number lastMs = std::numeric_limits<number>::quiet_NaN();
        number lastSamples = 0.0;
        for (Index i = 0; i < n; ++i) {
            if (!(delays[i] == lastMs)) {
                lastMs = delays[i];
                lastSamples = roundToNearest(lastMs * samplesPerMs);
            }
            delays[i] = lastSamples;
        }
    }

    using namespace lanes;
    const auto feedLine = [n](const SampleValue* in, number gain, const SampleValue* feedback, SampleValue* out) {
        const Pair g = both(gain);
        // A line's input is its dry input plus the feedback gain times the other line's output,
        // cleaned before and after the sum.
        forEachPair(n, [&](Index i, auto io) { io.store(out + i, clean(add(clean(io.load(in + i)), mul(g, io.load(feedback + i))))); });
    };
    // Order matters: line A must read fromB, line B's output from the previous block, before line
    // B overwrites it, and line B needs line A's output from this block.
    feedLine(ins[0], lineA.feedbackGain, fromB, a);
    lineA.process(delays, steady, a, a, n);
    feedLine(ins[1], lineB.feedbackGain, a, b);
    lineB.process(delays, steady, b, fromB, n);

    // Line A's wet signal leaves on output 2, line B's on output 1.
    const SampleValue* taps[] = {a, fromB};
    SampleValue* const wet[] = {outs[1], outs[0]};
    OnePoleLowpass::processPair(lineA.lowpass, lineB.lowpass, taps, wet, n, lineA.cutoff, lineB.cutoff, lineA.wetGain, lineB.wetGain);
}

}  // namespace RNBO
