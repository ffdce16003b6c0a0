/*
 * Implements the runtime's engine side for tests. getCurrentTime returns the public now, and clock
 * requests, with or without a value, are appended to clocks. List sends go to lists and data
 * reference updates to dataRefUpdates, while every other call is ignored. Tests read these vectors
 * after driving a child and clear them themselves. The 64 entries reserved per vector keep
 * push_back from allocating only while each vector holds at most 64 records.
 */
#pragma once

// An engine for unit tests of single children: a settable time, and a record of what the
// children send to it. Its records have a fixed capacity, so sending allocates nothing.

#include "platform/rnbo/PatcherInterface.h"

#include <algorithm>
#include <array>
#include <vector>

namespace stereo_test {

using namespace RNBO;

// One recorded list send; items stays empty when the engine's recordItems is off.
struct SentList {
    MessageTag tag = 0;
    ObjectTag objectId = 0;
    MillisecondTime time = 0.0;
    std::vector<double> items;
};

class RecordingEngine : public EngineInterface {
public:
    RecordingEngine()
    {
        lists.reserve(64);
        dataRefUpdates.reserve(64);
        clocks.reserve(64);
    }

    MillisecondTime getCurrentTime() override { return now; }
    void scheduleClockEvent(PatcherEventTarget* target, ClockId id, MillisecondTime time) override
    {
        clocks.push_back({target, id, time});
    }
    void scheduleValueClockEvent(PatcherEventTarget* target, ClockId id, MillisecondTime time, ParameterValue) override
    {
        // The value is dropped, so a value clock is recorded exactly like a plain one.
        clocks.push_back({target, id, time});
    }
    void flushClockEvents(PatcherEventTarget*, ClockId, bool) override {}
    void scheduleParameterResend(ParameterIndex, MillisecondTime) override {}
    void sendNumMessage(MessageTag, ObjectTag, number, MillisecondTime) override {}
    void sendListMessage(MessageTag tag, ObjectTag objectId, const list& payload, MillisecondTime time) override
    {
        // items starts empty and is filled only on request, so with recording off the push copies
        // no payload and only moves into already reserved space.
        SentList sent{tag, objectId, time, {}};
        if (recordItems)
            sent.items.assign(payload.begin(), payload.end());
        lists.push_back(std::move(sent));
    }
    void sendBangMessage(MessageTag, ObjectTag, MillisecondTime) override {}
    void sendDataRefUpdated(DataRefIndex index) override { dataRefUpdates.push_back(index); }
    void notifyParameterValueChanged(ParameterIndex, ParameterValue, bool) override {}
    void presetTouched() override {}

    struct Clock {
        PatcherEventTarget* target;
        ClockId id;
        MillisecondTime time;
    };

    MillisecondTime now = 0.0;
    bool recordItems = true;  // off where sending must not allocate
    std::vector<SentList> lists;
    std::vector<DataRefIndex> dataRefUpdates;
    std::vector<Clock> clocks;
};

}  // namespace stereo_test
