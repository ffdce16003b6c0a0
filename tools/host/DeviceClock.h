#pragma once

// Paces an audio thread as a device does: the block that follows the first `done` samples is due
// when the device has taken in `done` plus the block's samples, counted from when it started. A
// thread further behind than the slack starts counting again from where it is, as a device does
// after an overrun.

#include <chrono>
#include <cstdint>
#include <thread>

class DeviceClock {
public:
    explicit DeviceClock(double sampleRate, double slackSeconds = 0.1) : rate(sampleRate), slack(slackSeconds) {}

    // The device starts again: the block after `done` samples is due one block from now.
    void restart(std::int64_t done)
    {
        start = std::chrono::steady_clock::now();
        startSample = done;
    }

    // Waits until the block of `samples` after the first `done` is due. False, without waiting,
    // when it was due more than the slack ago: the count then starts again after it.
    bool waitForBlock(std::int64_t done, int samples)
    {
        const auto due = start + std::chrono::duration<double>(static_cast<double>(done + samples - startSample) / rate);
        const auto now = std::chrono::steady_clock::now();
        if (now - due > std::chrono::duration<double>(slack)) {
            start = now;
            startSample = done + samples;
            return false;
        }
        std::this_thread::sleep_until(std::chrono::time_point_cast<std::chrono::steady_clock::duration>(due));
        return true;
    }

private:
    double rate;
    double slack;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::int64_t startSample = 0;
};
