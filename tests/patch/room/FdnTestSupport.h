#pragma once

// Helpers for the tests of the feedback delay network: recorders for what its message-only
// children send (to the network's banks, between the children of "p_obj-95", to the engine's
// listeners) and the network started the way the top patcher starts it.

#include "patch/room/FeedbackDelayNetwork.h"
#include "patch/room/NetworkRoutes.h"
#include "platform/rnbo/Engine.h"
#include "platform/rnbo/Events.h"
#include "tests/patch/room/RoomTestSupport.h"
#include "tests/support/BlockRunner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace fdn_test {

using namespace RNBO;
using Signal = std::vector<double>;
using Signals = std::vector<Signal>;

struct BankList {
    NetworkBank bank;
    std::vector<double> items;
    MillisecondTime senderTime;
};

// Stands in for the network (or for "p_obj-95" towards its children).
class RecordingRoutes : public DelayNetworkRoutes {
public:
    void sendLevelList(PatcherFrame&, const list& levels) override { levelLists.emplace_back(levels.begin(), levels.end()); }
    void sendRangeList(PatcherFrame& sender, const list& range) override
    {
        rangeLists.emplace_back(range.begin(), range.end());
        rangeTimes.push_back(sender.getCurrentTimeOfPatcher());
    }
    void sendDecayValue(PatcherFrame&, number decay) override { decays.push_back(decay); }
    void sendDelayTable(PatcherFrame&, const list& ms) override { tables.emplace_back(ms.begin(), ms.end()); }
    void receiveBankSettings(PatcherFrame& sender, NetworkBank bank, const list& items) override
    {
        bankLists.push_back({bank, std::vector<double>(items.begin(), items.end()), sender.getCurrentTimeOfPatcher()});
    }

    std::vector<std::vector<double>> to(NetworkBank bank) const
    {
        std::vector<std::vector<double>> lists;
        for (const auto& l : bankLists)
            if (l.bank == bank)
                lists.push_back(l.items);
        return lists;
    }

    std::vector<std::vector<double>> levelLists, rangeLists, tables;
    std::vector<MillisecondTime> rangeTimes;
    std::vector<double> decays;
    std::vector<BankList> bankLists;
};

// What the patch sends to the engine's listeners ("valout", "setup", "listout", "bangout").
class MessageRecorder : public EventHandler {
public:
    explicit MessageRecorder(Engine& engine) : listener(engine.createParameterInterface(ParameterEventInterface::Asynchronous, this)) {}

    void eventsAvailable() override {}
    void handleMessageEvent(const MessageEvent& event) override { messages.push_back(event); }

    std::vector<MessageEvent> drain()
    {
        messages.clear();
        listener->drainEvents();
        return messages;
    }

private:
    std::vector<MessageEvent> messages;
    ParameterEventInterfaceUniquePtr listener;
};

// Deterministic noise in [-1, 1).
class Noise {
public:
    double next() noexcept
    {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state >> 11) * 0x1.0p-52 - 1.0;
    }

private:
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
};

// The network as the top patcher starts it: created, delay memory allocated, initial messages,
// memory bound, start-up scheduled, prepared and the start-up events delivered. `contour` (the
// four values of a "c[2]" list) is fed afterwards, as the mode list's first send does.
struct NetworkFixture {
    NetworkFixture(double sampleRate, Index blockSize, const list& contour) : rate(sampleRate), block(blockSize)
    {
        engine.setSampleRate(rate);
        engine.setTopPatcher(&fdn);
        room_test::standalone(fdn, engine);
        fdn.getFirstDelays().allocateDelayBuffers8();
        fdn.getLoopDelays().allocateDelayBuffers8();
        fdn.initChildMessages();
        fdn.getFirstDelays().rebindDelayBuffers8();
        fdn.getLoopDelays().rebindDelayBuffers8();
        fdn.scheduleStartupBangs();
        fdn.prepareToProcess(rate, block, false);
        engine.runEvents(block);
        if (contour.length() > 0)
            fdn.feedContourList(contour, engine.getCurrentTime());
    }

    // One block: inputs 1-16 (missing ones silent), all twelve outputs back.
    Signals runBlock(const Signals& inputs, Index n)
    {
        engine.runEvents(n);
        Signals outputs = test_support::runBlock(fdn, inputs, 12, n);
        engine.advanceTime(n);
        return outputs;
    }

    // `frames` samples of all twelve outputs, block by block; input(channel, t) gives inputs 1-16.
    template <typename Input>
    Signals run(std::size_t frames, Input input)
    {
        Signals result(12, Signal(frames));
        Signals ins(16, Signal(block));
        for (std::size_t start = 0; start < frames; start += block) {
            for (std::size_t c = 0; c < 16; ++c)
                for (std::size_t i = 0; i < block; ++i)
                    ins[c][i] = input(c, start + i);
            const Signals outs = runBlock(ins, block);
            for (std::size_t c = 0; c < 12; ++c)
                for (std::size_t i = 0; i < block && start + i < frames; ++i)
                    result[c][start + i] = outs[c][i];
        }
        return result;
    }

    double rate;
    Index block;
    Engine engine;
    FeedbackDelayNetwork fdn;
};

// Preallocated blocks of sixteen inputs and twelve outputs for running the network block by block.
struct Blocks {
    explicit Blocks(Index n) : ins(16, Signal(n)), outs(12, Signal(n))
    {
        for (auto& s : ins)
            inPointers.push_back(s.data());
        for (auto& s : outs)
            outPointers.push_back(s.data());
    }

    void fillAudioInputs(Noise& noise)
    {
        for (std::size_t c = 0; c < 8; ++c)
            for (double& x : ins[c])
                x = noise.next();
    }

    // One block of n samples, with the engine's events of the block delivered first unless told not to.
    void process(Engine& engine, FeedbackDelayNetwork& fdn, Index n, bool deliverEvents = true)
    {
        if (deliverEvents)
            engine.runEvents(n);
        fdn.process(inPointers.data(), 16, outPointers.data(), 12, n);
        engine.advanceTime(n);
    }

    // `count` blocks of noise on inputs 1-8; true when every output stayed silent throughout.
    bool silentWithNoise(Engine& engine, FeedbackDelayNetwork& fdn, Noise& noise, int count, bool deliverEvents = true)
    {
        bool silent = true;
        for (int b = 0; b < count; ++b) {
            fillAudioInputs(noise);
            process(engine, fdn, outs.front().size(), deliverEvents);
            silent = silent && outputsSilent();
        }
        return silent;
    }

    bool outputsSilent() const
    {
        for (const auto& s : outs)
            for (double y : s)
                if (y != 0.0)
                    return false;
        return true;
    }

    Signals ins, outs;
    std::vector<const double*> inPointers;
    std::vector<double*> outPointers;
};

inline auto silence()
{
    return [](std::size_t, std::size_t) { return 0.0; };
}

}  // namespace fdn_test
