#include "patch/room/FeedbackDelayNetwork.h"

#include "patch/frame/Routines.h"
#include "patch/frame/WideLanes.h"
#include "patch/room/RoomRoutines.h"
#include "patch/stereo/StereoSignals.h"

#include <memory>

// The AVX2 lanes' helpers give Quads by value, and GCC warns for them and their calls in the lane
// bodies below that the AVX ABI differs; no such call is left once wide::run has inlined them (see
// patch/frame/WideLanes.h). The helpers' warnings come where GCC compiles them, at the end of this
// file, so the warning stays off to the end (a source file has no includers to pass it on to).
#pragma GCC diagnostic ignored "-Wpsabi"

namespace RNBO {

namespace {
// Work signal groups of eight; the loop signal (`feedbackBuffers`) follows the forty work signals.
constexpr Index groupA = 0;
constexpr Index groupB = 8;
constexpr Index groupD = 16;
constexpr Index groupE = 24;
constexpr Index groupR = 32;
constexpr Index feedbackBuffers = FeedbackDelayNetwork::numWorkSignals;
constexpr Index numSignals = feedbackBuffers + FeedbackDelayNetwork::numLines;
constexpr Index extraInputs = FeedbackDelayNetwork::numLines;
constexpr Index extraOutputs = FeedbackDelayNetwork::numAudioOutputs;
}  // namespace

FeedbackDelayNetwork::FeedbackDelayNetwork() : PatcherFrame(numSignals) {}

void FeedbackDelayNetwork::createChildPatchers()
{
    inputFilters = addChild("p_obj-37", std::make_unique<BiquadBank8>());
    downmix = addChild("p_obj-29", std::make_unique<OutputDownmix8to4>());
    outputFilters = addChild("p_obj-31", std::make_unique<BiquadBank8>());
    firstDelays = addChild("p_obj-59", std::make_unique<DelayBank8>(firstNetworkBankSettings));
    firstMixer = addChild("p_obj-60", std::make_unique<HadamardMixer8>(firstMixerLoadmessName));
    inputControl = addChild("p_obj-43", std::make_unique<InputBankControl>(*this));
    gainStage = addChild("p_obj-30", std::make_unique<ChannelGain8>());
    feedbackReceive = addChild("p_obj-39", std::make_unique<FeedbackReceive8>());
    loopFilters = addChild("p_obj-33", std::make_unique<BiquadBank8>());
    loopDelays = addChild("p_obj-32", std::make_unique<DelayBank8>(loopBankSettings));
    loopMixer = addChild("p_obj-53", std::make_unique<HadamardMixer8>(loopMixerLoadmessName));
    feedbackSend = addChild("p_obj-62", std::make_unique<FeedbackSend8>());
    delayControl = addChild("p_obj-95", std::make_unique<DelayNetworkControl>(*this));
}

void FeedbackDelayNetwork::setupObjects()
{
    for (Index k = 0; k < numLines; ++k)
        if (SampleValue* buffer = workSignal(feedbackBuffers + k))
            zeroSignal(buffer, preparedBlockSize);
}

void FeedbackDelayNetwork::initChildMessages()
{
    inputControl->initNumberBoxes();
    delayControl->getMapper().initChildMessages();
}

void FeedbackDelayNetwork::scheduleStartupBangs()
{
    EngineInterface* engine = getEngine();
    if (engine == nullptr)
        return;
    const auto schedule = [engine](PatcherFrame& child, ClockId id) {
        child.updateTime(engine->getCurrentTime());
        engine->scheduleClockEvent(child.getEventTarget(), id, child.getCurrentTimeOfPatcher() + 0.0);
    };
    updateTime(engine->getCurrentTime());
    schedule(*firstDelays, startupClockId);
    schedule(*firstMixer, loadMessageClockId);
    inputControl->updateTime(engine->getCurrentTime());
    schedule(inputControl->getDesigner(), startupClockId);
    schedule(*gainStage, loadMessageClockId);
    schedule(*loopMixer, loadMessageClockId);
    delayControl->scheduleStartupBangs();
}

void FeedbackDelayNetwork::feedContourList(const list& values, MillisecondTime parentTime)
{
    const Index n = values.length();
    SettingsMapper& mapper = delayControl->getMapper();
    const auto toMapper = [&](SettingsMapper::Box box, number value) {
        updateTime(parentTime);
        delayControl->updateTime(getCurrentTimeOfPatcher());
        mapper.updateTime(delayControl->getCurrentTimeOfPatcher());
        mapper.numberBoxSetValue(box, value);
    };
    const auto toInputBank = [&](InputBankControl::Box box, number value) {
        updateTime(parentTime);
        inputControl->updateTime(getCurrentTimeOfPatcher());
        inputControl->numberBoxSetValue(box, value);
    };
    if (n >= 4)
        toMapper(SettingsMapper::number_obj_31, values[3]);
    if (n >= 3)
        toMapper(SettingsMapper::number_obj_29, values[2]);
    if (n >= 2)
        toInputBank(InputBankControl::number_obj_10, values[1]);
    if (n >= 1)
        toInputBank(InputBankControl::number_obj_8, values[0]);
}

void FeedbackDelayNetwork::receiveBankSettings(PatcherFrame& sender, NetworkBank bank, const list& items)
{
    updateTime(sender.getCurrentTimeOfPatcher());
    // The input bank control's outlet also reaches the top patcher (which does nothing with it).
    if (bank == NetworkBank::inputFilters)
        passListUpward(*this);

    switch (bank) {
    case NetworkBank::inputFilters:
    case NetworkBank::outputFilters: {
        BiquadBank8& filters = bank == NetworkBank::inputFilters ? *inputFilters : *outputFilters;
        filters.updateTime(getCurrentTimeOfPatcher());
        filters.setAllBandCoefficients(items);
        break;
    }
    case NetworkBank::loopFilters:
        loopFilters->updateTime(getCurrentTimeOfPatcher());
        loopFilters->routeBandCoefficients(items);
        break;
    case NetworkBank::firstDelays:
    case NetworkBank::loopDelays: {
        DelayBank8& delays = bank == NetworkBank::firstDelays ? *firstDelays : *loopDelays;
        delays.updateTime(getCurrentTimeOfPatcher());
        delays.setDelayTimes8(items);
        break;
    }
    }
}

FeedbackDelayNetwork::Group FeedbackDelayNetwork::group(Index first) const noexcept
{
    Group g{};
    for (Index k = 0; k < numLines; ++k)
        g[k] = workSignal(first + k);
    return g;
}

void FeedbackDelayNetwork::processBlock(ConstSampleArray ins, SampleArray outs, Index n)
{
    const Group a = group(groupA), b = group(groupB), d = group(groupD), e = group(groupE), r = group(groupR);
    const Group loop = group(feedbackBuffers);

    inputControl->process(nullptr, 0, nullptr, 0, n);
    inputFilters->process(ins, numLines, a.data(), numLines, n);
    firstMixer->process(a.data(), numLines, b.data(), numLines, n);
    firstDelays->process(b.data(), numLines, d.data(), numLines, n);
    outputFilters->process(d.data(), numLines, e.data(), numLines, n);
    delayControl->process(nullptr, 0, nullptr, 0, n);

    // The loop signal of the previous block goes out on the extra outputs and, with the extra
    // inputs added, back into the loop: h = d + s goes straight to the loop mixer's input. The
    // copy stages run in place (nothing to copy).
    feedbackSend->process(loop.data(), numLines, loop.data(), numLines, n);
    feedbackReceive->process(b.data(), numLines, b.data(), numLines, n);
    wide::run([&](auto lanes) {
        using Quad = typename decltype(lanes)::Quad;
        for (Index k = 0; k < numLines; ++k) {
            const SampleValue* extra = ins[extraInputs + k];
            const SampleValue* sent = loop[k];
            const SampleValue* x = d[k];
            SampleValue* extraOut = outs[extraOutputs + k];
            SampleValue* h = a[k];
            lanes.forEachQuad(n, [&](Index i, auto io) {
                const Quad v = io.load(sent + i);
                io.store(extraOut + i, v);
                io.store(h + i, io.load(x + i) + lanes.clean(io.load(extra + i) + v));
            });
        }
    });
    loopMixer->process(a.data(), numLines, b.data(), numLines, n);
    loopDelays->process(b.data(), numLines, a.data(), numLines, n);
    // The loop filters' output is the next block's loop signal.
    loopFilters->process(a.data(), numLines, loop.data(), numLines, n);
    gainStage->process(loop.data(), numLines, r.data(), numLines, n);

    wide::run([&](auto lanes) {
        for (Index k = 0; k < numLines; ++k) {
            const SampleValue* y = r[k];
            SampleValue* out = e[k];
            lanes.forEachQuad(n, [&](Index i, auto io) { io.store(out + i, io.load(out + i) + io.load(y + i)); });
        }
    });
    downmix->process(e.data(), numLines, outs, numAudioOutputs, n);
}

}  // namespace RNBO
