#include "patch/room/DelayBank8.h"

#include "patch/frame/Routines.h"
#include "patch/frame/WideLanes.h"
#include "patch/stereo/StereoSignals.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

// The AVX2 lanes' helpers give Quads by value, and GCC warns for them and their calls in the lane
// bodies below that the AVX ABI differs; no such call is left once wide::run has inlined them (see
// patch/frame/WideLanes.h). The helpers' warnings come where GCC compiles them, at the end of this
// file, so the warning stays off to the end (a source file has no includers to pass it on to).
#pragma GCC diagnostic ignored "-Wpsabi"

namespace RNBO {

namespace {
constexpr const char* delayObjectNames[] = {
    "delaytilde_01_del", "delaytilde_02_del", "delaytilde_03_del", "delaytilde_04_del", "delaytilde_05_del",
    "delaytilde_06_del", "delaytilde_07_del", "delaytilde_08_del", "delaytilde_09_del", "delaytilde_10_del",
    "delaytilde_11_del", "delaytilde_12_del", "delaytilde_13_del", "delaytilde_14_del", "delaytilde_15_del",
    "delaytilde_16_del", "delaytilde_17_del", "delaytilde_18_del", "delaytilde_19_del", "delaytilde_20_del",
    "delaytilde_21_del", "delaytilde_22_del", "delaytilde_23_del", "delaytilde_24_del",
};
constexpr int numDelayObjectNames = static_cast<int>(sizeof(delayObjectNames) / sizeof(delayObjectNames[0]));

// Every line serves half a second.
number halfSecond(number sampleRate)
{
    return sampleRate * 0.5;
}

const char* delayObjectName(int number) noexcept
{
    return delayObjectNames[std::clamp(number, 1, numDelayObjectNames) - 1];
}

std::int32_t rampLengthFor(number sampleRate, number crossfadeMs) noexcept
{
    const std::int64_t length = truncateToInt64((sampleRate * crossfadeMs) * 0.001);
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(length, 0, std::numeric_limits<std::int32_t>::max()));
}
}  // namespace

DelayBank8::Line::Line(const char* objectName, DataRefIndex index) noexcept : delay(objectName, index, halfSecond) {}

template <std::size_t... I>
std::array<DelayBank8::Line, DelayBank8::numLines> DelayBank8::makeLines(int firstBufferNumber, std::index_sequence<I...>) noexcept
{
    return {{Line(delayObjectName(firstBufferNumber + static_cast<int>(I)), static_cast<DataRefIndex>(I))...}};
}

DelayBank8::DelayBank8(const DelayBankSettings& bankSettings)
    : settings(bankSettings),
      gainLoadbangTag(bankSettings.gainLoadbangName != nullptr ? tagHash(bankSettings.gainLoadbangName) : 0),
      lines(makeLines(bankSettings.firstBufferNumber, std::make_index_sequence<numLines>{}))
{
    gainList.reserve(2 * numLines);
}

void DelayBank8::assignDefaults()
{
    for (Line& line : lines) {
        line.delay.initialize();
        line.delayTime = 0.0;
        line.lastDelay = -1.0;
        line.crossfadeDelay = 0.0;
        line.rampRemaining = 0.0;
        line.rampLength = 0;
        line.lineGain = 0.0;
    }
    gainList.clear();
}

DataRef* DelayBank8::getDataRef(Index index)
{
    return index < numLines ? &lines[index].delay.getDataRef() : nullptr;
}

void DelayBank8::allocateDelayBuffers8()
{
    for (Line& line : lines)
        line.delay.delayAllocate(preparedSampleRate);
}

void DelayBank8::rebindDelayBuffers8()
{
    for (Line& line : lines)
        line.delay.delayBindBuffer(getEngine());
}

void DelayBank8::setupObjects()
{
    const std::int32_t rampLength = rampLengthFor(preparedSampleRate, settings.crossfadeMs);
    for (Line& line : lines) {
        line.lastDelay = -1.0;
        line.rampLength = rampLength;
        line.delay.prepare(preparedSampleRate, getEngine());
    }
}

void DelayBank8::setDelayTimes8(const list& times)
{
    const Index n = std::min(times.length(), numLines);
    for (Index k = 0; k < n; ++k)
        if (std::isfinite(times[k]))
            lines[k].delayTime = times[k];
}

void DelayBank8::dataViewUpdated(DataRefIndex index, MillisecondTime time)
{
    updateTime(time);
    for (Line& line : lines)
        line.delay.delayRebindView(index);
}

void DelayBank8::processClockEvent(MillisecondTime time, ClockId id, bool, ParameterValue)
{
    // Only the bank with line gains has a clock of its own.
    if (settings.gainLoadbangName == nullptr)
        return;
    updateTime(time);
    if (id == startupClockId)
        runStartupGainSetting();
}

void DelayBank8::receiveBangMessage(MessageTag tag, ObjectTag objectId)
{
    if (settings.gainLoadbangName != nullptr && tag == startupBangTag && objectId == gainLoadbangTag)
        runStartupGainSetting();
}

ConstCharPointer DelayBank8::resolveOwnTag(MessageTag tag) const
{
    if (settings.gainLoadbangName == nullptr)
        return nullptr;
    if (tag == gainLoadbangTag)
        return settings.gainLoadbangName;
    if (tag == startupBangTag)
        return "startupbang";
    return nullptr;
}

void DelayBank8::runStartupGainSetting()
{
    constexpr number firstIndex = 0.0;
    constexpr number lineCount = 8.0;
    constexpr number step = 0.125;
    for (Index i = 0; i < numLines; ++i) {
        gainList.push((lineCount - (static_cast<number>(i) + firstIndex)) * step);
        while (gainList.length() >= numLines) {
            for (Index k = 0; k < numLines; ++k)
                lines[k].lineGain = gainList[k];
            gainList.spliceFront(numLines);
        }
    }
}

void DelayBank8::processBlock(ConstSampleArray ins, SampleArray outs, Index n)
{
    processLines(ins, outs, n);
}

void DelayBank8::processLines(ConstSampleArray ins, SampleArray outs, Index n) noexcept
{
    const bool withGains = settings.gainLoadbangName != nullptr;
    for (Index k = 0; k < numLines; ++k)
        processLine(lines[k], ins[k % settings.numInputs], outs[k], n, withGains);
}

void DelayBank8::processLine(Line& line, const SampleValue* in, SampleValue* out, Index n, bool withGain) noexcept
{
    const number d = line.delayTime;
    const number rampLength = static_cast<number>(line.rampLength);
    const number gain = line.lineGain;
    number lastDelay = line.lastDelay;
    number crossfadeDelay = line.crossfadeDelay;
    number rampRemaining = line.rampRemaining;
    const auto emit = [out, gain, withGain](Index i, SampleValue y) {
        y = cleanSample(y);
        out[i] = withGain ? cleanSample(gain * y) : y;
    };

    DelayLine::Run run(line.delay);
    Index i = 0;
    // Until the line has settled on d: the first sample after a preparation, and cross-fades.
    for (; i < n && !(rampRemaining <= 0.0 && d == lastDelay); ++i) {
        const SampleValue x = in[i];
        if (lastDelay == -1.0)
            lastDelay = d;

        SampleValue y = 0.0;
        if (rampRemaining > 0.0) {
            const number f = rampRemaining / rampLength;
            const SampleValue a = run.read(lastDelay);
            rampRemaining -= 1.0;
            y = run.read(crossfadeDelay) * f + a * (1.0 - f);
        } else if (!(d == lastDelay)) {
            crossfadeDelay = lastDelay;
            rampRemaining = rampLength - 1.0;
            lastDelay = d;
            y = run.read(crossfadeDelay);
        } else {
            y = run.read(d);
        }

        run.write(cleanSample(x));
        run.step();
        emit(i, y);
    }
    // Settled on d: every remaining sample reads at d.
    if (run.isSettled()) {
        const number limited = run.limit(d);
        // Stretches shorter than the delay: all reads first, then the writes, each pass at once
        // (the whole block when the delay reaches back beyond it).
        constexpr Index shortestStretch = 16;
        const Index longest = limited >= 3.0 ? static_cast<Index>(limited) - 2 : 0;
        while (in != out && i < n) {
            const Index m = std::min(n - i, longest);
            if ((m < shortestStretch && m < n - i) || !run.canReadAhead(limited, m))
                break;
            const SampleValue* x = in + i;
            SampleValue* y = out + i;
            // The memory of the n writes after the stretch (the next block's, after the block's
            // last stretch) was last touched a whole ring ago and has long left the caches: the
            // cleaning pass asks for it, a cache line at a time, so that it arrives while the
            // rest of the patch runs.
            Index reach = 0;
            const SampleValue* after = run.writeSpan(m + n, reach) + m;
            const Index ahead = reach > m ? reach - m : 0;
            constexpr Index samplesPerCacheLine = 8;
            run.readAhead(limited, y, m);
            wide::run([&](auto lanes) {
                using Quad = typename decltype(lanes)::Quad;
                const Quad g = lanes.both(gain);
                lanes.forEachQuad(m, [=](Index j, auto io) {
                    if (j % samplesPerCacheLine == 0 && j < ahead)
                        __builtin_prefetch(after + j, 1, 2);
                    const Quad v = lanes.clean(io.load(y + j));
                    io.store(y + j, withGain ? lanes.clean(g * v) : v);
                });
                for (Index done = 0; done < m;) {
                    Index count = 0;
                    SampleValue* span = run.writeSpan(m - done, count);
                    const SampleValue* from = x + done;
                    lanes.forEachQuad(count, [=](Index j, auto io) { io.store(span + j, lanes.clean(io.load(from + j))); });
                    run.advance(count);
                    done += count;
                }
            });
            i += m;
        }
        for (; i < n; ++i) {
            const SampleValue x = in[i];
            const SampleValue y = run.interpolate(limited);
            run.writeSettled(cleanSample(x));
            run.step();
            emit(i, y);
        }
    }
    for (; i < n; ++i) {
        const SampleValue x = in[i];
        const SampleValue y = run.read(d);
        run.write(cleanSample(x));
        run.step();
        emit(i, y);
    }

    line.lastDelay = lastDelay;
    line.crossfadeDelay = crossfadeDelay;
    line.rampRemaining = rampRemaining;
}

EarlyDelayBank::EarlyDelayBank() : DelayBank8(earlyDelayBankSettings) {}

void EarlyDelayBank::createChildPatchers()
{
    generator = addChild("p_obj-27", std::make_unique<CountingSettingsGenerator>(earlyDelayGeneratorSettings, *this));
}

void EarlyDelayBank::processBlock(ConstSampleArray ins, SampleArray outs, Index n)
{
    processLines(ins, outs, n);
    generator->process(nullptr, 0, nullptr, 0, n);
}

void EarlyDelayBank::delayListOutlet(const list&)
{
    passListUpward(*this);
}

void EarlyDelayBank::receiveChildList(PatcherFrame& sender, ChildOutlet outlet, const list& items)
{
    updateTime(sender.getCurrentTimeOfPatcher());
    if (outlet == ChildOutlet::display)
        delayListOutlet(items);
    else
        setDelayTimes8(items);
}

}  // namespace RNBO
