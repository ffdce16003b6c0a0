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

// A group of stages in series, stage k in lane k of four: every lane does the operations its
// stage alone does, sample by sample, with the matrices, the paths and the cleaning of every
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

// One step of the group: every lane's stage on one sample, from its input pair (left, right) to
// its output pair. Where every lane is in mid/side mode, the paths need no choosing.
template <bool allMidSide>
[[gnu::always_inline, gnu::target("avx2")]] inline void groupStep(StageGroup& g, Lanes& left, Lanes& right) noexcept
{
    constexpr double scale = MidSideMatrix::scale;
    const Lanes mid = (left + right) * scale;
    const Lanes side = (left - right) * scale;
    Lanes x1 = clean(allMidSide ? mid : either(keep(mid, g.midSide), keep(left, g.leftRight)));
    Lanes x2 = clean(allMidSide ? side : either(keep(side, g.midSide), keep(right, g.leftRight)));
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
    const Lanes sum = clean((y1 + y2) * scale);
    const Lanes difference = clean((y1 - y2) * scale);
    left = allMidSide ? sum : either(keep(sum, g.midSide), keep(y1, g.leftRight));
    right = allMidSide ? difference : either(keep(difference, g.midSide), keep(y2, g.leftRight));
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

// Lane 0 takes the sample x, every other lane what the lane before it gave.
[[gnu::always_inline, gnu::target("avx2")]] inline Lanes shiftIn(Lanes v, SampleValue x) noexcept
{
    return __builtin_shuffle(v, Lanes{x, x, x, x}, LaneMask{4, 0, 1, 2});
}

// How many steps a lane's output waits before the next lane takes it: the steps in between hide
// the latency of a whole stage (matrix, sections, cleaning) from one lane to the next.
constexpr Index laneDelay = 4;

// One step of a staggered run (see staggeredRun); `edge` for the steps that fill and drain the
// lanes, which may be past the run's samples.
template <Index last, bool allMidSide, bool edge>
[[gnu::always_inline, gnu::target("avx2")]] inline void staggeredStep(StageGroup& g, Lanes (&givenL)[laneDelay], Lanes (&givenR)[laneDelay],
                                                                      const SampleValue* inL, const SampleValue* inR,
                                                                      SampleValue* outL, SampleValue* outR, Index run, Index t) noexcept
{
    constexpr Index depth = last * laneDelay;
    Lanes& slotL = givenL[t % laneDelay];
    Lanes& slotR = givenR[t % laneDelay];
    Lanes left = shiftIn(slotL, !edge || t < run ? inL[t] : 0.0);
    Lanes right = shiftIn(slotR, !edge || t < run ? inR[t] : 0.0);
    groupStep<allMidSide>(g, left, right);
    slotL = left;
    slotR = right;
    if (!edge || t >= depth) {
        outL[t - depth] = left[last];
        outR[t - depth] = right[last];
    }
}

[[gnu::always_inline, gnu::target("avx2")]] inline LaneMask onlyLane(Index k) noexcept
{
    LaneMask lane{};
    lane[k] = -1;
    return lane;
}

// A step that fills or drains the lanes: lane k takes the run's history when its first sample
// comes (step k laneDelay), and `finished` keeps lane k's history as its last sample left it.
template <Index last, bool allMidSide>
[[gnu::always_inline, gnu::target("avx2")]] inline void edgeStep(StageGroup& g, const StageGroup& start, StageGroup& finished,
                                                                 Lanes (&givenL)[laneDelay], Lanes (&givenR)[laneDelay],
                                                                 const SampleValue* inL, const SampleValue* inR, SampleValue* outL,
                                                                 SampleValue* outR, Index run, Index t) noexcept
{
    for (Index k = 1; k <= last; ++k)
        if (t == k * laneDelay)
            takeHistories(g, start, onlyLane(k));
    for (Index k = 0; k <= last; ++k)
        if (t == run + k * laneDelay)
            takeHistories(finished, g, onlyLane(k));
    staggeredStep<last, allMidSide, true>(g, givenL, givenR, inL, inR, outL, outR, run, t);
}

// Samples [0, run) through the group's stages 0..last, staggered: at step t lane k works on
// sample t - k laneDelay, taking what lane k - 1 gave laneDelay steps before. Sample t is read at
// step t and written at step t + last laneDelay, so the outputs may be the inputs. A lane runs
// on before its first sample and after its last one as well, on samples that do not count.
template <Index last, bool allMidSide>
[[gnu::always_inline, gnu::target("avx2")]] inline void staggeredRun(StageGroup& group, const SampleValue* inL, const SampleValue* inR,
                                                                     SampleValue* outL, SampleValue* outR, Index run) noexcept
{
    constexpr Index depth = last * laneDelay;
    StageGroup g = group;
    StageGroup finished = group;
    // The outputs of the last laneDelay steps, step t's at t % laneDelay.
    Lanes givenL[laneDelay]{}, givenR[laneDelay]{};
    const Index steps = run + depth;
    Index t = 0;
    // Filling up to the step where the last lane takes its first sample.
    for (; t < std::min(depth + 1, steps); ++t)
        edgeStep<last, allMidSide>(g, group, finished, givenL, givenR, inL, inR, outL, outR, run, t);
    for (; t < run; ++t)
        staggeredStep<last, allMidSide, false>(g, givenL, givenR, inL, inR, outL, outR, run, t);
    for (; t < steps; ++t)
        edgeStep<last, allMidSide>(g, group, finished, givenL, givenR, inL, inR, outL, outR, run, t);
    takeHistories(finished, g, onlyLane(last));
    group = finished;
}

template <bool allMidSide>
[[gnu::always_inline, gnu::target("avx2")]] inline void staggeredRun(StageGroup& g, Index last, const SampleValue* inL,
                                                                     const SampleValue* inR, SampleValue* outL,
                                                                     SampleValue* outR, Index run) noexcept
{
    if (last == 2)
        staggeredRun<2, allMidSide>(g, inL, inR, outL, outR, run);
    else
        staggeredRun<3, allMidSide>(g, inL, inR, outL, outR, run);
}

// Four lanes in one register where the processor has AVX2 (no fused operations).
__attribute__((target("avx2"))) void runStaggered(StageGroup& g, Index last, bool allMidSide, const SampleValue* inL,
                                                  const SampleValue* inR, SampleValue* outL, SampleValue* outR, Index run) noexcept
{
    if (allMidSide)
        staggeredRun<true>(g, last, inL, inR, outL, outR, run);
    else
        staggeredRun<false>(g, last, inL, inR, outL, outR, run);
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

void MidSideFilterStage::processSeries(MidSideFilterStage* const* stages, Index count, const SampleValue* inL,
                                       const SampleValue* inR, SampleValue* outL, SampleValue* outR, Index n)
{
    // The frames first, each holding its stage's work back.
    SampleValue* const outs[] = {outL, outR};
    bool together = true;
    for (Index k = 0; k < count; ++k) {
        MidSideFilterStage& stage = *stages[k];
        const SampleValue* const ins[] = {k == 0 ? inL : outL, k == 0 ? inR : outR};
        stage.heldWork = HeldWork{};
        stage.holdingWork = true;
        stage.process(ins, 2, outs, 2, n);
        stage.holdingWork = false;
        const HeldWork& held = stage.heldWork;
        together = together && held.frames == n && held.in[0] == ins[0] && held.in[1] == ins[1] && held.out[0] == outL
                   && held.out[1] == outR;
    }
    if (together && groupsInOneRegister) {
        // Groups of up to four stages, as even as they come, each group one pass over the block.
        // A group of fewer than three stages, or without a stage in mid/side mode, gains nothing:
        // its stages run alone.
        const Index groups = (count + seriesGroup - 1) / seriesGroup;
        for (Index g = 0, k = 0; g < groups; ++g) {
            const Index size = count / groups + (g < count % groups ? 1 : 0);
            const bool midSide
                = std::any_of(stages + k, stages + k + size, [](const MidSideFilterStage* s) { return selectsSecond(s->mode); });
            if (size >= 3 && midSide) {
                runGroup(stages + k, size, k == 0 ? inL : outL, k == 0 ? inR : outR, outL, outR, n);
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
            for (SampleValue* out : outs)
                std::fill(out, out + n, 0.0);
        }
    }
}

void MidSideFilterStage::runGroup(MidSideFilterStage* const* stages, Index size, const SampleValue* inL, const SampleValue* inR,
                                  SampleValue* outL, SampleValue* outR, Index n) noexcept
{
    StageGroup group;
    bool allMidSide = true;
    for (Index k = 0; k < size; ++k) {
        const number stageMode = stages[k]->mode;
        allMidSide = allMidSide && selectsSecond(stageMode);
        group.leftRight[k] = selectsFirst(stageMode) ? -1 : 0;
        group.midSide[k] = selectsSecond(stageMode) ? -1 : 0;
        loadHistory(group.first, k, stages[k]->filter1.biquad.getHistory());
        loadHistory(group.second, k, stages[k]->filter2.biquad.getHistory());
    }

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
        runStaggered(group, size - 1, allMidSide, inL + i, inR + i, outL + i, outR + i, run);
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
