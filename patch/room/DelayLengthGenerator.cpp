/*
 * Turns a range list into two banks of eight delay lengths and sends them out through the delay
 * network routes. setRangeList reads the bounds from fixed list positions. It calls runBank for
 * each bank whose low bound arrives. runBank maps each line number onto that bank's bounds along
 * curve and sends the lengths in milliseconds and in samples. The sample rate reaches the banks
 * only through announceSampleRate: from preparation, the start-up clock or the start-up bang.
 */
#include "patch/room/DelayLengthGenerator.h"

#include "patch/room/RoomRoutines.h"

#include <cmath>

namespace RNBO {

namespace {
constexpr const char* loadbangName = "FDN/p_obj-95/p_obj-36/loadbang_obj-16";
constexpr ObjectTag loadbangTag = tagHash(loadbangName);
constexpr number firstLineNumber = 1.0;
constexpr number lastLineNumber = 8.0;
}  // namespace

DelayLengthGenerator::DelayLengthGenerator(DelayNetworkRoutes& networkRoutes) : routes(networkRoutes)
{
    milliseconds.reserve(numLines);
    samples.reserve(numLines);
}

void DelayLengthGenerator::assignDefaults()
{
    banks.fill(Bank{});
    // Zero makes setupObjects announce the first prepared rate, unless that rate is itself zero.
    sampleRateWatch = 0.0;
}

void DelayLengthGenerator::setupObjects()
{
    if (!(preparedSampleRate == sampleRateWatch))
        announceSampleRate();
}

void DelayLengthGenerator::announceSampleRate() noexcept
{
    sampleRateWatch = preparedSampleRate;
    for (Bank& bank : banks)
        bank.sampleRateOperand = preparedSampleRate;
}

void DelayLengthGenerator::processClockEvent(MillisecondTime time, ClockId id, bool, ParameterValue)
{
    updateTime(time);
    if (id == startupClockId)
        announceSampleRate();
}

void DelayLengthGenerator::receiveBangMessage(MessageTag tag, ObjectTag objectId)
{
    if (tag == startupBangTag && objectId == loadbangTag)
        announceSampleRate();
}

ConstCharPointer DelayLengthGenerator::resolveOwnTag(MessageTag tag) const
{
    if (tag == loadbangTag)
        return loadbangName;
    if (tag == startupBangTag)
        return "startupbang";
    return nullptr;
}

void DelayLengthGenerator::setRangeList(const list& range)
{
    const Index n = range.length();
    // A bound is taken only when the list reaches its one-based position and the value there is
    // finite; otherwise the old bound stays.
    const auto setBound = [&range, n](Index position, number& bound) {
        if (n >= position && std::isfinite(range[position - 1]))
            bound = range[position - 1];
    };
    setBound(6, banks[loopBank].bounds.high);
    // A bank is recomputed only when its low bound's position is present. A five-item list runs
    // the loop bank and then the first bank; a two-item list runs neither.
    if (n >= 5) {
        setBound(5, banks[loopBank].bounds.low);
        runBank(loopBank);
    }
    setBound(4, banks[firstBank].bounds.high);
    if (n >= 3) {
        setBound(3, banks[firstBank].bounds.low);
        runBank(firstBank);
    }
}

void DelayLengthGenerator::runBank(BankIndex index)
{
    const Bank& bank = banks[index];
    milliseconds.clear();
    samples.clear();
    for (Index k = 0; k < numLines; ++k) {
        const number line = static_cast<number>(k) + firstLineNumber;
        const number ms = mapRange(line, firstLineNumber, lastLineNumber, bank.bounds.low, bank.bounds.high, curve);
        milliseconds.push(ms);
        // For example, 80 ms at 48000 Hz gives 3840 samples, left unrounded.
        samples.push((ms * 0.001) * bank.sampleRateOperand);
    }
    // The loop table goes out before the loop lengths, so the loop filter designer already has the
    // new milliseconds when the loop delays change.
    if (index == loopBank) {
        routes.sendDelayTable(*this, milliseconds);
        routes.receiveBankSettings(*this, NetworkBank::loopDelays, samples);
    } else {
        routes.receiveBankSettings(*this, NetworkBank::firstDelays, samples);
    }
}

}  // namespace RNBO
