#pragma once

// A helper program run beside a host that may have many threads: started with posix_spawn (exec,
// never a bare copy of the host), talked to through two channels that never block the caller, and
// ended and closed without keeping the caller: a child that has not ended when stopped is left to
// a reaper thread, which ends it with SIGKILL after a grace time and reaps it. No JUCE here.
//
// The child reads its commands from descriptor 3 (a stream socket; end of file means the caller has
// gone) and writes its reports to descriptor 4 (a pipe). Its standard input is /dev/null, its
// standard output and error are the caller's, and every other descriptor is closed. Its signal mask
// is empty and every signal has its default action. It runs in a process group of its own, so
// stop() also reaches the processes it started.
//
// The reaper thread runs while a child is started or not yet reaped, and the module's unloading
// joins it.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace os {

class ChildProcess {
public:
    static constexpr int commandDescriptor = 3;
    static constexpr int reportDescriptor = 4;

    ChildProcess() = default;
    ~ChildProcess();  // stop()

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The most command text send() holds back while the child does not read.
    static constexpr std::size_t maxUnsentBytes = 64 * 1024;
    static constexpr int defaultGraceMillis = 300;

    // Runs the program with these arguments (argv[0] is the program) and the caller's environment.
    // False, with the reason in getError(), when it could not be started.
    bool start(const std::string& program, const std::vector<std::string>& arguments);

    // Sends the text after what earlier calls held back, never waiting: what the channel does not
    // take at once is held back and written by later calls to send() and flush(), so the child
    // receives every text whole and in order. False when the channel is broken: the child has
    // closed its end, or the text held back would pass maxUnsentBytes; the channel is then closed
    // (the child reads end of file) and nothing more is sent.
    bool send(const std::string& text);
    // Writes what send() held back, as far as the channel takes it without waiting; false when the
    // channel is broken.
    bool flush();
    // The bytes send() has taken that the channel has not yet taken.
    std::size_t unsentBytes() const { return unsent.size(); }

    // The complete lines (without their newline) the child has reported since the last call; never
    // waits.
    std::vector<std::string> readLines();
    // The child closed its report pipe (it has ended, or chose to say nothing more).
    bool reportsEnded() const { return reportEnded; }

    // Whether the child is still running; reaps it when it has ended.
    bool isRunning();

    // Closes both channels and sends SIGTERM to the child's group, and returns without waiting: a
    // child that has not yet ended is left to the reaper thread, which sends SIGKILL to the group
    // after graceMillis and reaps the child (it never stays a zombie). Safe to call more than once.
    void stop(int graceMillis = defaultGraceMillis);

    pid_t getPid() const { return pid; }
    const std::string& getError() const { return error; }

private:
    bool reapIfEnded();
    void breakCommands();

    pid_t pid = 0;
    // True once the child has been reaped or left to the reaper (or there is none).
    bool reaped = true;
    int commandWrite = -1;
    int reportRead = -1;
    bool reportEnded = false;
    std::string unsent;
    std::string pending;
    std::string error;
};

}  // namespace os
