#pragma once

// A helper program run beside a host that may have many threads: started with posix_spawn (exec,
// never a bare copy of the host), talked to through two channels that never block the caller, and
// ended, reaped and closed within a bounded time. No JUCE here.
//
// The child reads its commands from descriptor 3 (a stream socket; end of file means the caller has
// gone) and writes its reports to descriptor 4 (a pipe). Its standard input is /dev/null, its
// standard output and error are the caller's, and every other descriptor is closed. Its signal mask is empty and every signal has its default action.
// It runs in a process group of its own, so stop() also reaches the processes it started.

#include <sys/types.h>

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

    // Runs the program with these arguments (argv[0] is the program) and the caller's environment.
    // False, with the reason in getError(), when it could not be started.
    bool start(const std::string& program, const std::vector<std::string>& arguments);

    // Writes the text to the command channel without waiting; false when it does not fit at once or the
    // child has closed its end.
    bool send(const std::string& text);

    // The complete lines (without their newline) the child has reported since the last call; never
    // waits.
    std::vector<std::string> readLines();
    // The child closed its report pipe (it has ended, or chose to say nothing more).
    bool reportsEnded() const { return reportEnded; }

    // Whether the child is still running; reaps it when it has ended.
    bool isRunning();

    // Closes both channels, sends SIGTERM, and SIGKILL when the child has not ended within graceMillis;
    // waits at most killWaitMillis more, after which a helper thread reaps it once it has ended (it
    // never stays a zombie). Safe to call more than once.
    void stop(int graceMillis = 300, int killWaitMillis = 500);

    pid_t getPid() const { return pid; }
    const std::string& getError() const { return error; }

private:
    bool reap(int waitMillis);
    void closePipes();

    pid_t pid = 0;
    bool reaped = true;
    int commandWrite = -1;
    int reportRead = -1;
    bool reportEnded = false;
    std::string pending;
    std::string error;
};

}  // namespace os
