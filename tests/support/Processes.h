#pragma once

// What a test can see of the processes and threads of its own process, from /proc.

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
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

// The thread count once it has come to `expected`, or after 500 ms without. A joined thread can
// still be listed for a moment after the join returns (the kernel wakes the joiner before it removes
// the thread); a thread that was left running stays listed.
inline int threadCountSettlingAt(int expected)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    int count = threadCount();
    while (count != expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        count = threadCount();
    }
    return count;
}

}  // namespace test_support
