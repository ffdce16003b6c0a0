/*
 * Top patcher of the reverb: it creates the children, holds three parameters (bypass, SPHERE,
 * CONTOUR) and runs the signal graph. A mode change works in three timed steps. setMode starts the
 * fade ramp towards 1, which dips the output. A clock after pipeDelay makes applyMode hand the
 * mode to every mode list patcher of that control; those lists come back through deliverModeList,
 * which routes each list to its receiving child. A second clock after settleDelay bangs the
 * control's button and ramps the fade back to 0. startup must allocate delay memory
 * (sendInitialMessages) before binding it (bindDelayMemory) and before startPatch schedules the
 * start-up clocks.
 */
#include "patch/top/rnbomatic.h"

#include "patch/frame/Routines.h"
#include "patch/frame/SampleLanes.h"
#include "patch/renderer/RNBOSubpatcher_DUMMY.h"
#include "patch/room/EarlyReflections.h"
#include "patch/room/FeedbackDelayNetwork.h"
#include "patch/stereo/DualFilterStage.h"
#include "patch/stereo/FeedbackDelayStage.h"
#include "patch/stereo/Limiter.h"
#include "patch/stereo/MidSideFilterStage.h"
#include "patch/stereo/StereoGate.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>

namespace RNBO {

namespace {

// Row i describes own parameter i; getParameterName and the conversions read it by index.
struct ParameterTraits {
    const char* name;
    number minimum;
    number maximum;
    number initialValue;
    int steps;
    const char** enumValues;
};

// Display names of the three SPHERE and CONTOUR values, in value order.
const char* sphereModes[] = {"0", "1", "2"};
const char* contourModes[] = {"0", "1", "2"};

const ParameterTraits parameterTraits[] = {
    {"bypass", 0.0, 1.0, 0.0, 1, nullptr},
    {"SPHERE", 0.0, 2.0, 1.0, 3, sphereModes},
    {"CONTOUR", 0.0, 2.0, 1.0, 3, contourModes},
};

// A NaN fails both comparisons and comes back unchanged.
number clamp(number x, number low, number high) { return x < low ? low : (x > high ? high : x); }

// Snaps a normalised value to the parameter's steps.
number quantise(number q, int steps)
{
    // One step acts as an on/off: any positive value snaps to 1, while 0 and negative values stay
    // as they are.
    if (steps == 1)
        return q > 0.0 ? 1.0 : q;
    // For three steps the grid is 0, 0.5 and 1: q = 0.3 gives round(0.6) = 1, so 0.5.
    if (steps >= 2) {
        const number step = 1.0 / (steps - 1);
        return roundToNearest(q / step) * step;
    }
    // Zero or negative step counts leave the value unquantised.
    return q;
}

// Maps a 7-bit control-change value onto [0, 1]: 127 gives about 1.0 and 64 about 0.504.
constexpr number controlValueScale = 0.007874015748;

constexpr MessageTag listinTag = tagHash("listin");
constexpr MessageTag listoutTag = tagHash("listout");
constexpr MessageTag banginTag = tagHash("bangin");
constexpr MessageTag bangoutTag = tagHash("bangout");
constexpr MessageTag startupbangTag = tagHash("startupbang");
constexpr ObjectTag bypassToggleTag = tagHash("toggle_obj-107");
constexpr ObjectTag otherToggleTag = tagHash("toggle_obj-77");
constexpr ObjectTag fadeTimeBoxTag = tagHash("number_obj-164");
constexpr ObjectTag rampTimeBoxTag = tagHash("message_obj-106");
constexpr ObjectTag fadeTimeLoaderTag = tagHash("xFadePreset_FadeTime");
constexpr ObjectTag silenceTimeLoaderTag = tagHash("xFadePreset_SilenceTime");
constexpr ObjectTag sphereStartLoaderTag = tagHash("loadmess_obj-118");
constexpr ObjectTag contourStartLoaderTag = tagHash("loadmess_obj-119");

// resolveOwnTag finds a name only if it is in this array.
const char* const ownTagNames[] = {
    "setup", "message_obj-106", "valin", "format", "listout", "xFadePreset_FadeTime", "listin", "bangin",
    "toggle_obj-107", "bangout", "button_obj-117", "button_obj-167", "xFadePreset_SilenceTime", "number_obj-164",
    "valout", "toggle_obj-77", "loadmess_obj-118", "loadmess_obj-119", "startupbang",
};

// The weights of a cross-fade from a (control 0) to b (control 1): the control is limited to
// [0, 1], so the weights are exactly (1, 0) at 0 and (0, 1) at 1; a NaN control gives (0, 0).
struct CrossfadeWeights {
    number a;
    number b;
};

inline CrossfadeWeights crossfadeWeights(number c) noexcept
{
    // Example: c = 0.25 gives (0.75, 0.25), and 1.7 is limited to 1 and gives (0, 1).
    c = c > 1.0 ? 1.0 : (c < 0.0 ? 0.0 : c);
    return {(c > -1.0 && c < 1.0) ? 1.0 - std::fabs(c) : 0.0, (c - 1.0 > -1.0 && c - 1.0 < 1.0) ? 1.0 - std::fabs(c - 1.0) : 0.0};
}

}  // namespace

// The two mode controls differ in parameter, clocks, button and renderer box setter; their other
// fields come from ModeControl::reset in assignDefaults.
rnbomatic::rnbomatic()
    : PatcherFrame(numWorkSignals),
      sphere{sphereIndex, sphereFirstClockId, sphereSecondClockId, tagHash("button_obj-117"), 11, &RNBOSubpatcher_1940::sphereBoxSetValue},
      contour{contourIndex, contourFirstClockId, contourSecondClockId, tagHash("button_obj-167"), 2, &RNBOSubpatcher_1940::contourBoxSetValue}
{
    fadeRamp.doneClockId = fadeRampDoneClockId;
    bypassRamp.doneClockId = bypassRampDoneClockId;
    // Each ramp gets its own done clock, so the done event that renderRamp schedules tells which
    // ramp finished.
    for (Ramp* ramp : {&fadeRamp, &bypassRamp}) {
        ramp->segments.reserve(rampSegmentCapacity);
        ramp->lastInput.reserve(boxCapacity);
    }
    segmentScratch.reserve(rampSegmentCapacity);
    bypassRampTimeBox.reserve(boxCapacity);
}

rnbomatic::~rnbomatic() = default;

void rnbomatic::assignDefaults()
{
    for (ParameterIndex i = 0; i < ownParameterCount; ++i)
        values[i].store(parameterTraits[i].initialValue, std::memory_order_relaxed);
    bypassTouchedValue = 0.0;
    // Row i maps parameter i: -1 accepts any channel, controllers 3, 1 and 2 in row order, and the
    // value is scaled to [0, 1].
    controlChangeMappings = {{{-1.0, 3.0, controlValueScale}, {-1.0, 1.0, controlValueScale}, {-1.0, 2.0, controlValueScale}}};

    for (ModeControl* control : {&sphere, &contour})
        control->reset();
    fadeTimeList = {100.0};
    silenceTimeList = {100.0};
    bypassToggle = otherToggle = fadeTrigger = 0.0;
    bypassRampTimeBox.clear();
    fadeTimeBox.reset();
    for (Ramp* ramp : {&fadeRamp, &bypassRamp}) {
        ramp->segments.clear();
        ramp->currentValue = 0.0;
        ramp->rampTime = 0.0;
        // With keepRampTime at 1, a time given in a ramp list stays on as the ramp time for later
        // inputs, and renderRamp keeps it when the ramp ends.
        ramp->keepRampTime = 1.0;
        ramp->lastInput.clear();
    }
    // Unity trim until a trim list sets a finite gain.
    trimGains = {1.0, 1.0};
}

// The order of addChild calls fixes the children's index order, which sendInitialMessages and
// startPatch walk, so it also fixes the order of start-up work.
void rnbomatic::createChildPatchers()
{
    auto filterStage = [this](const char* name) { return addChild(name, std::make_unique<MidSideFilterStage>()); };
    auto dualStage = [this](const char* name) { return addChild(name, std::make_unique<DualFilterStage>()); };
    auto gate = [this](const char* name) { return addChild(name, std::make_unique<StereoGate>(name)); };
    // The instance's parameter decides whether it joins sphere or contour; each control's lists
    // keep creation order, and applyMode visits them in that order.
    auto modeList = [&](const char* name) {
        const ModeListData* data = findModeListInstance(name);
        ModeListPatcher* patcher = addChild(name, std::make_unique<ModeListPatcher>(*data, static_cast<ModeListOutlet*>(this)));
        ModeControl& control = data->parameter == ModeParameter::sphere ? sphere : contour;
        control.lists[control.listCount++] = patcher;
    };

    gates[0] = gate("gate[3]");
    renderer = addChild("DUMMY", std::make_unique<RNBOSubpatcher_DUMMY>());
    masterStages[7] = filterStage("p_obj-120");
    masterStages[6] = filterStage("p_obj-90");
    masterStages[1] = filterStage("p_obj-46");
    dualStages[1] = dualStage("p_obj-86");
    dualStages[0] = dualStage("p_obj-68");
    masterStages[5] = filterStage("p_obj-42");
    masterStages[4] = filterStage("p_obj-41");
    masterStages[3] = filterStage("p_obj-40");
    masterStages[2] = filterStage("p_obj-39");
    reportingStage = addChild("p_obj-57", std::make_unique<ReportingMidSideFilterStage>());
    // The reporting stage is the first of the eight master stages in the series.
    masterStages[0] = reportingStage;
    limiter = addChild("lim", std::make_unique<Limiter>());
    gates[1] = gate("gate[2]");
    early = addChild("early", std::make_unique<EarlyReflections>());
    modeList("s[1]");
    gates[2] = gate("gate[1]");
    network = addChild("FDN", std::make_unique<FeedbackDelayNetwork>());
    for (const char* name : {"s[10]", "s", "s[2]", "s[3]", "s[4]", "s[5]", "s[6]", "s[7]", "s[8]", "s[9]", "c[6]", "c[5]"})
        modeList(name);
    gates[3] = gate("gate");
    networkFilter = filterStage("p_obj-8");
    chainStages[0] = filterStage("p_obj-1");
    chainStages[1] = filterStage("p_obj-4");
    delayStages[0] = addChild("p_obj-9", std::make_unique<FeedbackDelayStage>(CrossFeedbackDelay::namesInStage9));
    for (const char* name : {"c[4]", "c[2]", "c[1]", "c[12]", "c[11]", "c[3]", "c", "c[10]"})
        modeList(name);
    chainStages[2] = filterStage("p_obj-23");
    delayStages[1] = addChild("p_obj-49", std::make_unique<FeedbackDelayStage>(CrossFeedbackDelay::namesInStage49));
    chainStages[3] = filterStage("p_obj-16");
    for (const char* name : {"c[8]", "c[7]", "c[9]"})
        modeList(name);

    // Routes are built only once every child exists, because a mode list's receiver may be created
    // after it; a receiver name that matches no child gives a null receiver. Sphere's routes come
    // first, then contour's.
    Index r = 0;
    for (const ModeControl* control : {&sphere, &contour})
        for (Index k = 0; k < control->listCount; ++k)
            routes[r++] = {control->lists[k], findChild(control->lists[k]->getReceiverName())};
}

// Linear search that returns the first child whose patch name matches exactly, or null.
PatcherFrame* rnbomatic::findChild(const char* name) const noexcept
{
    for (Index i = 0; i < getNumChildren(); ++i)
        if (std::strcmp(getChild(i)->getPatchName(), name) == 0)
            return getChild(i);
    return nullptr;
}

void rnbomatic::startup()
{
    sendInitialMessages();
    bindDelayMemory();
    startPatch();
}

// Puts the boxes and lists in their start-up state and allocates every delay buffer that
// bindDelayMemory binds next.
void rnbomatic::sendInitialMessages()
{
    fadeTimeBox.setup(*this, 0);
    const number bypassRampTime = 30.0;
    // The bypass ramp time box starts at 30 ms; setBypassToggle reads its first element as the
    // bypass cross-fade time.
    bypassRampTimeBoxSet(&bypassRampTime, 1);
    // With lastMode at 0, a first SPHERE or CONTOUR value that truncates to 0 starts no fade and
    // schedules nothing.
    sphere.lastMode = contour.lastMode = 0;
    renderer->startBoxes();
    reportingStage->initMessageLists();
    reportingStage->setDisplayList8(list{5.0, 90.0, 0.0, 1.0});
    limiter->allocateDelayLines();
    early->getDelayBank().allocateDelayBuffers8();
    // From "s[1]" on, in member order: the mode lists' boxes, the network's delay memory and
    // boxes, the feedback delay stages' delay lines.
    for (Index i = 0; i < getNumChildren(); ++i) {
        PatcherFrame* child = getChild(i);
        if (child == network) {
            network->getFirstDelays().allocateDelayBuffers8();
            network->initChildMessages();
            network->getLoopDelays().allocateDelayBuffers8();
        } else if (child == delayStages[0] || child == delayStages[1]) {
            static_cast<FeedbackDelayStage*>(child)->allocateDelayLines();
        } else if (auto* modes = dynamic_cast<ModeListPatcher*>(child)) {
            modes->initMessageLists();
        }
    }
}

void rnbomatic::bindDelayMemory()
{
    limiter->bindDelayLines();
    early->getDelayBank().rebindDelayBuffers8();
    network->getFirstDelays().rebindDelayBuffers8();
    network->getLoopDelays().rebindDelayBuffers8();
    delayStages[0]->bindDelayLines();
    delayStages[1]->bindDelayLines();
}

// Without an engine the children's times are still set to 0, but no clock or parameter re-send is
// scheduled.
void rnbomatic::startPatch()
{
    EngineInterface* engine = getEngine();
    const MillisecondTime engineTime = engine != nullptr ? engine->getCurrentTime() : 0.0;
    updateTime(engineTime);
    for (Index i = 0; i < getNumChildren(); ++i) {
        PatcherFrame* child = getChild(i);
        if (auto* gate = dynamic_cast<StereoGate*>(child)) {
            // Children of other kinds, such as the renderer and the limiter, get nothing here.
            gate->updateTime(engineTime);
            // The gate's load message fires 0 ms after the patcher's current time, as its own delay
            // object has it; the time is written that way so the delay stays visible.
            if (engine != nullptr)
                engine->scheduleClockEvent(gate->getEventTarget(), StereoGate::loadMessageClockId, gate->getCurrentTimeOfPatcher() + 0.0);
        } else if (child == early) {
            early->scheduleStartupBangs();
        } else if (child == network) {
            network->scheduleStartupBangs();
        } else if (child == delayStages[0] || child == delayStages[1]) {
            static_cast<FeedbackDelayStage*>(child)->scheduleStartupClocks(engineTime);
        } else if (dynamic_cast<MidSideFilterStage*>(child) != nullptr || dynamic_cast<DualFilterStage*>(child) != nullptr) {
            child->updateTime(engineTime);
        }
    }
    if (engine == nullptr)
        return;
    // These four loaders act as the startupbang branch of receiveBangMessage does: fade time,
    // sphere start mode, silence time, contour start mode.
    for (ClockId id : {fadeTimeLoaderClockId, sphereStartLoaderClockId, silenceTimeLoaderClockId, contourStartLoaderClockId})
        engine->scheduleClockEvent(getEventTarget(), id, currentTime);

    // Parameter re-send, ordered by initialisation rank (bypass first, then SPHERE and CONTOUR).
    indexlist ranks{0, 3, 3};
    indexlist indices{bypassIndex, sphereIndex, contourIndex};
    // Sorted at every start although already in order: the sort settles the order of the equal
    // ranks of SPHERE and CONTOUR, and hosts see that re-send order.
    listquicksort(ranks, indices, 0, static_cast<std::int64_t>(ranks.length()) - 1);
    // A re-send delay of 0 ms for each parameter.
    for (Index k = 0; k < indices.length(); ++k)
        engine->scheduleParameterResend(indices[k], 0.0);
}


ConstCharPointer rnbomatic::getParameterName(ParameterIndex index) const
{
    return index < ownParameterCount ? parameterTraits[index].name : PatcherFrame::getParameterName(index);
}

ConstCharPointer rnbomatic::getParameterId(ParameterIndex index) const
{
    return index < ownParameterCount ? parameterTraits[index].name : PatcherFrame::getParameterId(index);
}

// Indices past the own parameters go to PatcherFrame with the index unchanged.
void rnbomatic::getParameterInfo(ParameterIndex index, ParameterInfo* info) const
{
    if (index >= ownParameterCount) {
        PatcherFrame::getParameterInfo(index, info);
        return;
    }
    const auto& traits = parameterTraits[index];
    info->type = ParameterTypeNumber;
    info->ioType = IOTypeUndefined;
    info->min = traits.minimum;
    info->max = traits.maximum;
    info->initialValue = traits.initialValue;
    info->exponent = 1.0;
    info->steps = traits.steps;
    info->debug = false;
    info->persistent = info->transmitted = info->settable = true;
    info->visible = true;
    // Without enum names, info->enumValues keeps whatever the caller put there.
    if (traits.enumValues != nullptr)
        info->enumValues = traits.enumValues;
    info->displayName = "";
    info->unit = "";
    info->signalIndex = -1;
}

ParameterValue rnbomatic::getParameterValue(ParameterIndex index)
{
    return index < ownParameterCount ? values[index].load(std::memory_order_relaxed) : PatcherFrame::getParameterValue(index);
}

void rnbomatic::setParameterValue(ParameterIndex index, ParameterValue value, MillisecondTime time)
{
    updateTime(time);
    if (index < ownParameterCount) {
        setOwnParameter(index, value);
        return;
    }
    // Child parameters are numbered after the own ones: index 5 becomes local index 2 for the
    // child that owns it.
    ParameterIndex local = index - ownParameterCount;
    if (auto* child = findParameterChild(local))
        child->setParameterValue(local, value, time);
}

// Only indices below ownParameterCount reach this switch, so the default branch is CONTOUR.
void rnbomatic::setOwnParameter(ParameterIndex index, number value)
{
    switch (index) {
    case bypassIndex:
        setBypass(value);
        break;
    case sphereIndex:
        setSphere(value);
        break;
    default:
        setContour(value);
        break;
    }
}

ParameterValue rnbomatic::convertToNormalizedParameterValue(ParameterIndex index, ParameterValue value) const
{
    if (index >= ownParameterCount)
        return PatcherFrame::convertToNormalizedParameterValue(index, value);
    const auto& traits = parameterTraits[index];
    const number v = clamp(value, traits.minimum, traits.maximum);
    // Example: SPHERE 1.4 gives 0.7, then the three-step grid gives round(1.4) × 0.5 = 0.5. Bypass
    // 0.3 stays 0.3 and the one-step rule turns it into 1.
    return quantise((v - traits.minimum) / (traits.maximum - traits.minimum), traits.steps);
}

ParameterValue rnbomatic::convertFromNormalizedParameterValue(ParameterIndex index, ParameterValue value) const
{
    // The clamp comes before the branch, so children also receive a value in [0, 1].
    const number q = clamp(value, 0.0, 1.0);
    if (index >= ownParameterCount)
        return PatcherFrame::convertFromNormalizedParameterValue(index, q);
    const auto& traits = parameterTraits[index];
    // Example: CONTOUR 0.8 snaps to 1.0, since round(1.6) × 0.5 = 1.0, and so gives 0 + 1 × 2 = 2.
    return traits.minimum + quantise(q, traits.steps) * (traits.maximum - traits.minimum);
}

ParameterValue rnbomatic::constrainParameterValue(ParameterIndex index, ParameterValue value) const
{
    if (index >= ownParameterCount)
        return PatcherFrame::constrainParameterValue(index, value);
    const auto& traits = parameterTraits[index];
    // The value is rounded to a whole number whatever the step count: 1.6 gives 2.
    return roundToNearest(clamp(value, traits.minimum, traits.maximum));
}

void rnbomatic::sendParameter(ParameterIndex index, bool ignoreValue)
{
    if (auto* engine = getEngine())
        engine->notifyParameterValueChanged(index, ignoreValue ? 0.0 : getParameterValue(index), ignoreValue);
}

// Stores the value every setter uses and reports it to the host every time; presetTouched fires
// only when the value differs from the one last recorded for that parameter.
number rnbomatic::storeParameter(ParameterIndex index, number value, number& touchedValue)
{
    // The lower bound here is 0, not the traits minimum. Example: SPHERE 2.6 is limited to 2, and
    // -1 becomes 0.
    const number v = roundToNearest(std::min(parameterTraits[index].maximum, std::max(0.0, value)));
    values[index].store(v, std::memory_order_relaxed);
    sendParameter(index, false);
    if (v != touchedValue) {
        if (auto* engine = getEngine())
            engine->presetTouched();
        touchedValue = v;
    }
    return v;
}

// A NaN leaves the parameter, the toggle and the ramp untouched.
void rnbomatic::setBypass(number value)
{
    if (!std::isnan(value))
        setBypassToggle(storeParameter(bypassIndex, value, bypassTouchedValue));
}

void rnbomatic::setSphere(number value) { setMode(sphere, value); }

void rnbomatic::setContour(number value) { setMode(contour, value); }

void rnbomatic::setMode(ModeControl& control, number value)
{
    if (std::isnan(value))
        return;
    // The stored value is already whole, so the truncation only turns it into the mode number.
    const std::int64_t mode = truncateToInt64(storeParameter(control.parameter, value, control.touchedValue));
    // A repeated mode is still stored and reported above, but it starts no fade and no clock.
    if (mode == control.lastMode)
        return;
    control.lastMode = mode;
    // The dip starts now; the mode itself is applied pipeDelay later (fade time plus silence share
    // once loadFadeTime has run, 3 ms before that), with the mode carried as the clock's value.
    sendFadeTrigger(1.0);
    if (auto* engine = getEngine())
        engine->scheduleValueClockEvent(getEventTarget(), control.firstClockId, currentTime + control.pipeDelay, static_cast<number>(mode));
}

void rnbomatic::processClockEvent(MillisecondTime time, ClockId id, bool, ParameterValue value)
{
    updateTime(time);
    // Sphere's clocks are checked before contour's, and the first match returns, so the four clock
    // ids must all differ.
    for (ModeControl* control : {&sphere, &contour}) {
        // The settle clock is scheduled before the mode is applied, so it counts from this event's
        // time.
        if (id == control->firstClockId) {
            if (auto* engine = getEngine())
                engine->scheduleClockEvent(getEventTarget(), control->secondClockId, currentTime + control->settleDelay);
            applyMode(*control, value);
            return;
        }
        // The second step: the button is banged and the fade ramps back to 0, which lifts the dip.
        if (id == control->secondClockId) {
            sendBang(control->buttonTag);
            sendFadeTrigger(0.0);
            return;
        }
    }
    switch (id) {
    case fadeTimeLoaderClockId:
        loadFadeTime();
        break;
    case sphereStartLoaderClockId:
        applyModeList(sphere, sphere.startList);
        break;
    case silenceTimeLoaderClockId:
        loadSilenceTime();
        break;
    case contourStartLoaderClockId:
        applyModeList(contour, contour.startList);
        break;
    default:
        break;
    }
}

// Start-up timing: 3 ms pipe and settle delays until the fade and silence loaders replace them.
void rnbomatic::ModeControl::reset()
{
    touchedValue = 0.0;
    lastMode = 0;
    pipeDelay = settleDelay = 3.0;
    silenceShare = 0.0;
    silenceDivisor = 2.0;
    startList = {1.0};
}

void rnbomatic::setBypassToggle(number value)
{
    // Any nonzero value, NaN included, turns bypass on.
    bypassToggle = value != 0.0 ? 1.0 : 0.0;
    if (auto* engine = getEngine())
        engine->sendNumMessage(valoutTag, bypassToggleTag, bypassToggle, currentTime);
    // The ramp time is read from the box at each toggle, so a box change applies from the next
    // toggle; a time of 0 makes the cross-fade jump.
    bypassRamp.rampTime = bypassRampTimeBox.length() > 0 ? bypassRampTimeBox[0] : 0.0;
    const number target = bypassToggle;
    rampListInput(bypassRamp, &target, 1);
}

void rnbomatic::sendFadeTrigger(number value)
{
    fadeTrigger = value;
    rampListInput(fadeRamp, &value, 1);
}

// The ramp keeps its path as triples (target, increment per sample, end position in samples), and
// renderRamp consumes them from the front.
void rnbomatic::rampListInput(Ramp& ramp, const number* items, Index count)
{
    // The box keeps at most boxCapacity items, but the ramp is built from all count items.
    ramp.lastInput.assign(items, std::min(count, boxCapacity));
    if (count == 0)
        return;
    list& segments = ramp.segments;
    // A lone target with no ramp time jumps at once and drops any running ramp.
    if (count == 1 && ramp.rampTime == 0.0) {
        segments.clear();
        ramp.currentValue = items[0];
        return;
    }

    // Cut the running ramp at now: the segment that runs past now ends there, at its value of
    // now, and what follows it is dropped.
    const number now = static_cast<number>(processedSampleCount) + static_cast<number>(sampleOffset);
    // v and end track the value and position where the kept part of the path stops.
    number v = ramp.currentValue;
    number end = static_cast<number>(processedSampleCount);
    // Segments that ended before now are passed over, and v takes their target.
    for (Index k = 0; k + 2 < segments.length(); k += 3) {
        const number segmentEnd = segments[k + 2];
        if (segmentEnd > now) {
            // The value at now on a running segment: with target 1, increment 0.01, end 200 and
            // now 150, v = 1 - 0.01 × 50 = 0.5.
            v = segments[k] - segments[k + 1] * (segmentEnd - now);
            segments[k] = v;
            segments[k + 2] = now;
            // The kept prefix goes through segmentScratch, so segments is never assigned from its
            // own storage.
            segmentScratch.assign(segments.data(), k + 3);
            segments.assign(segmentScratch);
            end = now;
            break;
        }
        v = segments[k];
        end = segmentEnd;
    }
    // When the path ended before now, or was empty, a hold segment (increment 0) at v up to now
    // makes the new ramp start at now.
    if (now > end) {
        segments.push(v);
        segments.push(0.0);
        segments.push(now);
    }

    end = now;
    // Items are (target, time) pairs; a lone final target uses the current ramp time.
    for (Index i = 0; i < count; i += 2) {
        const number target = items[i];
        number time = ramp.rampTime;
        if (i + 1 < count) {
            time = items[i + 1];
            if (ramp.keepRampTime != 0.0)
                ramp.rampTime = time;
        }
        // Milliseconds to samples: 100 ms at 48 kHz gives 4800 samples, so ramping from 0 to 1
        // adds 1/4800 per sample.
        number length = time * preparedSampleRate * 0.001;
        // Zero, negative or NaN lengths become one sample, so the increment stays finite.
        if (!(length > 0.0))
            length = 1.0;
        segments.push(target);
        segments.push((target - v) / length);
        segments.push(end + length);
        end += length;
        v = target;
    }
}

// Returns true only when there is nothing to render: the buffer is then left unwritten and
// processBlock fills it with currentValue. A block in which the last segment ends still returns
// false.
bool rnbomatic::renderRamp(Ramp& ramp, SampleValue* out, Index n)
{
    if (ramp.segments.length() == 0)
        return true;
    number v = ramp.currentValue;
    number t = ramp.rampTime;
    list& segments = ramp.segments;
    Index i = 0;
    while (segments.length() >= 3 && i < n) {
        const number target = segments[0];
        const number increment = segments[1];
        // Samples left in this segment, counted from block position i.
        number remaining = segments[2] - static_cast<number>(processedSampleCount) - static_cast<number>(i);
        while (remaining > 0.0 && i < n) {
            out[i] = v;
            v += increment;
            ++i;
            remaining -= 1.0;
        }
        // At the segment's end, v snaps to the exact target, so repeated increments leave no
        // drift.
        if (!(remaining > 0.0)) {
            v = target;
            segments.spliceFront(3);
            // The done clock fires one vector after currentTime.
            if (segments.length() == 0) {
                if (auto* engine = getEngine())
                    engine->scheduleValueClockEvent(getEventTarget(), ramp.doneClockId,
                                                    invSampleRate * 1000.0 * static_cast<number>(vectorSize) + currentTime, 0.0);
                // With keepRampTime at 0, a ramp time set by a list lasts only until the ramp
                // ends.
                if (ramp.keepRampTime == 0.0)
                    t = 0.0;
            }
        }
    }
    for (; i < n; ++i)
        out[i] = v;
    ramp.currentValue = v;
    ramp.rampTime = t;
    return false;
}

void rnbomatic::applyMode(ModeControl& control, number mode)
{
    // k runs up to listCount inclusive, so the renderer box can also be placed after the last
    // list.
    for (Index k = 0; k <= control.listCount; ++k) {
        // The renderer's box is set between two of the mode lists, on this pass only: its "valout"
        // keeps that place among their messages.
        if (k == control.rendererPosition) {
            renderer->updateTime(currentTime);
            (renderer->*control.setRendererBox)(mode);
        }
        if (k < control.listCount) {
            control.lists[k]->updateTime(currentTime);
            control.lists[k]->selectMode(mode);
        }
    }
}

void rnbomatic::applyModeList(ModeControl& control, const list& modes)
{
    // An empty start list gives mode 0.
    applyMode(control, modes.length() > 0 ? modes[0] : 0.0);
}

void rnbomatic::loadFadeTime()
{
    const number fadeTime = fadeTimeList.length() > 0 ? fadeTimeList[0] : 0.0;
    // Uses the silenceShare that loadSilenceTime last set (0 after reset). With a fade of 100 ms
    // and a share of 50, the pipe delay is 150 ms.
    contour.pipeDelay = fadeTime + contour.silenceShare;
    sphere.pipeDelay = fadeTime + sphere.silenceShare;
    fadeTimeDisplaySet(fadeTime);
    fadeRamp.rampTime = fadeTime;
}

void rnbomatic::loadSilenceTime()
{
    const list& silence = silenceTimeList;
    // With (100, 2), each share is 100 / 2 = 50 ms, which is also the settle delay. A second
    // element replaces the divisor, and a divisor of 0 gives a share of 0.
    const number silenceTime = silence.length() > 0 ? silence[0] : 0.0;
    for (ModeControl* control : {&contour, &sphere}) {
        if (silence.length() >= 2)
            control->silenceDivisor = silence[1];
        control->silenceShare = control->silenceDivisor == 0.0 ? 0.0 : silenceTime / control->silenceDivisor;
        // A negative silence time gives a negative share but a settle delay of 0.
        control->settleDelay = std::max(0.0, control->silenceShare);
    }
}

void rnbomatic::fadeTimeDisplaySet(number value)
{
    fadeTimeBox.setValue(value, *this);
}

void rnbomatic::bypassRampTimeBoxSet(const number* items, Index count)
{
    // The box keeps at most boxCapacity items and shows them through listout.
    bypassRampTimeBox.assign(items, std::min(count, boxCapacity));
    if (auto* engine = getEngine())
        engine->sendListMessage(listoutTag, rampTimeBoxTag, bypassRampTimeBox, currentTime);
}

void rnbomatic::sendBang(ObjectTag objectId)
{
    if (auto* engine = getEngine())
        engine->sendBangMessage(bangoutTag, objectId, currentTime);
}

void rnbomatic::deliverModeList(const ModeListPatcher& from, const list& items)
{
    PatcherFrame* receiver = nullptr;
    // When several routes start at the same list, the last one wins.
    for (const auto& route : routes)
        if (route.from == &from)
            receiver = route.receiver;

    const ModeListTarget target = from.getTarget();
    const bool toChild = target == ModeListTarget::limiter || target == ModeListTarget::midSideFilterStage
                         || target == ModeListTarget::reportingFilterStage || target == ModeListTarget::dualFilterStage
                         || target == ModeListTarget::feedbackDelay;
    // Lists for children that have no receiver are dropped. The other targets go to early, network
    // or the trim, which are members.
    if (toChild && receiver == nullptr)
        return;

    switch (target) {
    case ModeListTarget::limiter:
        receiver->updateTime(currentTime);
        static_cast<Limiter*>(receiver)->setLimiterSettings(items);
        break;
    case ModeListTarget::midSideFilterStage:
    case ModeListTarget::reportingFilterStage: {
        auto* stage = static_cast<MidSideFilterStage*>(receiver);
        stage->updateTime(currentTime);
        stage->setStageMode(items);
        // The time is set again before the second setter, as it is before the first.
        stage->updateTime(currentTime);
        stage->setStageFilters(items);
        break;
    }
    case ModeListTarget::dualFilterStage: {
        auto* stage = static_cast<DualFilterStage*>(receiver);
        stage->updateTime(currentTime);
        stage->setChannelMode(items);
        stage->updateTime(currentTime);
        stage->setBandSettings(items);
        break;
    }
    case ModeListTarget::earlyDelayRange:
        early->setRangeList(EarlyReflections::delayRange, items, currentTime);
        break;
    case ModeListTarget::earlyCutoffRange:
        early->setRangeList(EarlyReflections::cutoffRange, items, currentTime);
        break;
    case ModeListTarget::earlyGainRange:
        early->setRangeList(EarlyReflections::gainRange, items, currentTime);
        break;
    case ModeListTarget::delayNetworkBoxes:
        network->feedContourList(items, currentTime);
        break;
    case ModeListTarget::earlyMatrix:
        early->feedMatrixLevels(items, currentTime);
        break;
    case ModeListTarget::trim: {
        // A level that gives no finite factor (not a number, or far too loud) leaves the trim as it is.
        const number gain = std::pow(10.0, (items.length() > 0 ? items[0] : 0.0) * 0.05);
        // Example: -6 dB gives 10^(-0.3) ≈ 0.501 on both channels, and an empty list gives 0 dB,
        // so 1.
        if (std::isfinite(gain))
            trimGains = {gain, gain};
        break;
    }
    case ModeListTarget::feedbackDelay: {
        auto* stage = static_cast<FeedbackDelayStage*>(receiver);
        stage->updateTime(currentTime);
        stage->applyDelaySettings(items);
        break;
    }
    }
}

void rnbomatic::processMidiEvent(MillisecondTime time, int, ConstByteArray data, Index length)
{
    updateTime(time);
    // Only complete control changes: shorter messages carry no controller and value to read.
    if (data == nullptr || length < 3 || (data[0] & 0xF0) != 0xB0)
        return;
    // Channels are counted 1 to 16 to match the mappings' numbering.
    const number channel = (data[0] & 0x0F) + 1;
    const number controller = data[1];
    // Every parameter whose mapping matches the message is set. Example: controller 3 with value
    // 127 gives about 1.0, and so bypass 1.
    for (ParameterIndex i = 0; i < ownParameterCount; ++i) {
        const auto& mapping = controlChangeMappings[i];
        if (mapping.channel != -1.0 && mapping.channel != channel)
            continue;
        if (mapping.controller != -1.0 && mapping.controller != controller)
            continue;
        setOwnParameter(i, convertFromNormalizedParameterValue(i, data[2] * mapping.valueScale));
    }
}

void rnbomatic::getPreset(PatcherState& state)
{
    // One sub-state per own parameter, named after it and holding its stored value, then the
    // children's state.
    state.setString("__presetid", "rnbo");
    for (ParameterIndex i = 0; i < ownParameterCount; ++i)
        state.getSubState(parameterTraits[i].name).setDouble("value", values[i].load(std::memory_order_relaxed));
    PatcherFrame::getPreset(state);
}

void rnbomatic::setPreset(MillisecondTime time, PatcherState& state)
{
    updateTime(time);
    for (ParameterIndex i = 0; i < ownParameterCount; ++i) {
        const PatcherState* entry = state.findSubState(parameterTraits[i].name);
        number value = 0.0;
        if (entry == nullptr || entry->isEmpty() || !entry->getDouble("value", value))
            continue;
        // Goes through the same setters as a host change, so a restored mode still runs the fade
        // and the delayed apply; missing or unreadable entries leave the parameter as it is.
        setOwnParameter(i, value);
    }
}

ConstCharPointer rnbomatic::resolveTag(MessageTag tag) const
{
    // Unknown tags resolve to an empty string, never to null.
    ConstCharPointer name = PatcherFrame::resolveTag(tag);
    return name != nullptr ? name : "";
}

ConstCharPointer rnbomatic::resolveOwnTag(MessageTag tag) const
{
    return resolveNameAmong(tag, ownTagNames, static_cast<Index>(std::size(ownTagNames)));
}

void rnbomatic::receiveNumMessage(MessageTag tag, ObjectTag objectId, number payload)
{
    if (tag == valinTag && objectId == otherToggleTag) {
        // The second toggle only echoes its 0 or 1 value.
        otherToggle = payload != 0.0 ? 1.0 : 0.0;
        if (auto* engine = getEngine())
            engine->sendNumMessage(valoutTag, otherToggleTag, otherToggle, currentTime);
    } else if (tag == valinTag && objectId == bypassToggleTag) {
        setBypassToggle(payload);
    } else if (tag == valinTag && objectId == fadeTimeBoxTag) {
        fadeTimeDisplaySet(payload);
    } else if (tag == formatTag && objectId == fadeTimeBoxTag) {
        fadeTimeBox.setFormat(payload);
    } else if (tag == listinTag && objectId == rampTimeBoxTag) {
        // A number sent to the ramp time box becomes a one-item list.
        bypassRampTimeBoxSet(&payload, 1);
    }
}

void rnbomatic::receiveListMessage(MessageTag tag, ObjectTag objectId, const list& payload)
{
    if (tag == listinTag && objectId == rampTimeBoxTag)
        bypassRampTimeBoxSet(payload.data(), payload.length());
}

void rnbomatic::receiveBangMessage(MessageTag tag, ObjectTag objectId)
{
    if (tag == listinTag && objectId == rampTimeBoxTag) {
        // A bang on the ramp time box reloads the bypass ramp time from the box without sending
        // anything.
        bypassRamp.rampTime = bypassRampTimeBox.length() > 0 ? bypassRampTimeBox[0] : 0.0;
    } else if (tag == banginTag && (objectId == sphere.buttonTag || objectId == contour.buttonTag)) {
        // Button bangs are passed on as bangout from the same button.
        sendBang(objectId);
    } else if (tag == startupbangTag) {
        // The startupbang branch does the same work as the loader clocks in processClockEvent.
        if (objectId == fadeTimeLoaderTag)
            loadFadeTime();
        else if (objectId == sphereStartLoaderTag)
            applyModeList(sphere, sphere.startList);
        else if (objectId == silenceTimeLoaderTag)
            loadSilenceTime();
        else if (objectId == contourStartLoaderTag)
            applyModeList(contour, contour.startList);
    }
}

void rnbomatic::runChild(PatcherFrame* child, std::initializer_list<const SampleValue*> ins,
                         std::initializer_list<SampleValue*> outs, Index n)
{
    // An empty list passes a null pointer and a count of 0.
    child->process(ins.size() > 0 ? ins.begin() : nullptr, ins.size(), outs.size() > 0 ? outs.begin() : nullptr, outs.size(), n);
}

void rnbomatic::processBlock(ConstSampleArray inputs, SampleArray outputs, Index n)
{
    // The work buffers are reused across the block; each later pointer takes over a buffer whose
    // previous contents have already been read.
    std::array<SampleValue*, numWorkSignals> w{};
    for (Index k = 0; k < numWorkSignals; ++k)
        w[k] = workSignal(k);
    // zeroBuffer feeds the inputs that must stay silent, and every discarded output goes to the
    // one dummyBuffer.
    const SampleValue* z = zeroBuffer;
    SampleValue* d = dummyBuffer;
    const SampleValue* dryL = inputs[0];
    const SampleValue* dryR = inputs[1];

    // The input at the chain's level.
    SampleValue* inL = w[0];
    SampleValue* inR = w[1];
    lanes::forEachPair(n, [&](Index i, auto io) {
        io.store(inL + i, lanes::mul(io.load(dryL + i), lanes::both(inputGain)));
        io.store(inR + i, lanes::mul(io.load(dryR + i), lanes::both(inputGain)));
    });

    // The direct pair; the early reflections: a pair for the fill and eight feeds of the network.
    SampleValue* directL = w[2];
    SampleValue* directR = w[3];
    runChild(gates[0], {inL, inR}, {directL, directR}, n);
    SampleValue* earlyL = w[4];
    SampleValue* earlyR = w[5];
    SampleValue* const feeds[] = {w[6], w[7], w[8], w[9], w[10], w[11], w[12], w[13]};
    // The early stage reads the scaled input, so inL and inR are free once it has run and become
    // the fill pair.
    runChild(early, {inL, inR}, {earlyL, earlyR, feeds[0], feeds[1], feeds[2], feeds[3], feeds[4], feeds[5], feeds[6], feeds[7]}, n);
    SampleValue* fillL = w[1];
    SampleValue* fillR = w[0];
    runChild(gates[1], {earlyL, earlyR}, {fillL, fillR}, n);

    // The network: its first pair is gated as it is, its second pair gated and filtered.
    SampleValue* lateL = w[5];
    // The late pair takes over the early pair's buffers once gates[1] has read them.
    SampleValue* lateR = w[4];
    SampleValue* tailL = w[14];
    SampleValue* tailR = w[15];
    // The network takes sixteen inputs (the eight feeds, then silence) and gives twelve outputs,
    // of which only the first four are kept.
    runChild(network, {feeds[0], feeds[1], feeds[2], feeds[3], feeds[4], feeds[5], feeds[6], feeds[7], z, z, z, z, z, z, z, z},
             {lateL, lateR, tailL, tailR, d, d, d, d, d, d, d, d}, n);
    SampleValue* networkL = w[13];
    SampleValue* networkR = w[12];
    runChild(gates[2], {lateL, lateR}, {networkL, networkR}, n);
    SampleValue* gatedTailL = w[4];
    SampleValue* gatedTailR = w[5];
    // The gated tail reuses w[4] and w[5] once gates[2] has read the late pair.
    runChild(gates[3], {tailL, tailR}, {gatedTailL, gatedTailR}, n);
    SampleValue* filledL = w[15];
    SampleValue* filledR = w[14];
    // The filtered tail is written into the tail's buffers with the channels exchanged.
    runChild(networkFilter, {gatedTailL, gatedTailR}, {filledL, filledR}, n);

    // The fill paths: the gated early pair plus the trimmed, filtered network tail, in place of the
    // tail (+ 0.0 turns a sum of -0 into +0, as the sum's copy always did).
    lanes::forEachPair(n, [&](Index i, auto io) {
        // filled = fill + trim × filtered tail, written over the filtered tail at each index.
        io.store(filledL + i, lanes::add(lanes::add(io.load(fillL + i), lanes::mul(io.load(filledL + i), lanes::both(trimGains[0]))), lanes::both(0.0)));
        io.store(filledR + i, lanes::add(lanes::add(io.load(fillR + i), lanes::mul(io.load(filledR + i), lanes::both(trimGains[1]))), lanes::both(0.0)));
    });

    // The renderer: three pairs in (direct, filled early, gated network), three pairs out.
    SampleValue* frontL = w[0];
    // The renderer's outputs reuse buffers whose contents it no longer needs: the used feeds, the
    // gated tail and the fill.
    SampleValue* frontR = w[4];
    SampleValue* secondL = w[11];
    SampleValue* secondR = w[10];
    SampleValue* thirdL = w[9];
    SampleValue* thirdR = w[8];
    runChild(renderer, {directL, directR, filledL, filledR, networkL, networkR}, {frontL, frontR, secondL, secondR, thirdL, thirdR}, n);

    // Chain A on the second pair, chain B on the third (two filter stages, then a delay stage);
    // the filter stages of both chains run side by side.
    SampleValue* chainAL = w[13];
    SampleValue* chainAR = w[12];
    SampleValue* chainBL = w[10];
    SampleValue* chainBR = w[11];
    // Chain A takes stages 0 and 1 from the second pair, and chain B takes stages 2 and 3 from the
    // third; both write their pair's buffers with the channels exchanged.
    MidSideFilterStage::processSeries({&chainStages[0], 2, secondL, secondR, w[10], w[11]},
                                      {&chainStages[2], 2, thirdL, thirdR, w[8], w[9]}, n);
    // Chain A's delay must run first: it reads w[10] and w[11], which chain B's delay then
    // overwrites as its output.
    runChild(delayStages[0], {w[10], w[11]}, {chainAL, chainAR}, n);
    runChild(delayStages[1], {w[8], w[9]}, {chainBL, chainBR}, n);

    // The mix of the three pairs, then the master chain (eight mid/side stages in series in place,
    // two dual stages, the limiter, each from one pair of buffers into the other).
    SampleValue* pairA[] = {w[9], w[10]};
    // pairA[1] is chain B's left buffer: at each index both sums are loaded before either store,
    // so the in-place write reads nothing it has already changed.
    SampleValue* pairB[] = {w[11], w[12]};
    lanes::forEachPair(n, [&](Index i, auto io) {
        const auto left = lanes::add(lanes::add(io.load(chainAL + i), io.load(chainBL + i)), io.load(frontL + i));
        const auto right = lanes::add(lanes::add(io.load(chainAR + i), io.load(chainBR + i)), io.load(frontR + i));
        io.store(pairA[0] + i, lanes::add(left, lanes::both(0.0)));
        io.store(pairA[1] + i, lanes::add(right, lanes::both(0.0)));
    });
    // The eight master stages filter pairA in place; the dual stages and the limiter then pass the
    // signal between the two pairs.
    MidSideFilterStage::processSeries({masterStages.data(), masterStages.size(), pairA[0], pairA[1], pairA[0], pairA[1]}, n);
    runChild(dualStages[0], {pairA[0], pairA[1]}, {pairB[0], pairB[1]}, n);
    runChild(dualStages[1], {pairB[0], pairB[1]}, {pairA[0], pairA[1]}, n);
    const SampleValue* limitedL = pairB[0];
    const SampleValue* limitedR = pairB[1];
    // The limiter's second output pair is discarded.
    runChild(limiter, {pairA[0], pairA[1]}, {pairB[0], pairB[1], d, d}, n);

    // The mode lists carry no signal: their block is the time keeping alone.
    const MillisecondTime engineTime = runtimeEngine != nullptr ? runtimeEngine->getCurrentTime() : 0.0;
    // Order within the block: sphere's lists, all of contour's lists but the last, the fade ramp,
    // the last contour list, then the bypass ramp; the done clocks that the ramps schedule keep
    // that place.
    for (Index k = 0; k < sphere.listCount; ++k)
        sphere.lists[k]->advanceIdleBlock(n, engineTime);
    for (Index k = 0; k + 1 < contour.listCount; ++k)
        contour.lists[k]->advanceIdleBlock(n, engineTime);
    SampleValue* fadeLevel = w[13];
    const bool fadeSteady = renderRamp(fadeRamp, fadeLevel, n);
    contour.lists[contour.listCount - 1]->advanceIdleBlock(n, engineTime);
    // The ramp levels reuse buffers that the mix and the renderer have already read.
    SampleValue* bypassLevel = w[14];
    const bool bypassSteady = renderRamp(bypassRamp, bypassLevel, n);

    // The level dip of a mode change (from the limited signal towards 0.6 of it), then the bypass
    // cross-fade to the dry input. The dry input only reaches the output where it is finite or
    // where bypass is fully on: a NaN or infinity weighted by 0 would still come out as NaN.
    const SampleValue* limited[] = {limitedL, limitedR};
    const SampleValue* dry[] = {dryL, dryR};
    auto output = [&](Index i, auto io, CrossfadeWeights fade, CrossfadeWeights bypass) {
        for (Index c = 0; c < 2; ++c) {
            const auto level = io.load(limited[c] + i);
            // faded = a × level + b × dipGain × level. Example: fade weights (0.5, 0.5) give level
            // × (0.5 + 0.5 × dipGain).
            const auto faded = lanes::add(lanes::mul(lanes::both(fade.a), level), lanes::mul(lanes::both(fade.b), lanes::mul(level, lanes::both(dipGain))));
            auto input = io.load(dry[c] + i);
            if (bypass.a != 0.0)
                input = lanes::keepFinite(input);
            io.store(outputs[c] + i, lanes::add(lanes::mul(lanes::both(bypass.a), faded), lanes::mul(lanes::both(bypass.b), input)));
        }
    };
    // With both ramps steady, the weights are constant, so they are computed once and the block
    // runs two samples at a time.
    if (fadeSteady && bypassSteady) {
        const CrossfadeWeights fade = crossfadeWeights(fadeRamp.currentValue);
        const CrossfadeWeights bypass = crossfadeWeights(bypassRamp.currentValue);
        lanes::forEachPair(n, [&](Index i, auto io) { output(i, io, fade, bypass); });
    } else {
        // A steady ramp wrote nothing in renderRamp, so its buffer is filled with the held value
        // before the per-sample path reads it.
        if (fadeSteady)
            lanes::fill(fadeLevel, n, fadeRamp.currentValue);
        if (bypassSteady)
            lanes::fill(bypassLevel, n, bypassRamp.currentValue);
        // Otherwise each sample takes its own weights from the two level buffers.
        for (Index i = 0; i < n; ++i)
            output(i, lanes::Last{}, crossfadeWeights(fadeLevel[i]), crossfadeWeights(bypassLevel[i]));
    }
}

}  // namespace RNBO
