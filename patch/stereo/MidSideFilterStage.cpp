#include "patch/stereo/MidSideFilterStage.h"

#include "patch/frame/WideLanes.h"
#include "patch/stereo/MidSideMatrix.h"
#include "patch/stereo/StereoSignals.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>

// The AVX2 lanes' helpers give Quads by value, and GCC warns for them and their calls in the lane
// bodies below that the AVX ABI differs; no such call is left once wide::run has inlined them (see
// patch/frame/WideLanes.h). The helpers' warnings come where GCC compiles them, at the end of this
// file, so the warning stays off to the end (a source file has no includers to pass it on to).
#pragma GCC diagnostic ignored "-Wpsabi"

namespace RNBO {

namespace {
// Work signals of a stage.
enum StageSignal : Index { midSignal, sideSignal, filter1Output, filter2Output, returnSide, numStageSignals };

// A group of stages, one stage in each lane of a Quad of the lanes wide::run gives (see Layout):
// every lane does the operations its stage alone does, sample by sample, with the matrices, the
// paths and the cleaning of every sample as the stage's own passes have them.

// The sections of a group, first or second section of each stage (the coefficient record's
// order, then the history).
template <typename Quad>
struct SectionLanes {
    Quad ff0, ff1, ff2, fb1, fb2;
    Quad x1, x2, y1, y2;
};

template <typename Lanes>
struct StageGroup {
    SectionLanes<typename Lanes::Quad> first;
    SectionLanes<typename Lanes::Quad> second;
    // All ones in the lanes of stages in left/right mode, in mid/side mode; a lane with neither
    // (silence, or no stage) runs its sections on silence and gives silence.
    typename Lanes::Mask leftRight;
    typename Lanes::Mask midSide;
};

// valueOf(k) in lane k for the first `size` lanes, 0 in the others.
template <typename Lanes, typename ValueOf>
typename Lanes::Quad acrossLanes(Index size, ValueOf valueOf) noexcept
{
    const auto value = [&](Index k) { return k < size ? valueOf(k) : 0.0; };
    return Lanes::set(value(0), value(1), value(2), value(3));
}

// The coefficients and histories of sectionOf(k) in lane k.
template <typename Lanes, typename SectionOf>
SectionLanes<typename Lanes::Quad> loadSections(Index size, SectionOf sectionOf) noexcept
{
    const auto coefficient = [&](Index i) {
        return acrossLanes<Lanes>(size, [&](Index k) { return sectionOf(k).generator.getCoefficients()[i]; });
    };
    const auto history = [&](SampleValue BiquadFilter::History::*value) {
        return acrossLanes<Lanes>(size, [&](Index k) { return sectionOf(k).biquad.getHistory().*value; });
    };
    return {coefficient(0),
            coefficient(1),
            coefficient(2),
            coefficient(3),
            coefficient(4),
            history(&BiquadFilter::History::x1),
            history(&BiquadFilter::History::x2),
            history(&BiquadFilter::History::y1),
            history(&BiquadFilter::History::y2)};
}

template <typename Lanes, typename SectionOf>
void storeHistories(const SectionLanes<typename Lanes::Quad>& s, Index size, SectionOf sectionOf) noexcept
{
    SampleValue x1[4], x2[4], y1[4], y2[4];
    Lanes::store(x1, s.x1);
    Lanes::store(x2, s.x2);
    Lanes::store(y1, s.y1);
    Lanes::store(y2, s.y2);
    for (Index k = 0; k < size; ++k)
        sectionOf(k).biquad.setHistory({x1[k], x2[k], y1[k], y2[k]});
}

// The biquad of every lane (BiquadFilter's arithmetic, operation for operation) up to its output;
// restart and commit finish the sample.
template <typename Quad>
[[gnu::always_inline]] inline Quad sectionOutput(const SectionLanes<Quad>& s, const Quad& x) noexcept
{
    return ((s.ff1 * s.x1 + s.ff0 * x) + s.ff2 * s.x2) - (s.fb2 * s.y2 + s.fb1 * s.y1);
}

// Lanes whose output is not finite start again from silence: history cleared, the sample 0.
template <typename Lanes, typename Quad>
[[gnu::always_inline]] inline void restart(SectionLanes<Quad>& s, Quad& x, Quad& y) noexcept
{
    const auto finite = Lanes::finiteMask(Lanes::magnitude(y));
    x = Lanes::keep(x, finite);
    s.x1 = Lanes::keep(s.x1, finite);
    s.y1 = Lanes::keep(s.y1, finite);
    y = Lanes::keep(y, finite);
}

// Zeros and subnormal outputs become +0 (every lane is finite by now); the history moves on.
template <typename Lanes, typename Quad>
[[gnu::always_inline]] inline Quad commit(SectionLanes<Quad>& s, const Quad& x, const Quad& y) noexcept
{
    const Quad kept = Lanes::clean(y);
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
template <typename Lanes, GroupPaths paths, typename Quad>
[[gnu::always_inline]] inline void groupStep(StageGroup<Lanes>& g, Quad& left, Quad& right) noexcept
{
    const Quad scale = Lanes::both(MidSideMatrix::scale);
    Quad x1 = left, x2 = right;
    if (paths != GroupPaths::leftRight) {
        const Quad mid = (left + right) * scale;
        const Quad side = (left - right) * scale;
        x1 = paths == GroupPaths::midSide ? mid : Lanes::either(Lanes::keep(mid, g.midSide), Lanes::keep(left, g.leftRight));
        x2 = paths == GroupPaths::midSide ? side : Lanes::either(Lanes::keep(side, g.midSide), Lanes::keep(right, g.leftRight));
    }
    x1 = Lanes::clean(x1);
    x2 = Lanes::clean(x2);
    Quad y1 = sectionOutput(g.first, x1);
    Quad y2 = sectionOutput(g.second, x2);
    const auto finite = Lanes::common(Lanes::finiteMask(Lanes::magnitude(y1)), Lanes::finiteMask(Lanes::magnitude(y2)));
    if (__builtin_expect(!Lanes::allSet(finite), 0)) {
        restart<Lanes>(g.first, x1, y1);
        restart<Lanes>(g.second, x2, y2);
    }
    y1 = commit<Lanes>(g.first, x1, y1);
    y2 = commit<Lanes>(g.second, x2, y2);
    if (paths == GroupPaths::leftRight) {
        left = y1;
        right = y2;
        return;
    }
    const Quad sum = Lanes::clean((y1 + y2) * scale);
    const Quad difference = Lanes::clean((y1 - y2) * scale);
    left = paths == GroupPaths::midSide ? sum : Lanes::either(Lanes::keep(sum, g.midSide), Lanes::keep(y1, g.leftRight));
    right = paths == GroupPaths::midSide ? difference : Lanes::either(Lanes::keep(difference, g.midSide), Lanes::keep(y2, g.leftRight));
}

// The histories of the lanes in `lanes` from `from`.
template <typename Lanes>
[[gnu::always_inline]] inline void takeHistories(StageGroup<Lanes>& to, const StageGroup<Lanes>& from,
                                                 const typename Lanes::Mask& lanes) noexcept
{
    for (auto [section, source] : {std::pair{&to.first, &from.first}, std::pair{&to.second, &from.second}}) {
        section->x1 = Lanes::select(lanes, source->x1, section->x1);
        section->x2 = Lanes::select(lanes, source->x2, section->x2);
        section->y1 = Lanes::select(lanes, source->y1, section->y1);
        section->y2 = Lanes::select(lanes, source->y2, section->y2);
    }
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
    template <typename Lanes, typename Quad>
    [[gnu::always_inline]] static Quad shiftIn(const Quad& given, SampleValue first, SampleValue second) noexcept
    {
        if constexpr (chains == 1)
            return Lanes::shiftIn(given, first);
        else
            return Lanes::shiftInPairs(given, first, second);
    }
};

// One step of a staggered run (see staggeredRun); `edge` for the steps that fill and drain the
// lanes, which may be past the run's samples.
template <typename Lanes, typename L, GroupPaths paths, bool edge, typename Quad>
[[gnu::always_inline]] inline void staggeredStep(StageGroup<Lanes>& g, Quad (&givenL)[laneDelay], Quad (&givenR)[laneDelay],
                                                 const SeriesSignals& io, Index run, Index t) noexcept
{
    constexpr bool two = L::series == 2;
    const bool inRun = !edge || t < run;
    Quad& slotL = givenL[t % laneDelay];
    Quad& slotR = givenR[t % laneDelay];
    Quad left = L::template shiftIn<Lanes>(slotL, inRun ? io.in[0][t] : 0.0, two && inRun ? io.in[2][t] : 0.0);
    Quad right = L::template shiftIn<Lanes>(slotR, inRun ? io.in[1][t] : 0.0, two && inRun ? io.in[3][t] : 0.0);
    groupStep<Lanes, paths>(g, left, right);
    slotL = left;
    slotR = right;
    if (!edge || t >= L::depth) {
        io.out[0][t - L::depth] = Lanes::lane(left, L::lastLane(0));
        io.out[1][t - L::depth] = Lanes::lane(right, L::lastLane(0));
        if constexpr (two) {
            io.out[2][t - L::depth] = Lanes::lane(left, L::lastLane(1));
            io.out[3][t - L::depth] = Lanes::lane(right, L::lastLane(1));
        }
    }
}

// A step that fills or drains the lanes: lane k takes the run's history when its first sample
// comes (step L::offset(k)), and `finished` keeps lane k's history as its last sample left it.
template <typename Lanes, typename L, GroupPaths paths, typename Quad>
[[gnu::always_inline]] inline void edgeStep(StageGroup<Lanes>& g, const StageGroup<Lanes>& start, StageGroup<Lanes>& finished,
                                            Quad (&givenL)[laneDelay], Quad (&givenR)[laneDelay], const SeriesSignals& io,
                                            Index run, Index t) noexcept
{
    for (Index k = 0; k < 4; ++k) {
        if (L::offset(k) > 0 && t == L::offset(k))
            takeHistories(g, start, Lanes::onlyLane(k));
        if (t == run + L::offset(k))
            takeHistories(finished, g, Lanes::onlyLane(k));
    }
    staggeredStep<Lanes, L, paths, true>(g, givenL, givenR, io, run, t);
}

// Samples [0, run) through the group's series, staggered: at step t lane k works on sample
// t - L::offset(k), taking what the lane before it gave laneDelay steps before. Sample t is read
// at step t and written at step t + L::depth, so the outputs may be the inputs. A lane runs on
// before its first sample and after its last one as well, on samples that do not count.
template <typename Lanes, typename L, GroupPaths paths>
[[gnu::always_inline]] inline void staggeredRun(StageGroup<Lanes>& group, const SeriesSignals& io, Index run) noexcept
{
    using Quad = typename Lanes::Quad;
    StageGroup<Lanes> g = group;
    StageGroup<Lanes> finished = group;
    // The outputs of the last laneDelay steps, step t's at t % laneDelay.
    Quad givenL[laneDelay]{}, givenR[laneDelay]{};
    const Index steps = run + L::depth;
    Index t = 0;
    // Filling up to the step where the last lanes take their first samples.
    for (; t < std::min(L::depth + 1, steps); ++t)
        edgeStep<Lanes, L, paths>(g, group, finished, givenL, givenR, io, run, t);
    for (; t < run; ++t)
        staggeredStep<Lanes, L, paths, false>(g, givenL, givenR, io, run, t);
    for (; t < steps; ++t)
        edgeStep<Lanes, L, paths>(g, group, finished, givenL, givenR, io, run, t);
    for (Index k = 0; k < 4; ++k)
        if (run + L::offset(k) == steps)
            takeHistories(finished, g, Lanes::onlyLane(k));
    group = finished;
}

template <typename Lanes, typename L>
[[gnu::always_inline]] inline void staggeredRun(StageGroup<Lanes>& g, GroupPaths paths, const SeriesSignals& io, Index run) noexcept
{
    switch (paths) {
    case GroupPaths::midSide:
        return staggeredRun<Lanes, L, GroupPaths::midSide>(g, io, run);
    case GroupPaths::leftRight:
        return staggeredRun<Lanes, L, GroupPaths::leftRight>(g, io, run);
    case GroupPaths::mixed:
        break;
    }
    staggeredRun<Lanes, L, GroupPaths::mixed>(g, io, run);
}

// One series of three or four stages, or two series of two.
template <typename Lanes>
[[gnu::always_inline]] inline void staggeredRun(StageGroup<Lanes>& g, Index chains, Index length, GroupPaths paths,
                                                const SeriesSignals& io, Index run) noexcept
{
    if (chains == 2)
        staggeredRun<Lanes, Layout<2, 2>>(g, paths, io, run);
    else if (length == 3)
        staggeredRun<Lanes, Layout<1, 3>>(g, paths, io, run);
    else
        staggeredRun<Lanes, Layout<1, 4>>(g, paths, io, run);
}

// Whether series run in staggered groups: only in the AVX2 code, where a group's four lanes are one
// register. In two SSE2 pairs a staggered group gives the same samples but is no faster than the
// stages one at a time (their two sections already share a pair), and slower in short blocks,
// where filling and draining the lanes weighs more. The group takes its lanes from wide::run like
// every wide loop, so it is written once for both kinds; series reach it only in the AVX2 code.
bool staggeredSeries() noexcept
{
    return wide::usesAvx2();
}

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
    if (firstTogether && secondTogether && staggeredSeries() && first.count == 2 && second.count == 2) {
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
    if (together && staggeredSeries()) {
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
    // Without AVX2, or where a frame ran its stage otherwise (a part of the block, or none of it):
    // the stages one after the other, as their frames handed them over.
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
    bool leftRight[4] = {}, midSide[4] = {};
    for (Index k = 0; k < size; ++k) {
        leftRight[k] = selectsFirst(stages[k]->mode);
        midSide[k] = selectsSecond(stages[k]->mode);
    }
    const bool allMidSide = std::all_of(midSide, midSide + size, [](bool b) { return b; });
    const bool allLeftRight = std::all_of(leftRight, leftRight + size, [](bool b) { return b; });
    const GroupPaths paths = allMidSide ? GroupPaths::midSide : allLeftRight ? GroupPaths::leftRight : GroupPaths::mixed;
    const auto filter1Of = [&](Index k) -> FilterSection& { return stages[k]->filter1; };
    const auto filter2Of = [&](Index k) -> FilterSection& { return stages[k]->filter2; };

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
        SeriesSignals io{};
        for (Index c = 0; c < 2 * chains; ++c) {
            io.in[c] = ins[c] + i;
            io.out[c] = outs[c] + i;
        }
        wide::run([&](auto lanes) {
            using Lanes = decltype(lanes);
            StageGroup<Lanes> group{loadSections<Lanes>(size, filter1Of), loadSections<Lanes>(size, filter2Of),
                                    Lanes::laneMask(leftRight[0], leftRight[1], leftRight[2], leftRight[3]),
                                    Lanes::laneMask(midSide[0], midSide[1], midSide[2], midSide[3])};
            staggeredRun(group, chains, length, paths, io, run);
            storeHistories<Lanes>(group.first, size, filter1Of);
            storeHistories<Lanes>(group.second, size, filter2Of);
        });
        for (Index k = 0; k < size; ++k) {
            stages[k]->filter1.generator.skip(run - counted);
            stages[k]->filter2.generator.skip(run - counted);
        }
        i += run;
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
