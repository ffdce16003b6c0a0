#include "platform/os/ChildProcess.h"
#include "tests/support/Processes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <csignal>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> shell(const std::string& script) { return {"/bin/sh", "/bin/sh", "-c", script}; }

bool start(os::ChildProcess& child, const std::string& script)
{
    const auto arguments = shell(script);
    return child.start(arguments[0], {arguments.begin() + 1, arguments.end()});
}

// Reads reports until one arrives or the time is up; never blocks on the child.
std::string nextLine(os::ChildProcess& child, int millis = 5000)
{
    static std::deque<std::string> unread;
    const auto deadline = Clock::now() + std::chrono::milliseconds(millis);
    while (unread.empty() && Clock::now() < deadline) {
        for (auto& line : child.readLines())
            unread.push_back(std::move(line));
        if (unread.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (unread.empty())
        return "(nothing)";
    auto line = unread.front();
    unread.pop_front();
    return line;
}

int openDescriptors()
{
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (const dirent* entry = readdir(dir))
            count += entry->d_name[0] != '.' ? 1 : 0;
        closedir(dir);
    }
    return count;
}

// A zombie still exists; a reaped child does not.
bool processExists(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

bool gone(pid_t pid, std::chrono::milliseconds patience)
{
    const auto deadline = Clock::now() + patience;
    while (processExists(pid) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return !processExists(pid);
}

TEST(ChildProcess, TalksThroughDescriptors3And4AndInheritsNothingElse)
{
    // A careless host: a descriptor open without close-on-exec.
    const int opened = open("/dev/null", O_RDONLY);
    const int inherited = fcntl(opened, F_DUPFD, 30);
    close(opened);
    ASSERT_GE(inherited, 30);
    os::ChildProcess child;
    const auto probe = "/proc/$$/fd/" + std::to_string(inherited);
    ASSERT_TRUE(start(child, "read line <&3; echo \"got $line\" >&4; [ -e " + probe + " ] && echo leaked >&4 || echo closed >&4"))
        << child.getError();
    EXPECT_TRUE(child.send("hello\n"));
    EXPECT_EQ(nextLine(child), "got hello");
    EXPECT_EQ(nextLine(child), "closed");
    close(inherited);
}

TEST(ChildProcess, ReadingNeverWaitsForASilentChild)
{
    os::ChildProcess child;
    ASSERT_TRUE(start(child, "sleep 30"));
    const auto begin = Clock::now();
    EXPECT_TRUE(child.readLines().empty());
    EXPECT_FALSE(child.reportsEnded());
    EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(100));
}

TEST(ChildProcess, StopReturnsAtOnceAndAChildThatIgnoresSigtermEndsWithWhatItStartedAfterTheGrace)
{
    os::ChildProcess child;
    ASSERT_TRUE(start(child, "trap '' TERM; sleep 30 & echo \"$!\" >&4; wait"));
    const auto grandchild = static_cast<pid_t>(std::stol(nextLine(child)));
    const auto pid = child.getPid();
    // A grace time far longer than any scheduling delay on a loaded machine or under a sanitizer:
    // a stop that waited for it, or a child killed before it, cannot pass by luck.
    constexpr int graceMillis = 3000;
    const auto begin = Clock::now();
    child.stop(graceMillis);
    EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(graceMillis / 3)) << "the caller's thread is not held";
    EXPECT_TRUE(processExists(pid)) << "the child ignores SIGTERM and has its grace time";
    EXPECT_TRUE(gone(pid, std::chrono::milliseconds(graceMillis + 5000))) << "reaped after SIGKILL, not a zombie";
    // The grandchild is not ours to reap; it is gone or a zombie of whoever inherited it.
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    char state = 'R';
    while (Clock::now() < deadline) {
        FILE* stat = std::fopen(("/proc/" + std::to_string(grandchild) + "/stat").c_str(), "r");
        if (stat == nullptr || std::fscanf(stat, "%*d %*s %c", &state) != 1) {
            state = 'X';
            if (stat != nullptr)
                std::fclose(stat);
            break;
        }
        std::fclose(stat);
        if (state == 'Z')
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(state == 'X' || state == 'Z') << state;
}

TEST(ChildProcess, StoppedChildrenAreReapedAndLeaveNoZombieDescriptorOrThread)
{
    // Children that end on SIGTERM, that ignore it while sleeping and that ignore it while busy,
    // stopped by their owners' destructors.
    // ThreadSanitizer starts a thread of its own with the process's first new thread: that happens
    // before the count.
    std::thread([] {}).join();
    const int descriptorsBefore = openDescriptors();
    const int threadsBefore = test_support::threadCount();
    std::vector<pid_t> pids;
    for (const char* script : {"echo up >&4; exec sleep 30", "trap '' TERM; echo up >&4; while :; do sleep 1; done",
                               "trap '' TERM; echo up >&4; while :; do :; done"}) {
        for (int i = 0; i < 2; ++i) {
            os::ChildProcess child;
            ASSERT_TRUE(start(child, script)) << child.getError();
            EXPECT_EQ(nextLine(child), "up");
            pids.push_back(child.getPid());
        }
    }
    EXPECT_EQ(openDescriptors(), descriptorsBefore);
    for (const pid_t pid : pids)
        EXPECT_TRUE(gone(pid, std::chrono::seconds(3))) << pid;
    EXPECT_EQ(test_support::lastingChildProcesses(), std::vector<std::string>{});
    // (Fewer when a reaper thread from an earlier test was still running at the start.)
    EXPECT_LE(test_support::threadCountSettlingAt(threadsBefore), threadsBefore) << "the reaper thread ends when idle";
}

TEST(ChildProcess, TextTheChannelDoesNotTakeAtOnceArrivesWholeAndInOrder)
{
    // The child reads nothing until SIGUSR1, then copies its commands to its reports.
    os::ChildProcess child;
    ASSERT_TRUE(start(child, "trap 'exec cat <&3 >&4' USR1; echo up >&4; while :; do sleep 0.01; done"));
    EXPECT_EQ(nextLine(child), "up");
    std::vector<std::string> sent;
    const auto sendLine = [&] {
        // Lines of 1000 bytes, so the channel fills in the middle of one.
        std::string line = "line " + std::to_string(sent.size()) + " ";
        line.resize(999, 'x');
        sent.push_back(line);
        return child.send(line + "\n");
    };
    while (child.unsentBytes() == 0 && sent.size() < 100000)
        ASSERT_TRUE(sendLine());
    ASSERT_GT(child.unsentBytes(), 0u) << "the channel never filled";
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(sendLine()) << "held back within the bound";
    kill(child.getPid(), SIGUSR1);

    std::vector<std::string> received;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (received.size() < sent.size() && Clock::now() < deadline) {
        ASSERT_TRUE(child.flush());
        for (auto& line : child.readLines())
            received.push_back(std::move(line));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(child.unsentBytes(), 0u);
    ASSERT_EQ(received.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i)
        ASSERT_EQ(received[i], sent[i]) << "line " << i;
}

TEST(ChildProcess, SendFailsAndClosesTheChannelWhenTheTextHeldBackWouldPassTheBound)
{
    os::ChildProcess child;
    ASSERT_TRUE(start(child, "trap 'exec cat <&3 >&4' USR1; echo up >&4; while :; do sleep 0.01; done"));
    EXPECT_EQ(nextLine(child), "up");
    std::string line(999, 'x');
    line += '\n';
    std::size_t accepted = 0;
    std::size_t heldBack = 0;
    while (accepted < 100000 && child.send(line)) {
        ++accepted;
        heldBack = child.unsentBytes();
    }
    EXPECT_LT(accepted, 100000u);
    EXPECT_GT(heldBack + line.size(), os::ChildProcess::maxUnsentBytes) << "refused only at the bound";
    EXPECT_FALSE(child.send("x\n"));
    EXPECT_FALSE(child.flush());

    // The child reads whole lines, then the end of the channel (a line cut by the closing has no
    // newline and is never a line).
    kill(child.getPid(), SIGUSR1);
    std::vector<std::string> received;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!child.reportsEnded() && Clock::now() < deadline) {
        for (auto& got : child.readLines())
            received.push_back(std::move(got));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(child.reportsEnded());
    EXPECT_GT(received.size(), 0u);
    EXPECT_LE(received.size(), accepted);
    EXPECT_EQ(std::count(received.begin(), received.end(), line.substr(0, line.size() - 1)),
              static_cast<std::ptrdiff_t>(received.size()));
}

TEST(ChildProcess, AChildThatEndsClosesItsReportsAndAMissingProgramIsAnError)
{
    os::ChildProcess child;
    ASSERT_TRUE(start(child, "exit 0"));
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!child.reportsEnded() && Clock::now() < deadline) {
        child.readLines();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(child.reportsEnded());
    EXPECT_FALSE(child.send("anyone?\n"));

    os::ChildProcess missing;
    EXPECT_FALSE(missing.start("/nonexistent/program", {"/nonexistent/program"}));
    EXPECT_NE(missing.getError().find("/nonexistent/program"), std::string::npos);
}

}  // namespace
