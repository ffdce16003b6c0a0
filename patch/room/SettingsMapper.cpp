/*
 * Turns the two box values into the network's level list, range list and decay value, and decides
 * when that happens. A box value computes at once through numberBoxSetValue. Start-up, a new
 * sample rate and the button go through trigger, which announces a bang and sets a 100 ms clock
 * whose event computes. message_obj-146 holds the list whose first value is the range addend below
 * the level threshold; list or number messages replace it, and each change is reported with
 * listout.
 */
#include "patch/room/SettingsMapper.h"

#include "patch/room/RoomRoutines.h"
#include "platform/rnbo/Events.h"

#include <algorithm>

namespace RNBO {

namespace {
constexpr const char* buttonName = "FDN/p_obj-95/p_obj-27/button_obj-17";
constexpr const char* loadbangName = "FDN/p_obj-95/p_obj-27/loadbang_obj-14";
constexpr const char* messageName = "FDN/p_obj-95/p_obj-27/message_obj-146";
// resolveOwnTag looks tags up among these names: the patcher's own objects first, then the message
// tags it answers to.
constexpr const char* mapperNames[] = {
    loadbangName, buttonName, messageName, "FDN/p_obj-95/p_obj-27/number_obj-29", "FDN/p_obj-95/p_obj-27/number_obj-31",
    "setup", "valin", "valout", "format", "listin", "listout", "bangin", "bangout", "startupbang",
};

constexpr ObjectTag buttonTag = tagHash(buttonName);
constexpr ObjectTag loadbangTag = tagHash(loadbangName);
constexpr ObjectTag messageTag = tagHash(messageName);
constexpr MessageTag listinTag = tagHash("listin");
constexpr MessageTag listoutTag = tagHash("listout");
constexpr MessageTag banginTag = tagHash("bangin");
constexpr MessageTag bangoutTag = tagHash("bangout");

// Above this level value, the level list is sent and the addend comes from the mapping instead of
// the message.
constexpr number levelListThreshold = 2.5;
// The clamp bounds of the level value; the range list's mappings run over this same span.
constexpr number minimumLevelValue = 0.0625;
constexpr number maximumLevelValue = 5.5;
}  // namespace

SettingsMapper::SettingsMapper(DelayNetworkRoutes& networkRoutes)
    : routes(networkRoutes),
      boxes{NumberBox("FDN/p_obj-95/p_obj-27/number_obj-29"), NumberBox("FDN/p_obj-95/p_obj-27/number_obj-31")}
{
    // The capacities match the most each list holds: the message content is capped at
    // maxListLength, the level list has four values and the range list six.
    messageContent.reserve(MessageEvent::maxListLength);
    levelList.reserve(4);
    rangeList.reserve(6);
}

void SettingsMapper::assignDefaults()
{
    for (NumberBox& box : boxes)
        box.reset();
    // a and b return to 50, the values that give a level value of 2 (see outputInputPair).
    a = 50.0;
    b = 50.0;
    levelValue = 0.0;
    rangeAddend = 0.0;
    // Zeroing the watch makes the next setupObjects treat any nonzero prepared rate as new and
    // trigger.
    sampleRateWatch = 0.0;
    messageContent.clear();
}

void SettingsMapper::setupObjects()
{
    // Example: a watch of 0 after assignDefaults and a prepared rate of 48000 trigger once;
    // preparing at 48000 again does not.
    if (!(preparedSampleRate == sampleRateWatch)) {
        sampleRateWatch = preparedSampleRate;
        trigger();
    }
}

void SettingsMapper::initChildMessages()
{
    for (NumberBox& box : boxes)
        box.setup(*this);
    const number zero = 0.0;
    // The content starts as [0], so the addend is 0 until a message changes it.
    setMessageContent(&zero, 1);
}

void SettingsMapper::numberBoxSetValue(Box box, number value)
{
    // When the box does not take the value, a, b and the outputs stay as they were; otherwise the
    // box's stored value, not the raw argument, becomes a or b.
    if (!boxes[box].setValue(value, *this))
        return;
    (box == number_obj_29 ? a : b) = boxes[box].getValue();
    outputInputPair();
}

void SettingsMapper::trigger()
{
    // Without an engine nothing is announced or scheduled, so this trigger computes nothing.
    if (EngineInterface* engine = getEngine()) {
        engine->sendBangMessage(bangoutTag, buttonTag, getCurrentTimeOfPatcher());
        // Each trigger schedules its own event; an earlier pending one still fires.
        engine->scheduleClockEvent(getEventTarget(), delayClockId, getCurrentTimeOfPatcher() + delayTimeMs);
    }
}

void SettingsMapper::setMessageContent(const number* items, Index count)
{
    // Longer input is cut to its first maxListLength items; one non-finite item among them rejects
    // the whole list and keeps the old content.
    count = std::min<Index>(count, MessageEvent::maxListLength);
    if (!allFinite(items, count))
        return;
    messageContent.assign(items, count);
    if (EngineInterface* engine = getEngine())
        engine->sendListMessage(listoutTag, messageTag, messageContent, getCurrentTimeOfPatcher());
}

void SettingsMapper::outputInputPair()
{
    // Worked with a = b = 50: B = 1.0 and A = 2.0, so x = 2.0. That is at most 2.5, so no level
    // list is sent, and the addend is the message's first value, 0 after start-up.
    const number sizeFactor = mapRange(b, 0.0, 100.0, 0.5, 2.0, 1.584961);
    const number decay = mapRange(a, 0.0, 100.0, 0.125, 5.0, 1.378512);
    number x = decay * sizeFactor;
    // Values above 5.5 become 5.5; values below 0.0625, and NaN, which fails both comparisons,
    // become 0.0625.
    x = x > maximumLevelValue ? maximumLevelValue : (x >= minimumLevelValue ? x : minimumLevelValue);
    levelValue = x;

    const bool levelRange = x < 0.0 || x > levelListThreshold;
    if (levelRange) {
        // Example: x = 4 gives overall -3, mid -4.5, high -7.5 and an addend of 15.
        const number high = mapRange(x, levelListThreshold, maximumLevelValue, -6.0, -9.0, 1.0);
        const number mid = mapRange(x, levelListThreshold, maximumLevelValue, -3.0, -6.0, 1.0);
        const number overall = mapRange(x, levelListThreshold, maximumLevelValue, 0.0, -6.0, 1.0);
        levelList.clear();
        for (number level : {overall, 0.0, mid, high})
            levelList.push(level);
        routes.sendLevelList(*this, levelList);
    }

    rangeAddend = levelRange ? mapRange(x, levelListThreshold, maximumLevelValue, 0.0, 30.0, 1.0)
                             : (messageContent.empty() ? 0.0 : messageContent[0]);

    // Example with x = 2 and addend 0: loop high 200.8, loop low 53.0, first high 65.6, first low
    // 20.6 ms.
    const number loopHigh = mapRange(x, minimumLevelValue, maximumLevelValue, 50.0, 300.0, 0.49) + rangeAddend;
    const number loopLow = mapRange(x, minimumLevelValue, maximumLevelValue, 1.0, 150.0, 1.02) + rangeAddend;
    const number firstHigh = mapRange(x, minimumLevelValue, maximumLevelValue, 5.0, 175.0, 1.0) + rangeAddend;
    const number firstLow = mapRange(x, minimumLevelValue, maximumLevelValue, 1.0, 50.0, 0.89) + rangeAddend;
    rangeList.clear();
    for (number value : {x, rangeAddend, firstLow, firstHigh, loopLow, loopHigh})
        rangeList.push(value);
    routes.sendRangeList(*this, rangeList);

    // The designer gets A itself, not the clamped level value.
    routes.sendDecayValue(*this, decay);
}

void SettingsMapper::processClockEvent(MillisecondTime time, ClockId id, bool, ParameterValue)
{
    // Time follows the clock first, so the sends of this event carry the clock's time.
    updateTime(time);
    if (id == delayClockId) {
        outputInputPair();
    } else if (id == startupClockId) {
        // Start-up records the prepared rate, so a later setupObjects at that same rate does not
        // trigger again.
        sampleRateWatch = preparedSampleRate;
        trigger();
    }
}

void SettingsMapper::receiveNumMessage(MessageTag tag, ObjectTag objectId, number value)
{
    // A single number sent to the message replaces its content with that one value, under the same
    // checks as a list.
    if (tag == listinTag && objectId == messageTag) {
        setMessageContent(&value, 1);
        return;
    }
    for (Index k = 0; k < boxes.size(); ++k) {
        if (objectId != boxes[k].getTag())
            continue;
        if (tag == valinTag)
            numberBoxSetValue(static_cast<Box>(k), value);
        else if (tag == formatTag)
            boxes[k].setFormat(value);
    }
}

void SettingsMapper::receiveListMessage(MessageTag tag, ObjectTag objectId, const list& items)
{
    if (tag == listinTag && objectId == messageTag)
        setMessageContent(items.data(), items.length());
}

void SettingsMapper::receiveBangMessage(MessageTag tag, ObjectTag objectId)
{
    if (tag == listinTag && objectId == messageTag) {
        // A bang to the message only reloads the addend from its content; nothing is computed or
        // sent.
        rangeAddend = messageContent.empty() ? 0.0 : messageContent[0];
    } else if (tag == banginTag && objectId == buttonTag) {
        trigger();
    } else if (tag == startupBangTag && objectId == loadbangTag) {
        sampleRateWatch = preparedSampleRate;
        trigger();
    }
}

ConstCharPointer SettingsMapper::resolveOwnTag(MessageTag tag) const
{
    return resolveNameAmong(tag, mapperNames, sizeof(mapperNames) / sizeof(mapperNames[0]));
}

}  // namespace RNBO
