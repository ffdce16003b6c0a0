/*
 * Appends trace lines to the file whose path an environment variable held at first use. The path
 * is cached in a static, and an unset or empty variable keeps tracing off for the whole process.
 */
#include "plugin/EditorTrace.h"

#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace {

const std::string& tracePath()
{
    static const std::string path = [] {
        const char* value = std::getenv("SONIVALE_EDITOR_TRACE");
        return std::string(value != nullptr ? value : "");
    }();
    return path;
}

}  // namespace

bool isEditorTraceOn() { return !tracePath().empty(); }

void traceEditor(const std::string& line)
{
    if (!isEditorTraceOn())
        return;
    static std::mutex mutex;
    // The lock keeps the open, write and close of lines from different threads apart.
    const std::lock_guard<std::mutex> lock(mutex);
    const int fd = open(tracePath().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    const std::string text = line + "\n";
    [[maybe_unused]] const auto written = write(fd, text.data(), text.size());
    close(fd);
}
