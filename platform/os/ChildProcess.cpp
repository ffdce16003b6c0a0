#include "platform/os/ChildProcess.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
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

// Reaps children that had not yet ended when their owner stopped waiting (a child busy in the
// kernel can take a while to act on SIGKILL), so they never stay zombies. Its thread runs only while
// there is something to reap, and is joined when the module is unloaded.
class Reaper {
public:
    static Reaper& instance()
    {
        static Reaper reaper;
        return reaper;
    }

    void add(pid_t pid)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        pending.push_back(pid);
        if (running)
            return;
        if (worker.joinable())
            worker.join();
        running = true;
        worker = std::thread([this] { run(); });
    }

    ~Reaper()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        if (worker.joinable())
            worker.join();
    }

private:
    void run()
    {
        for (;;) {
            {
                const std::lock_guard<std::mutex> lock(mutex);
                pending.erase(std::remove_if(pending.begin(), pending.end(),
                                             [](pid_t pid) {
                                                 const pid_t result = waitpid(pid, nullptr, WNOHANG);
                                                 return result == pid || (result < 0 && errno != EINTR);
                                             }),
                              pending.end());
                if (pending.empty() || stopping) {
                    running = false;
                    return;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    std::mutex mutex;
    std::vector<pid_t> pending;
    std::thread worker;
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

    int result = ENOMEM;
    {
        SpawnSetup setup(command[0], report[1]);
        if (setup.ready)
            result = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
    }
    close(command[0]);
    close(report[1]);
    if (result != 0) {
        pid = 0;
        close(command[1]);
        close(report[0]);
        error = "cannot start " + program + ": " + std::strerror(result);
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
    if (commandWrite < 0)
        return false;
    // MSG_NOSIGNAL: a child that has gone must not raise SIGPIPE in the host.
    const auto written = ::send(commandWrite, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return written == static_cast<ssize_t>(text.size());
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
    return !reap(0);
}

bool ChildProcess::reap(int waitMillis)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMillis);
    for (;;) {
        int status = 0;
        const pid_t result = waitpid(pid, &status, WNOHANG);
        // ECHILD: the host reaps its children itself (SIGCHLD ignored or handled); it has gone.
        if (result == pid || (result < 0 && errno == ECHILD)) {
            reaped = true;
            return true;
        }
        if (result < 0 && errno == EINTR)
            continue;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void ChildProcess::closePipes()
{
    closeDescriptor(commandWrite);
    closeDescriptor(reportRead);
}

void ChildProcess::stop(int graceMillis, int killWaitMillis)
{
    closePipes();
    if (reaped)
        return;
    // The group holds the child and whatever it started; while the child is unreaped its id
    // cannot name another group.
    if (kill(-pid, SIGTERM) != 0)
        kill(pid, SIGTERM);
    if (reap(graceMillis))
        return;
    if (kill(-pid, SIGKILL) != 0)
        kill(pid, SIGKILL);
    // A child still there is busy in the kernel; it is reaped later, without keeping the caller.
    if (!reap(killWaitMillis)) {
        Reaper::instance().add(pid);
        reaped = true;
    }
}

}  // namespace os
