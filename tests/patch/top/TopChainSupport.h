#pragma once

// A top patcher in a core object at 48 kHz with blocks of 480 samples (they divide the 30, 100
// and 150 ms of the ramps and clocks), fed with a fixed stereo test signal (or one the test alters);
// keeps what it output.

#include "patch/top/rnbomatic.h"
#include "platform/rnbo/CoreObject.h"
#include "tests/support/TestPatchers.h"

#include <cmath>
#include <vector>

namespace testing_patch {

struct TopRun {
    static constexpr double rate = 48000.0;
    static constexpr RNBO::Index block = 480;

    TopRun()
    {
        listener = core.createParameterInterface(RNBO::ParameterEventInterface::Asynchronous, &handler);
        auto patcher = std::make_unique<RNBO::rnbomatic>();
        top = patcher.get();
        core.setPatcher(std::move(patcher));
        core.prepareToProcess(rate, block);
        inL.resize(block);
        inR.resize(block);
    }

    static double inputSample(std::size_t channel, std::size_t i)
    {
        const double t = static_cast<double>(i) / rate;
        return channel == 0 ? 0.3 * std::sin(2 * M_PI * 220.0 * t) + 0.1 * std::sin(2 * M_PI * 1375.0 * t)
                            : 0.25 * std::sin(2 * M_PI * 330.0 * t) + 0.1 * std::cos(2 * M_PI * 2100.0 * t);
    }

    // Runs whole blocks until `ms` of audio have been processed.
    void runUntil(double ms)
    {
        const auto until = static_cast<std::size_t>(ms * rate * 0.001);
        while (outL.size() < until) {
            const std::size_t start = outL.size();
            for (std::size_t i = 0; i < block; ++i) {
                inL[i] = inputSample(0, start + i);
                inR[i] = inputSample(1, start + i);
                if (alterInput != nullptr)
                    alterInput(start + i, inL[i], inR[i]);
            }
            std::vector<double> l(block), r(block);
            const double* ins[] = {inL.data(), inR.data()};
            double* outs[] = {l.data(), r.data()};
            core.process(ins, 2, outs, 2, block);
            outL.insert(outL.end(), l.begin(), l.end());
            outR.insert(outR.end(), r.begin(), r.end());
        }
    }

    std::vector<RNBO::MessageEvent> messages()
    {
        listener->drainEvents();
        auto result = handler.messages;
        handler.messages.clear();
        return result;
    }

    static std::size_t sampleAt(double ms) { return static_cast<std::size_t>(ms * rate * 0.001); }

    // When set, changes the test signal's sample i (left, right) before it is processed.
    void (*alterInput)(std::size_t i, double& left, double& right) = nullptr;

    RecordingHandler handler;
    RNBO::CoreObject core;
    RNBO::ParameterEventInterfaceUniquePtr listener;
    RNBO::rnbomatic* top = nullptr;
    std::vector<double> inL, inR, outL, outR;
};

}  // namespace testing_patch
