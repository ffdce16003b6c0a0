#include "patch/stereo/MidSideFilterStage.h"

#include "patch/stereo/MidSideMatrix.h"
#include "patch/stereo/StereoSignals.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>

namespace RNBO {

namespace {
// Work signals of a stage.
enum StageSignal : Index { midSignal, sideSignal, filter1Output, filter2Output, returnSide, numStageSignals };

// A group of stages, one stage in each lane of four (see Layout): every lane does the operations
// its stage alone does, sample by sample, with the matrices, the paths and the cleaning of every
// sample as the stage's own passes have them.
using Lanes = double __attribute__((vector_size(4 * sizeof(double))));
using LaneMask = decltype(Lanes{} < Lanes{});

// The sections of a group, first or second section of each stage (the coefficient record's
// order, then the history).
struct SectionLanes {
    Lanes ff0{}, ff1{}, ff2{}, fb1{}, fb2{};
    Lanes x1{}, x2{}, y1{}, y2{};
};

struct StageGroup {
    SectionLanes first;
    SectionLanes second;
    // All ones in the lanes of stages in left/right mode, in mid/side mode; a lane with neither
    // (silence, or no stage) runs its sections on silence and gives silence.
    LaneMask leftRight{};
    LaneMask midSide{};
};

void loadCoefficients(SectionLanes& lanes, Index k, const BiquadCoefficients& c) noexcept
{
    lanes.ff0[k] = c[0];
    lanes.ff1[k] = c[1];
    lanes.ff2[k] = c[2];
    lanes.fb1[k] = c[3];
    lanes.fb2[k] = c[4];
}

void loadHistory(SectionLanes& lanes, Index k, const BiquadFilter::History& h) noexcept
{
    lanes.x1[k] = h.x1;
    lanes.x2[k] = h.x2;
    lanes.y1[k] = h.y1;
    lanes.y2[k] = h.y2;
}

BiquadFilter::History historyOf(const SectionLanes& lanes, Index k) noexcept
{
    return {lanes.x1[k], lanes.x2[k], lanes.y1[k], lanes.y2[k]};
}

[[gnu::always_inline, gnu::target("avx2")]] inline Lanes keep(Lanes v, LaneMask m) noexcept
{
    return reinterpret_cast<Lanes>(reinterpret_cast<LaneMask>(v) & m);
}

[[gnu::always_inline, gnu::target("avx2")]] inline Lanes either(Lanes a, Lanes b) noexcept
{
    return reinterpret_cast<Lanes>(reinterpret_cast<LaneMask>(a) | reinterpret_cast<LaneMask>(b));
}

[[gnu::always_inline, gnu::target("avx2")]] inline Lanes magnitude(Lanes v) noexcept
{
    return reinterpret_cast<Lanes>(reinterpret_cast<LaneMask>(v) & std::numeric_limits<std::int64_t>::max());
}

// cleanSample in every lane, in one integer comparison: the bits of a magnitude from the smallest
// normal value up to the largest, moved by `offset`, are the signed values below `limit`; zeros,
// subnormal values, infinities and NaN are not.
[[gnu::always_inline, gnu::target("avx2")]] inline Lanes clean(Lanes v) noexcept
{
    using Bits = std::uint64_t __attribute__((vector_size(4 * sizeof(double))));
    constexpr std::uint64_t offset = 0x7FF0000000000000;  // 2^63 minus the smallest normal value's bits
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::min() + (0x7FF0000000000000 - 0x0010000000000000);
    const Bits moved = reinterpret_cast<Bits>(magnitude(v)) + offset;
    return keep(v, reinterpret_cast<LaneMask>(moved) < limit);
}

[[gnu::always_inline, gnu::target("avx2")]] inline bool allSet(LaneMask m) noexcept
{
    return _mm256_movemask_pd(reinterpret_cast<__m256d>(m)) == 0xF;
}

// The biquad of every lane (BiquadFilter's arithmetic, operation for operation) up to its output;
// restart and commit finish the sample.
[[gnu::always_inline, gnu::target("avx2")]] inline Lanes sectionOutput(const SectionLanes& s, Lanes x) noexcept
{
    return ((s.ff1 * s.x1 + s.ff0 * x) + s.ff2 * s.x2) - (s.fb2 * s.y2 + s.fb1 * s.y1);
}

// Lanes whose output is not finite start again from silence: history cleared, the sample 0.
[[gnu::always_inline, gnu::target("avx2")]] inline void restart(SectionLanes& s, Lanes& x, Lanes& y) noexcept
{
    const LaneMask finite = magnitude(y) <= std::numeric_limits<SampleValue>::max();
    x = keep(x, finite);
    s.x1 = keep(s.x1, finite);
    s.y1 = keep(s.y1, finite);
    y = keep(y, finite);
}

// Zeros and subnormal outputs become +0; the history moves on.
[[gnu::always_inline, gnu::target("avx2")]] inline Lanes commit(SectionLanes& s, Lanes x, Lanes y) noexcept
{
    const Lanes kept = keep(y, magnitude(y) >= std::numeric_limits<SampleValue>::min());
    s.x2 = s.x1;
    s.x1 = x;
    s.y2 = s.y1;
    s.y1 = kept;
    return kept;
}

// The paths of a group's lanes: all in mid/side mode, all in left/right mode, or some other mix
// (chosen lane by lane).
enum class GroupPaths { mixed, midSide, leftRight };

// One step of the group: every lane's stage on one sample, from its input pair (left, right) to
// its output pair.
template <GroupPaths paths>
[[gnu::always_inline, gnu::target("avx2")]] inline void groupStep(StageGroup& g, Lanes& left, Lanes& right) noexcept
{
    constexpr double scale = MidSideMatrix::scale;
    Lanes x1 = left, x2 = right;
    if (paths != GroupPaths::leftRight) {
        const Lanes mid = (left + right) * scale;
        const Lanes side = (left - right) * scale;
        x1 = paths == GroupPaths::midSide ? mid : either(keep(mid, g.midSide), keep(left, g.leftRight));
        x2 = paths == GroupPaths::midSide ? side : either(keep(side, g.midSide), keep(right, g.leftRight));
    }
    x1 = clean(x1);
    x2 = clean(x2);
    Lanes y1 = sectionOutput(g.first, x1);
    Lanes y2 = sectionOutput(g.second, x2);
    const LaneMask finite = (magnitude(y1) <= std::numeric_limits<SampleValue>::max())
                            & (magnitude(y2) <= std::numeric_limits<SampleValue>::max());
    if (__builtin_expect(!allSet(finite), 0)) {
        restart(g.first, x1, y1);
        restart(g.second, x2, y2);
    }
    y1 = commit(g.first, x1, y1);
    y2 = commit(g.second, x2, y2);
    if (paths == GroupPaths::leftRight) {
        left = y1;
        right = y2;
        return;
    }
    const Lanes sum = clean((y1 + y2) * scale);
    const Lanes difference = clean((y1 - y2) * scale);
    left = paths == GroupPaths::midSide ? sum : either(keep(sum, g.midSide), keep(y1, g.leftRight));
    right = paths == GroupPaths::midSide ? difference : either(keep(difference, g.midSide), keep(y2, g.leftRight));
}

// The histories of the lanes in `lanes` from `from`.
[[gnu::always_inline, gnu::target("avx2")]] inline void takeHistories(StageGroup& to, const StageGroup& from, LaneMask lanes) noexcept
{
    for (auto [section, source] : {std::pair{&to.first, &from.first}, std::pair{&to.second, &from.second}}) {
        section->x1 = either(keep(section->x1, ~lanes), keep(source->x1, lanes));
        section->x2 = either(keep(section->x2, ~lanes), keep(source->x2, lanes));
        section->y1 = either(keep(section->y1, ~lanes), keep(source->y1, lanes));
        section->y2 = either(keep(section->y2, ~lanes), keep(source->y2, lanes));
    }
}

[[gnu::always_inline, gnu::target("avx2")]] inline LaneMask onlyLane(Index k) noexcept
{
    LaneMask lane{};
    lane[k] = -1;
    return lane;
}

// How many steps a lane's output waits before the next lane takes it: the steps in between hide
// the latency of a whole stage (matrix, sections, cleaning) from one lane to the next.
constexpr Index laneDelay = 4;

// The signals of a group's series: series c reads pair (in[2c], in[2c + 1]) and writes pair
// (out[2c], out[2c + 1]).
struct SeriesSignals {
    const SampleValue* in[4];
    SampleValue* out[4];
};

// A group's lanes as `chains` series of `length` stages each, series c in lanes c length ..
// c length + length - 1: lane k works laneDelay (k % length) steps behind the first lane of its
// series.
template <Index chains, Index length>
struct Layout {
    static constexpr Index series = chains;
    static constexpr Index depth = (length - 1) * laneDelay;
    static constexpr Index offset(Index k) noexcept { return k % length * laneDelay; }
    static constexpr Index lastLane(Index c) noexcept { return c * length + length - 1; }

    // The lanes' inputs: the first lane of each series takes its series' sample, every other
    // lane what the lane before it gave.
    [[gnu::always_inline, gnu::target("avx2")]] static Lanes shiftIn(Lanes given, SampleValue first, SampleValue second) noexcept
    {
        if constexpr (chains == 1)
            return __builtin_shuffle(given, Lanes{first, first, first, first}, LaneMask{4, 0, 1, 2});
        else
            return __builtin_shuffle(given, Lanes{first, first, second, second}, LaneMask{4, 0, 6, 2});
    }
};

// One step of a staggered run (see staggeredRun); `edge` for the steps that fill and drain the
// lanes, which may be past the run's samples.
template <typename L, GroupPaths paths, bool edge>
[[gnu::always_inline, gnu::target("avx2")]] inline void staggeredStep(StageGroup& g, Lanes (&givenL)[laneDelay], Lanes (&givenR)[laneDelay],
                                                                      const SeriesSignals& io, Index run, Index t) noexcept
{
    constexpr bool two = L::series == 2;
    const bool inRun = !edge || t < run;
    Lanes& slotL = givenL[t % laneDelay];
    Lanes& slotR = givenR[t % laneDelay];
    Lanes left = L::shiftIn(slotL, inRun ? io.in[0][t] : 0.0, two && inRun ? io.in[2][t] : 0.0);
    Lanes right = L::shiftIn(slotR, inRun ? io.in[1][t] : 0.0, two && inRun ? io.in[3][t] : 0.0);
    groupStep<paths>(g, left, right);
    slotL = left;
    slotR = right;
    if (!edge || t >= L::depth) {
        io.out[0][t - L::depth] = left[L::lastLane(0)];
        io.out[1][t - L::depth] = right[L::lastLane(0)];
        if constexpr (two) {
            io.out[2][t - L::depth] = left[L::lastLane(1)];
            io.out[3][t - L::depth] = right[L::lastLane(1)];
        }
    }
}

// A step that fills or drains the lanes: lane k takes the run's history when its first sample
// comes (step L::offset(k)), and `finished` keeps lane k's history as its last sample left it.
template <typename L, GroupPaths paths>
[[gnu::always_inline, gnu::target("avx2")]] inline void edgeStep(StageGroup& g, const StageGroup& start, StageGroup& finished,
                                                                 Lanes (&givenL)[laneDelay], Lanes (&givenR)[laneDelay],
                                                                 const SeriesSignals& io, Index run, Index t) noexcept
{
    for (Index k = 0; k < 4; ++k) {
        if (L::offset(k) > 0 && t == L::offset(k))
            takeHistories(g, start, onlyLane(k));
        if (t == run + L::offset(k))
            takeHistories(finished, g, onlyLane(k));
    }
    staggeredStep<L, paths, true>(g, givenL, givenR, io, run, t);
}

// Samples [0, run) through the group's series, staggered: at step t lane k works on sample
// t - L::offset(k), taking what the lane before it gave laneDelay steps before. Sample t is read
// at step t and written at step t + L::depth, so the outputs may be the inputs. A lane runs on
// before its first sample and after its last one as well, on samples that do not count.
template <typename L, GroupPaths paths>
[[gnu::always_inline, gnu::target("avx2")]] inline void staggeredRun(StageGroup& group, const SeriesSignals& io, Index run) noexcept
{
    StageGroup g = group;
    StageGroup finished = group;
    // The outputs of the last laneDelay steps, step t's at t % laneDelay.
    Lanes givenL[laneDelay]{}, givenR[laneDelay]{};
    const Index steps = run + L::depth;
    Index t = 0;
    // Filling up to the step where the last lanes take their first samples.
    for (; t < std::min(L::depth + 1, steps); ++t)
        edgeStep<L, paths>(g, group, finished, givenL, givenR, io, run, t);
    for (; t < run; ++t)
        staggeredStep<L, paths, false>(g, givenL, givenR, io, run, t);
    for (; t < steps; ++t)
        edgeStep<L, paths>(g, group, finished, givenL, givenR, io, run, t);
    for (Index k = 0; k < 4; ++k)
        if (run + L::offset(k) == steps)
            takeHistories(finished, g, onlyLane(k));
    group = finished;
}

template <typename L>
[[gnu::always_inline, gnu::target("avx2")]] inline void staggeredRun(StageGroup& g, GroupPaths paths, const SeriesSignals& io,
                                                                     Index run) noexcept
{
    switch (paths) {
    case GroupPaths::midSide:
        return staggeredRun<L, GroupPaths::midSide>(g, io, run);
    case GroupPaths::leftRight:
        return staggeredRun<L, GroupPaths::leftRight>(g, io, run);
    case GroupPaths::mixed:
        break;
    }
    staggeredRun<L, GroupPaths::mixed>(g, io, run);
}

// Four lanes in one register where the processor has AVX2 (no fused operations): one series of
// three or four stages, or two series of two.
__attribute__((target("avx2"))) void runStaggered(StageGroup& g, Index chains, Index length, GroupPaths paths,
                                                  const SeriesSignals& io, Index run) noexcept
{
    if (chains == 2)
        staggeredRun<Layout<2, 2>>(g, paths, io, run);
    else if (length == 3)
        staggeredRun<Layout<1, 3>>(g, paths, io, run);
    else
        staggeredRun<Layout<1, 4>>(g, paths, io, run);
}

const bool groupsInOneRegister = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));

}  // namespace

MidSideFilterStage::MidSideFilterStage() : PatcherFrame(numStageSignals) {}

void MidSideFilterStage::assignDefaults()
{
    mode = 1.0;
    for (FilterSection* filter : {&filter1, &filter2}) {
        filter->generator.setFilterType(PassThrough);
        filter->generator.setFrequency(1000.0);
        filter->generator.setGain(1.0);
        filter->generator.setQ(1.0);
    }
}

void MidSideFilterStage::createChildPatchers()
{
    ms = addChild("MS", std::make_unique<MidSideMatrix>());
    st = addChild("ST", std::make_unique<MidSideMatrix>());
}

void MidSideFilterStage::setupObjects()
{
    const auto interval = static_cast<number>(vectorSize);
    filter1.prepare(preparedSampleRate, interval);
    filter2.prepare(preparedSampleRate, interval);
}

void MidSideFilterStage::setStageMode(const list& settings)
{
    mode = settings.length() >= modeSplit ? settings[0] : 0.0;
}

void MidSideFilterStage::setStageFilters(const list& settings)
{
    const Index length = settings.length();
    const Index dropped = std::min(filterSplit, length);
    const number* rest = settings.data() + dropped;
    const Index restLength = length - dropped;
    const Index firstLength = std::min(sectionSplit, restLength);
    const number* second = rest + firstLength;
    const Index secondLength = restLength - firstLength;

    showSection(2, second, secondLength);
    applySection(second, secondLength, filter2);
    showSection(1, rest, firstLength);
    applySection(rest, firstLength, filter1);
}

void MidSideFilterStage::showSection(int, const number*, Index) {}

void MidSideFilterStage::applySection(const number* values, Index count, FilterSection& filter)
{
    FilterCoefficientGenerator& generator = filter.generator;
    if (count > 3)
        generator.setQ(values[3]);
    if (count > 2)
        generator.setGain(std::pow(10.0, values[2] * 0.05));
    if (count > 1)
        generator.setFrequency(values[1]);
    if (count > 0)
        generator.setFilterType(filterTypeFromValue(values[0]));
}

void MidSideFilterStage::processBlock(ConstSampleArray ins, SampleArray outs, Index n)
{
    if (holdingWork) {
        heldWork = {{ins[0], ins[1]}, {outs[0], outs[1]}, n};
        return;
    }

    SampleValue* mid = workSignal(midSignal);
    SampleValue* side = workSignal(sideSignal);
    // In left/right mode the sections write the outputs directly (their outputs are clean already).
    const bool direct = selectsFirst(mode);
    SampleValue* out1 = direct ? outs[0] : workSignal(filter1Output);
    SampleValue* out2 = direct ? outs[1] : workSignal(filter2Output);
    SampleValue* returned = workSignal(returnSide);

    // The matrices run only for the mode that takes their outputs.
    if (selectsSecond(mode)) {
        const SampleValue* stInputs[] = {ins[0], ins[1]};
        SampleValue* stOutputs[] = {mid, side};
        st->process(stInputs, 2, stOutputs, 2, n);
    }

    // The sections read the selected paths where they are; their outputs are clean already.
    FilterSection::processPair(filter1, selectedPath(mode, ins[0], mid, zeroBuffer), out1, filter2,
                               selectedPath(mode, ins[1], side, zeroBuffer), out2, n);
    if (direct)
        return;

    if (selectsSecond(mode)) {
        const SampleValue* msInputs[] = {out1, out2};
        SampleValue* msOutputs[] = {mid, returned};
        ms->process(msInputs, 2, msOutputs, 2, n);
    }

    copyCleanSignal(selectedPath(mode, out1, mid, zeroBuffer), outs[0], n);
    copyCleanSignal(selectedPath(mode, out2, returned, zeroBuffer), outs[1], n);
}

void MidSideFilterStage::processSeries(const Series& series, Index n)
{
    runHeld(series, holdFrames(series, n), n);
}

void MidSideFilterStage::processSeries(const Series& first, const Series& second, Index n)
{
    const bool firstTogether = holdFrames(first, n);
    const bool secondTogether = holdFrames(second, n);
    if (firstTogether && secondTogether && groupsInOneRegister && first.count == 2 && second.count == 2) {
        MidSideFilterStage* const stages[] = {first.stages[0], first.stages[1], second.stages[0], second.stages[1]};
        const SampleValue* const ins[] = {first.inL, first.inR, second.inL, second.inR};
        SampleValue* const outs[] = {first.outL, first.outR, second.outL, second.outR};
        runGroup(stages, 2, 2, ins, outs, n);
        return;
    }
    runHeld(first, firstTogether, n);
    runHeld(second, secondTogether, n);
}

bool MidSideFilterStage::holdFrames(const Series& series, Index n)
{
    // Each frame runs as process() runs it, holding its stage's work back; true where every frame
    // handed over the whole block on the series' signals.
    SampleValue* const outs[] = {series.outL, series.outR};
    bool together = true;
    for (Index k = 0; k < series.count; ++k) {
        MidSideFilterStage& stage = *series.stages[k];
        const SampleValue* const ins[] = {k == 0 ? series.inL : series.outL, k == 0 ? series.inR : series.outR};
        stage.heldWork = HeldWork{};
        stage.holdingWork = true;
        stage.process(ins, 2, outs, 2, n);
        stage.holdingWork = false;
        const HeldWork& held = stage.heldWork;
        together = together && held.frames == n && held.in[0] == ins[0] && held.in[1] == ins[1] && held.out[0] == outs[0]
                   && held.out[1] == outs[1];
    }
    return together;
}

void MidSideFilterStage::runHeld(const Series& series, bool together, Index n)
{
    MidSideFilterStage* const* stages = series.stages;
    const Index count = series.count;
    if (together && groupsInOneRegister) {
        // Groups of up to four stages, as even as they come, each group one pass over the block.
        // A group of fewer than three stages gains nothing: its stages run alone.
        const Index groups = (count + seriesGroup - 1) / seriesGroup;
        for (Index g = 0, k = 0; g < groups; ++g) {
            const Index size = count / groups + (g < count % groups ? 1 : 0);
            if (size >= 3) {
                const SampleValue* const ins[] = {k == 0 ? series.inL : series.outL, k == 0 ? series.inR : series.outR, nullptr, nullptr};
                SampleValue* const outs[] = {series.outL, series.outR, nullptr, nullptr};
                runGroup(stages + k, 1, size, ins, outs, n);
            } else {
                for (Index j = k; j < k + size; ++j)
                    stages[j]->processBlock(stages[j]->heldWork.in, stages[j]->heldWork.out, n);
            }
            k += size;
        }
        return;
    }
    // Without four lanes in one register, or where a frame ran its stage otherwise (a part of the
    // block, or none of it): the stages one after the other, as their frames handed them over.
    for (Index k = 0; k < count; ++k) {
        MidSideFilterStage& stage = *stages[k];
        const HeldWork& held = stage.heldWork;
        if (held.frames > 0) {
            stage.processBlock(held.in, held.out, held.frames);
        } else {
            std::fill(series.outL, series.outL + n, 0.0);
            std::fill(series.outR, series.outR + n, 0.0);
        }
    }
}

void MidSideFilterStage::runGroup(MidSideFilterStage* const* stages, Index chains, Index length, const SampleValue* const (&ins)[4],
                                  SampleValue* const (&outs)[4], Index n) noexcept
{
    const Index size = chains * length;
    StageGroup group;
    bool allMidSide = true;
    bool allLeftRight = true;
    for (Index k = 0; k < size; ++k) {
        const number stageMode = stages[k]->mode;
        allMidSide = allMidSide && selectsSecond(stageMode);
        allLeftRight = allLeftRight && selectsFirst(stageMode);
        group.leftRight[k] = selectsFirst(stageMode) ? -1 : 0;
        group.midSide[k] = selectsSecond(stageMode) ? -1 : 0;
        loadHistory(group.first, k, stages[k]->filter1.biquad.getHistory());
        loadHistory(group.second, k, stages[k]->filter2.biquad.getHistory());
    }
    const GroupPaths paths = allMidSide ? GroupPaths::midSide : allLeftRight ? GroupPaths::leftRight : GroupPaths::mixed;

    auto samplesBeforeUpdate = [&] {
        Index count = n;
        for (Index k = 0; k < size; ++k)
            count = std::min({count, stages[k]->filter1.generator.samplesBeforeUpdate(), stages[k]->filter2.generator.samplesBeforeUpdate()});
        return count;
    };
    for (Index i = 0; i < n;) {
        // At an update point of any section every section counts the sample (designing where it
        // is its own update point); then up to the next update point the coefficients stay.
        Index counted = 0;
        if (samplesBeforeUpdate() == 0) {
            for (Index k = 0; k < size; ++k) {
                stages[k]->filter1.generator.process();
                stages[k]->filter2.generator.process();
            }
            counted = 1;
        }
        const Index run = std::min(n - i, counted + samplesBeforeUpdate());
        for (Index k = 0; k < size; ++k) {
            loadCoefficients(group.first, k, stages[k]->filter1.generator.getCoefficients());
            loadCoefficients(group.second, k, stages[k]->filter2.generator.getCoefficients());
            stages[k]->filter1.generator.skip(run - counted);
            stages[k]->filter2.generator.skip(run - counted);
        }
        SeriesSignals io{};
        for (Index c = 0; c < 2 * chains; ++c) {
            io.in[c] = ins[c] + i;
            io.out[c] = outs[c] + i;
        }
        runStaggered(group, chains, length, paths, io, run);
        i += run;
    }

    for (Index k = 0; k < size; ++k) {
        stages[k]->filter1.biquad.setHistory(historyOf(group.first, k));
        stages[k]->filter2.biquad.setHistory(historyOf(group.second, k));
    }
}

ReportingMidSideFilterStage::ReportingMidSideFilterStage()
{
    displayList5.reserve(displayCapacity);
    displayList8.reserve(displayCapacity);
}

void ReportingMidSideFilterStage::showList(list& box, ObjectTag boxTag, const number* values, Index count)
{
    box.assign(values, std::min(count, displayCapacity));
    if (auto* engine = getEngine())
        engine->sendListMessage(listoutTag, boxTag, box, currentTime);
}

void ReportingMidSideFilterStage::initMessageLists()
{
    const number values[] = {5.0, 350.0, -3.5, 0.5};
    showList(displayList5, firstBoxTag, values, 4);
}

void ReportingMidSideFilterStage::setDisplayList8(const list& values)
{
    showList(displayList8, secondBoxTag, values.data(), values.length());
}

void ReportingMidSideFilterStage::showSection(int section, const number* values, Index count)
{
    if (section == 2)
        showList(displayList8, secondBoxTag, values, count);
    else
        showList(displayList5, firstBoxTag, values, count);
}

list* ReportingMidSideFilterStage::boxFor(ObjectTag objectId) noexcept
{
    if (objectId == firstBoxTag)
        return &displayList5;
    if (objectId == secondBoxTag)
        return &displayList8;
    return nullptr;
}

void ReportingMidSideFilterStage::receiveNumMessage(MessageTag tag, ObjectTag objectId, number payload)
{
    if (tag != listinTag)
        return;
    if (list* box = boxFor(objectId))
        showList(*box, objectId, &payload, 1);
}

void ReportingMidSideFilterStage::receiveListMessage(MessageTag tag, ObjectTag objectId, const list& payload)
{
    if (tag != listinTag)
        return;
    if (list* box = boxFor(objectId))
        showList(*box, objectId, payload.data(), payload.length());
}

ConstCharPointer ReportingMidSideFilterStage::resolveOwnTag(MessageTag tag) const
{
    switch (tag) {
    case listoutTag:
        return "listout";
    case listinTag:
        return "listin";
    case firstBoxTag:
        return "p_obj-57/message_obj-5";
    case secondBoxTag:
        return "p_obj-57/message_obj-8";
    default:
        return nullptr;
    }
}

}  // namespace RNBO
