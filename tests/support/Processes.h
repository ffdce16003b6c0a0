#pragma once

// What a test can see of the processes and threads of its own process, from /proc.

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

// The ids of the processes whose parent is this process, zombies included.
inline std::vector<int> childProcesses()
{
    std::vector<int> children;
    DIR* const proc = ::opendir("/proc");
    if (proc == nullptr)
        return children;
    while (const dirent* entry = ::readdir(proc)) {
        const std::string name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream status("/proc/" + name + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("PPid:", 0) == 0) {
                if (std::strtol(line.c_str() + 5, nullptr, 10) == ::getpid())
                    children.push_back(std::atoi(name.c_str()));
                break;
            }
        }
    }
    ::closedir(proc);
    return children;
}

// The child processes still there after up to `patience`: a helper that a library starts and
// reaps itself is gone by then, while a zombie or a process left running stays. Each is given as
// its id and command line, so a failure says what was left.
inline std::vector<std::string> lastingChildProcesses(std::chrono::milliseconds patience = std::chrono::milliseconds(2000))
{
    const auto deadline = std::chrono::steady_clock::now() + patience;
    std::vector<int> children = childProcesses();
    while (!children.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        children = childProcesses();
    }
    std::vector<std::string> described;
    for (const int pid : children) {
        std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline");
        std::string commandLine((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        for (char& c : commandLine)
            if (c == '\0')
                c = ' ';
        described.push_back(std::to_string(pid) + " " + commandLine);
    }
    return described;
}

// The number of threads of this process.
inline int threadCount()
{
    int count = 0;
    if (DIR* const tasks = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(tasks))
            if (entry->d_name[0] != '.')
                ++count;
        ::closedir(tasks);
    }
    return count;
}

// The thread count once it has come to `expected`, or after 2 s without. A joined thread can
// still be listed for a moment after the join returns (the kernel wakes the joiner before it removes
// the thread); a thread that was left running stays listed.
inline int threadCountSettlingAt(int expected)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2000);
    int count = threadCount();
    while (count != expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        count = threadCount();
    }
    return count;
}

}  // namespace test_support
