/*
 * Test patchers built on PatcherFrame. TestTopPatcher has two parameters, a leaf child "alpha",
 * and a group child that holds a nested leaf "inner". It records each parameter, MIDI, clock,
 * message, data view, preset and process call into a fixed-size SeenLog. Each record carries the
 * event time and the sample offset inside the block, so tests can check ordering and timing.
 * Parameter values live in atomics, so a test thread can read them while processing writes them.
 * RecordingHandler keeps what the engine reports to a listener.
 */
#pragma once

// Small patchers built on the frame, for testing the runtime and the frame without the real patch.
// They record what reaches them into fixed arrays, so they allocate nothing while processing.

#include "patch/frame/PatcherFrame.h"
#include "patch/frame/Routines.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <functional>
#include <vector>

namespace testing_patch {

using namespace RNBO;

// The meaning of id and value depends on kind. For parameters they are the index and value; for
// MIDI, the second and third data bytes; for clocks, the clock id and value; for messages, the tag
// and payload.
struct Seen {
    enum Kind { Clock, Parameter, Midi, NumMessage, ListMessage, BangMessage, DataView, Process, PresetApplied } kind;
    MillisecondTime time = 0.0;
    std::int64_t offset = 0;
    std::int64_t id = 0;
    double value = 0.0;
    Index frames = 0;
};

// A recording log with a fixed capacity.
struct SeenLog {
    // Entries past the 512th are dropped silently, so count stops at 512 and countOf only looks at
    // what was kept.
    std::array<Seen, 512> items{};
    std::size_t count = 0;
    void add(const Seen& s)
    {
        if (count < items.size())
            items[count++] = s;
    }
    std::size_t countOf(Seen::Kind kind) const
    {
        return static_cast<std::size_t>(std::count_if(items.begin(), items.begin() + static_cast<long>(count), [kind](const Seen& s) { return s.kind == kind; }));
    }
};

class LeafPatcher : public PatcherFrame {
public:
    LeafPatcher() : PatcherFrame(1) {}
    Index getNumInputChannels() const override { return 2; }
    Index getNumOutputChannels() const override { return 2; }
    // Stays 999 unless assignDefaults runs, which copies the child's parameterOffset here.
    ParameterIndex offsetSeenDuringInitialize = 999;
    // Lets a test check how many times setupObjects was called.
    int setupCount = 0;

protected:
    void assignDefaults() override { offsetSeenDuringInitialize = parameterOffset; }
    void setupObjects() override { ++setupCount; }
    void processBlock(ConstSampleArray ins, SampleArray outs, Index frames) override
    {
        for (Index k = 0; k < frames; ++k) {
            outs[0][k] = ins[0][k];
            outs[1][k] = ins[1][k];
        }
    }
    // Only its own tag resolves; any other tag gives nullptr.
    ConstCharPointer resolveOwnTag(MessageTag tag) const override { return tag == tagHash("leaf/obj") ? "leaf/obj" : nullptr; }
};

class GroupPatcher : public PatcherFrame {
protected:
    // Gives the tree a second level below the top: top, then group, then inner.
    void createChildPatchers() override { inner = addChild("inner", std::make_unique<LeafPatcher>()); }
    LeafPatcher* inner = nullptr;
};

// A top patcher with two parameters: 0 "gain" in [0, 1] (continuous) and 1 "mode" in [0, 2]
// with three steps. Output = input x gain.
class TestTopPatcher : public PatcherFrame {
public:
    // Its handler schedules chainedClock at the same time, to test delivery of an event scheduled
    // for the current time from inside event handling.
    static constexpr ClockId chainClock = 7;   // schedules chainedClock at its own time
    static constexpr ClockId chainedClock = 8;
    static constexpr ClockId processClock = 9;  // scheduled from process, at the block end

    TestTopPatcher() : PatcherFrame(1) {}

    Index getNumInputChannels() const override { return 2; }
    Index getNumOutputChannels() const override { return 2; }
    Index getNumMidiInputPorts() const override { return 1; }

    ParameterIndex getNumOwnParameters() const override { return 2; }

    ConstCharPointer getParameterName(ParameterIndex index) const override
    {
        // Indices from 2 up are passed to the frame.
        return index == 0 ? "gain" : index == 1 ? "mode" : PatcherFrame::getParameterName(index);
    }
    ConstCharPointer getParameterId(ParameterIndex index) const override { return getParameterName(index); }

    void getParameterInfo(ParameterIndex index, ParameterInfo* info) const override
    {
        if (index == 0) {
            info->initialValue = 1.0;
        } else if (index == 1) {
            // Three steps over 0 to 2, so mode takes the values 0, 1 and 2.
            static const char* modes[] = {"0", "1", "2"};
            info->max = 2.0;
            info->steps = 3;
            info->enumValues = modes;
            info->initialValue = 1.0;
        } else {
            PatcherFrame::getParameterInfo(index, info);
        }
    }

    ParameterValue getParameterValue(ParameterIndex index) override
    {
        return index < 2 ? values[index].load(std::memory_order_relaxed) : PatcherFrame::getParameterValue(index);
    }

    void setParameterValue(ParameterIndex index, ParameterValue value, MillisecondTime time) override
    {
        // Time is updated before the checks, so even an ignored call moves sampleOffset.
        updateTime(time);
        if (index >= 2 || std::isnan(value))
            return;
        // Out-of-range values are clamped before storing, e.g. gain 1.7 becomes 1.0.
        value = constrainParameterValue(index, value);
        values[index].store(value, std::memory_order_relaxed);
        log.add({Seen::Parameter, time, sampleOffset, static_cast<std::int64_t>(index), value, 0});
        // The engine is notified after the value is stored and logged.
        sendParameter(index, false);
    }

    ParameterValue convertToNormalizedParameterValue(ParameterIndex index, ParameterValue value) const override
    {
        if (index == 0)
            return std::clamp(value, 0.0, 1.0);
        if (index == 1)
            return roundToNearest(std::clamp(value, 0.0, 2.0)) / 2.0;
        return value;
    }

    ParameterValue convertFromNormalizedParameterValue(ParameterIndex index, ParameterValue value) const override
    {
        value = std::clamp(value, 0.0, 1.0);
        return index == 1 ? roundToNearest(value * 2.0) : value;
    }

    ParameterValue constrainParameterValue(ParameterIndex index, ParameterValue value) const override
    {
        if (index == 0)
            return std::clamp(value, 0.0, 1.0);
        if (index == 1)
            return roundToNearest(std::clamp(value, 0.0, 2.0));
        return value;
    }

    void sendParameter(ParameterIndex index, bool ignoreValue) override
    {
        // With ignoreValue set, 0.0 is sent instead of the stored value.
        getEngine()->notifyParameterValueChanged(index, ignoreValue ? 0.0 : getParameterValue(index), ignoreValue);
    }

    void processMidiEvent(MillisecondTime time, int, ConstByteArray data, Index length) override
    {
        updateTime(time);
        // Missing bytes become 0, so a one-byte message logs id 0 and value 0.
        log.add({Seen::Midi, time, sampleOffset, length > 1 ? data[1] : 0, length > 2 ? data[2] : 0.0, 0});
    }

    void processClockEvent(MillisecondTime time, ClockId id, bool hasValue, ParameterValue value) override
    {
        updateTime(time);
        // -1 marks a clock event that carried no value.
        log.add({Seen::Clock, time, sampleOffset, id, hasValue ? value : -1.0, 0});
        if (id == chainClock)
            getEngine()->scheduleClockEvent(this, chainedClock, time);
    }

    void processDataViewUpdate(DataRefIndex index, MillisecondTime time) override
    {
        // Logged with offset 0 and without updating the time, then handed to the frame.
        log.add({Seen::DataView, time, 0, index, 0.0, 0});
        PatcherFrame::processDataViewUpdate(index, time);
    }

    void getPreset(PatcherState& state) override
    {
        // Writes the same sub-states that setPreset reads, so a preset taken here can be applied
        // back.
        state.setString("__presetid", "rnbo");
        state.getSubState("gain").setDouble("value", values[0].load(std::memory_order_relaxed));
        state.getSubState("mode").setDouble("value", values[1].load(std::memory_order_relaxed));
        PatcherFrame::getPreset(state);
    }

    void setPreset(MillisecondTime time, PatcherState& state) override
    {
        updateTime(time);
        log.add({Seen::PresetApplied, time, sampleOffset, 0, 0.0, 0});
        const char* names[] = {"gain", "mode"};
        for (ParameterIndex i = 0; i < 2; ++i) {
            double v = 0.0;
            // Only sub-states with a "value" are applied, through setParameterValue, so clamping,
            // logging and notification happen. A missing entry leaves that parameter as it was.
            if (const auto* sub = state.findSubState(names[i]); sub != nullptr && sub->getDouble("value", v))
                setParameterValue(i, v, time);
        }
        getEngine()->presetTouched();
    }

    ConstCharPointer resolveTag(MessageTag tag) const override
    {
        auto* name = PatcherFrame::resolveTag(tag);
        // Unknown tags give an empty string rather than nullptr.
        return name != nullptr ? name : "";
    }

    bool scheduleFromProcess = false;
    // Runs inside the block, after its events (what another thread may do while a block runs).
    std::function<void()> duringProcess;
    SeenLog log;
    // Accessed with relaxed order; each value stands alone, so no ordering between the two is
    // kept.
    std::array<std::atomic<double>, 2> values{};

protected:
    void assignDefaults() override
    {
        // Matches the initialValue given in getParameterInfo for both parameters.
        values[0].store(1.0);
        values[1].store(1.0);
    }

    void createChildPatchers() override
    {
        alpha = addChild("alpha", std::make_unique<LeafPatcher>());
        group = addChild("group", std::make_unique<GroupPatcher>());
    }

    void startup() override
    {
        // Sends a number and a three-element list at time 0, so tests can see messages sent during
        // startup.
        list announcement{1.0, 2.0, 3.0};
        getEngine()->sendNumMessage(tagHash("setup"), tagHash("top/number"), 1.0, 0.0);
        getEngine()->sendListMessage(tagHash("listout"), tagHash("top/message"), announcement, 0.0);
    }

    void processBlock(ConstSampleArray ins, SampleArray outs, Index frames) override
    {
        // Logged before the samples are written, with the block's start time and frame count.
        log.add({Seen::Process, currentTime, sampleOffset, 0, 0.0, frames});
        const double gain = values[0].load(std::memory_order_relaxed);
        for (Index k = 0; k < frames; ++k) {
            outs[0][k] = ins[0][k] * gain;
            outs[1][k] = ins[1][k] * gain;
        }
        // The time of the block's end. For example, 64 frames at 48000 Hz from time 0 gives 64 ×
        // 1000 / 48000 ≈ 1.333 ms.
        if (scheduleFromProcess)
            getEngine()->scheduleClockEvent(this, processClock, currentTime + static_cast<double>(frames) * 1000.0 / preparedSampleRate);
        if (duringProcess)
            duringProcess();
    }

    void receiveNumMessage(MessageTag tag, ObjectTag, number payload) override
    {
        log.add({Seen::NumMessage, currentTime, sampleOffset, tag, payload, 0});
    }
    void receiveListMessage(MessageTag tag, ObjectTag, const list& payload) override
    {
        // Only the list's length is recorded.
        log.add({Seen::ListMessage, currentTime, sampleOffset, tag, static_cast<double>(payload.length()), 0});
    }
    void receiveBangMessage(MessageTag tag, ObjectTag) override
    {
        log.add({Seen::BangMessage, currentTime, sampleOffset, tag, 0.0, 0});
    }

public:
    LeafPatcher* alpha = nullptr;
    GroupPatcher* group = nullptr;
};

// Records everything the engine reports to a listener.
class RecordingHandler : public EventHandler {
public:
    // Only raises the flag. Events are kept in the order the engine hands them over.
    void eventsAvailable() override { available.store(true); }
    void handleParameterEvent(const ParameterEvent& e) override { parameters.push_back(e); }
    void handleMessageEvent(const MessageEvent& e) override { messages.push_back(e); }
    std::atomic<bool> available{false};
    std::vector<ParameterEvent> parameters;
    std::vector<MessageEvent> messages;
};

}  // namespace testing_patch
