#pragma once

// Helpers for the tests of the limiter, the dynamic equaliser stages and the feedback delays:
// start-up of a stage as the top patcher does it, block-wise runs and a few test signals.

#include "patch/stereo/FeedbackDelayStage.h"
#include "patch/stereo/Limiter.h"
#include "tests/patch/stereo/FilterReference.h"
#include "tests/patch/stereo/RecordingEngine.h"
#include "tests/support/BlockRunner.h"

#include <cmath>
#include <type_traits>
#include <vector>

namespace stereo2_test {

using namespace RNBO;
using stereo_test::RecordingEngine;
using Signal = std::vector<double>;
using Signals = std::vector<Signal>;

// Delivers the clock events the engine has recorded, in order, and forgets them.
inline void deliverClocks(RecordingEngine& engine)
{
    for (const auto& clock : engine.clocks)
        clock.target->processClockEvent(clock.time, clock.id, false, 0.0);
    engine.clocks.clear();
}

// Links, initialises and prepares a stage; stages with delay lines get their start-up memory
// first, and a feedback delay stage its start-up clocks after the preparation.
template <typename Stage>
void start(Stage& stage, RecordingEngine& engine, double rate, Index block)
{
    stage.setEngineAndPatcher(&engine, nullptr);
    stage.initialize();
    if constexpr (std::is_same_v<Stage, Limiter> || std::is_same_v<Stage, FeedbackDelayStage>) {
        stage.allocateDelayLines();
        stage.bindDelayLines();
    }
    stage.prepareToProcess(rate, block, false);
    if constexpr (std::is_same_v<Stage, FeedbackDelayStage>) {
        stage.scheduleStartupClocks(engine.now);
        deliverClocks(engine);
    }
}

// Runs the inputs through the patcher in blocks of `block` frames (the last one may be shorter).
inline Signals run(PatcherInterface& patcher, const Signals& ins, Index numOutputs, Index block)
{
    return test_support::runInBlocks(patcher, ins, numOutputs, block, 9.0);
}

inline Signal sine(std::size_t n, double frequency, double rate, double amplitude)
{
    Signal x(n);
    for (std::size_t i = 0; i < n; ++i)
        x[i] = amplitude * std::sin(2.0 * stereo_test::pi * frequency * static_cast<double>(i) / rate);
    return x;
}

inline Signal impulse(std::size_t n, std::size_t at, double value = 1.0)
{
    Signal x(n, 0.0);
    x[at] = value;
    return x;
}

inline Signal scaled(Signal x, double k)
{
    for (auto& v : x)
        v *= k;
    return x;
}

inline Signal slice(const Signal& x, std::size_t from, std::size_t to) { return Signal(x.begin() + from, x.begin() + to); }

}  // namespace stereo2_test
