#include "platform/os/ChildProcess.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace os {

namespace {

using Clock = std::chrono::steady_clock;

// waitpid without blocking, again when a signal interrupts it.
pid_t waitWithoutBlocking(pid_t pid)
{
    pid_t result;
    do
        result = waitpid(pid, nullptr, WNOHANG);
    while (result < 0 && errno == EINTR);
    return result;
}

// Descriptors of ours sit above the two the child expects, so the renumbering in the child never
// overwrites one it still needs.
constexpr int lowestPrivateDescriptor = 10;

int movedUp(int fd)
{
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, lowestPrivateDescriptor);
    close(fd);
    return moved;
}

void closeDescriptor(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};
    bool ready = false;

    SpawnSetup(int commandRead, int reportWrite)
    {
        if (posix_spawn_file_actions_init(&actions) != 0)
            return;
        if (posix_spawnattr_init(&attributes) != 0) {
            posix_spawn_file_actions_destroy(&actions);
            return;
        }
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        ready = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0
                && posix_spawn_file_actions_adddup2(&actions, commandRead, ChildProcess::commandDescriptor) == 0
                && posix_spawn_file_actions_adddup2(&actions, reportWrite, ChildProcess::reportDescriptor) == 0
                && posix_spawn_file_actions_addclosefrom_np(&actions, ChildProcess::reportDescriptor + 1) == 0
                && posix_spawnattr_setsigmask(&attributes, &none) == 0
                && posix_spawnattr_setsigdefault(&attributes, &all) == 0
                && posix_spawnattr_setpgroup(&attributes, 0) == 0
                && posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF
                                                             | POSIX_SPAWN_SETPGROUP)
                       == 0;
    }

    ~SpawnSetup()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
};

// Ends and reaps the children their owners have stopped without waiting, so that a child never
// stays a zombie and no owner's thread waits for one. Its thread is started when a child is
// started (attach), where a failure is one to start the child with, never when one is stopped; it
// runs while a child is attached or left to it, and ends by itself when neither is. The thread is
// joined when the next one starts, or when the module is unloaded (the destructor of the static
// instance), which first ends the children still left to it and waits a bounded time for them.
class Reaper {
public:
    static Reaper& instance()
    {
        static Reaper reaper;
        return reaper;
    }

    // A child is about to be started; false, with the reason, when the thread cannot start.
    bool attach(std::string& reason) noexcept
    {
        try {
            const std::lock_guard<std::mutex> lock(mutex);
            // Room for every attached child to be left here, so that leave() never allocates.
            left.reserve(left.size() + static_cast<std::size_t>(attached) + 1);
            if (!running) {
                // A thread that has ended by itself only has to return.
                if (worker.joinable())
                    worker.join();
                worker = std::thread([this] { run(); });
                running = true;
            }
            ++attached;
            return true;
        } catch (const std::exception& e) {
            reason = std::string("cannot start the reaper thread: ") + e.what();
            return false;
        }
    }

    // The attached child was reaped by its owner, or never started.
    void detach() noexcept
    {
        const std::lock_guard<std::mutex> lock(mutex);
        --attached;
        wake.notify_all();
    }

    // The attached child has had SIGTERM; it gets SIGKILL at `killAt` and is reaped once it has
    // ended.
    void leave(pid_t pid, Clock::time_point killAt) noexcept
    {
        const std::lock_guard<std::mutex> lock(mutex);
        --attached;
        left.push_back({pid, killAt, false});
        wake.notify_all();
    }

    ~Reaper()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
            wake.notify_all();
        }
        if (worker.joinable())
            worker.join();
    }

private:
    struct Left {
        pid_t pid;
        Clock::time_point killAt;
        bool killed;
    };

    static void killGroup(pid_t pid)
    {
        // While the child is unreaped its id cannot name another process or group.
        if (kill(-pid, SIGKILL) != 0)
            kill(pid, SIGKILL);
    }

    // Reaps the children that have ended and kills those whose time is up.
    void reapLeft(bool killAll)
    {
        const auto now = Clock::now();
        left.erase(std::remove_if(left.begin(), left.end(),
                                  [&](Left& child) {
                                      const pid_t result = waitWithoutBlocking(child.pid);
                                      // ECHILD: the host reaps its children itself; it has gone.
                                      if (result == child.pid || result < 0)
                                          return true;
                                      if (!child.killed && (killAll || now >= child.killAt)) {
                                          killGroup(child.pid);
                                          child.killed = true;
                                      }
                                      return false;
                                  }),
                   left.end());
    }

    void run()
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            reapLeft(stopping);
            if (stopping) {
                // The module is going: the children left have had SIGKILL; each gets a bounded
                // time to be reaped.
                const auto deadline = Clock::now() + std::chrono::milliseconds(500);
                while (!left.empty() && Clock::now() < deadline) {
                    lock.unlock();
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    lock.lock();
                    reapLeft(true);
                }
                break;
            }
            if (left.empty() && attached == 0)
                break;
            if (left.empty())
                wake.wait(lock, [this] { return stopping || !left.empty() || attached == 0; });
            else
                wake.wait_for(lock, pollInterval, [this] { return stopping; });
        }
        running = false;
    }

    static constexpr std::chrono::milliseconds pollInterval{10};

    std::mutex mutex;
    std::condition_variable wake;
    std::vector<Left> left;
    std::thread worker;
    int attached = 0;
    bool running = false;
    bool stopping = false;
};

}  // namespace

ChildProcess::~ChildProcess() { stop(); }

bool ChildProcess::start(const std::string& program, const std::vector<std::string>& arguments)
{
    stop();
    error.clear();
    pending.clear();
    unsent.clear();
    reportEnded = false;

    int command[2] = {-1, -1};
    int report[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, command) != 0 || pipe2(report, O_CLOEXEC) != 0) {
        error = std::string("cannot make the child's channels: ") + std::strerror(errno);
        for (int fd : {command[0], command[1]})
            if (fd >= 0)
                close(fd);
        return false;
    }
    for (int* fd : {&command[0], &command[1], &report[0], &report[1]})
        *fd = movedUp(*fd);

    std::vector<char*> argv;
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    // The reaper runs before there is a child that may need it.
    int result = ENOMEM;
    std::string reason;
    const bool attached = Reaper::instance().attach(reason);
    if (attached) {
        SpawnSetup setup(command[0], report[1]);
        if (setup.ready)
            result = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
        reason = std::strerror(result);
    }
    close(command[0]);
    close(report[1]);
    if (result != 0) {
        if (attached)
            Reaper::instance().detach();
        pid = 0;
        close(command[1]);
        close(report[0]);
        error = "cannot start " + program + ": " + reason;
        return false;
    }
    reaped = false;
    commandWrite = command[1];
    reportRead = report[0];
    fcntl(reportRead, F_SETFL, fcntl(reportRead, F_GETFL) | O_NONBLOCK);
    return true;
}

bool ChildProcess::send(const std::string& text)
{
    if (!flush())
        return false;
    // Refused before any of it goes, so that a text never arrives cut.
    if (unsent.size() + text.size() > maxUnsentBytes) {
        breakCommands();
        return false;
    }
    unsent += text;
    return flush();
}

bool ChildProcess::flush()
{
    if (commandWrite < 0)
        return false;
    std::size_t written = 0;
    while (written < unsent.size()) {
        // MSG_NOSIGNAL: a child that has gone must not raise SIGPIPE in the host.
        const auto count = ::send(commandWrite, unsent.data() + written, unsent.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (count > 0) {
            written += static_cast<std::size_t>(count);
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && errno == EAGAIN)  // EWOULDBLOCK is the same value on Linux
            break;
        breakCommands();
        return false;
    }
    unsent.erase(0, written);
    return true;
}

void ChildProcess::breakCommands()
{
    closeDescriptor(commandWrite);
    unsent.clear();
}

std::vector<std::string> ChildProcess::readLines()
{
    std::vector<std::string> lines;
    while (reportRead >= 0) {
        char buffer[512];
        const auto count = read(reportRead, buffer, sizeof(buffer));
        if (count > 0) {
            pending.append(buffer, static_cast<std::size_t>(count));
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        if (count == 0 || errno != EAGAIN) {
            reportEnded = true;
            closeDescriptor(reportRead);
        }
        break;
    }
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        lines.push_back(pending.substr(0, end));
        pending.erase(0, end + 1);
    }
    return lines;
}

bool ChildProcess::isRunning()
{
    if (reaped)
        return false;
    return !reapIfEnded();
}

bool ChildProcess::reapIfEnded()
{
    const pid_t result = waitWithoutBlocking(pid);
    // ECHILD: the host reaps its children itself (SIGCHLD ignored or handled); it has gone.
    if (result == pid || (result < 0 && errno == ECHILD)) {
        reaped = true;
        Reaper::instance().detach();
        return true;
    }
    return false;
}

void ChildProcess::stop(int graceMillis)
{
    breakCommands();
    closeDescriptor(reportRead);
    if (reaped)
        return;
    // The group holds the child and whatever it started; while the child is unreaped its id
    // cannot name another group.
    if (kill(-pid, SIGTERM) != 0)
        kill(pid, SIGTERM);
    if (reapIfEnded())
        return;
    Reaper::instance().leave(pid, Clock::now() + std::chrono::milliseconds(graceMillis));
    reaped = true;
}

}  // namespace os
