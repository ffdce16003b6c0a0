#pragma once

// A thread of its own that runs a task every few milliseconds until it is stopped. For work a
// plug-in does in the background that must not run on the host's message thread: stopping it
// never needs the message thread, so a host thread that destroys the plug-in while holding a lock
// of its own cannot meet a callback that waits for that lock. The task must return promptly and
// must not call into the host; stop() waits for a task in progress to return, and for nothing else.
// No JUCE here; header-only, so that every library that needs it can use it.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

namespace os {

class PeriodicThread {
public:
    PeriodicThread() = default;
    ~PeriodicThread() { stop(); }
    PeriodicThread(const PeriodicThread&) = delete;
    PeriodicThread& operator=(const PeriodicThread&) = delete;

    // Starts the thread (stopping one already running). False when no thread could be started.
    bool start(std::chrono::milliseconds interval, std::function<void()> task);
    // Ends the thread and joins it; safe to call more than once, never from the task itself.
    void stop();
    bool isRunning() const { return worker.joinable(); }

private:
    void run(std::chrono::milliseconds interval);

    std::function<void()> work;
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::thread worker;
};

inline bool PeriodicThread::start(std::chrono::milliseconds interval, std::function<void()> task)
{
    stop();
    work = std::move(task);
    {
        const std::lock_guard<std::mutex> lock(mutex);
        stopping = false;
    }
    try {
        worker = std::thread([this, interval] { run(interval); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

inline void PeriodicThread::stop()
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    if (worker.joinable())
        worker.join();
}

inline void PeriodicThread::run(std::chrono::milliseconds interval)
{
    std::unique_lock<std::mutex> lock(mutex);
    while (!wake.wait_for(lock, interval, [this] { return stopping; })) {
        lock.unlock();
        work();
        lock.lock();
    }
}

}  // namespace os
