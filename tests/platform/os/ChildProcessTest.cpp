#include "platform/os/ChildProcess.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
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

bool processExists(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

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

TEST(ChildProcess, StopEndsAChildThatIgnoresSigtermAndWhatItStartedWithinTheBound)
{
    os::ChildProcess child;
    ASSERT_TRUE(start(child, "trap '' TERM; sleep 30 & echo \"$!\" >&4; wait"));
    const auto grandchild = static_cast<pid_t>(std::stol(nextLine(child)));
    const auto pid = child.getPid();
    const auto begin = Clock::now();
    child.stop(100, 2000);
    EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(1500));
    EXPECT_FALSE(processExists(pid));  // reaped, not a zombie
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

TEST(ChildProcess, AChildNotYetGoneWhenStopStopsWaitingIsReapedLaterAndNeverStaysAZombie)
{
    os::ChildProcess child;
    ASSERT_TRUE(start(child, "trap '' TERM; echo up >&4; while :; do :; done"));
    EXPECT_EQ(nextLine(child), "up");
    const auto pid = child.getPid();
    const auto begin = Clock::now();
    child.stop(0, 0);
    EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(200));
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (processExists(pid) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(processExists(pid));
}

TEST(ChildProcess, RepeatedStartsAndStopsLeaveNoDescriptorOrChild)
{
    const int before = openDescriptors();
    for (int i = 0; i < 20; ++i) {
        os::ChildProcess child;
        ASSERT_TRUE(start(child, "echo up >&4; exec sleep 30"));
        EXPECT_EQ(nextLine(child), "up");
    }
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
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
