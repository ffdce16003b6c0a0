/*
 * Finds the per-user configuration folder: an absolute $XDG_CONFIG_HOME wins; otherwise "/.config"
 * is appended to the home folder, taken from an absolute $HOME or else from the user database,
 * with trailing slashes trimmed.
 */
#include "platform/os/UserDataFolder.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace os {

namespace {

bool isAbsolute(const char* path) noexcept
{
    return path != nullptr && path[0] == '/';
}

std::string withoutTrailingSeparators(std::string path)
{
    // A lone "/" is kept so the root stays a path; "/home/a//" becomes "/home/a".
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::string homeFolder()
{
    if (const char* home = std::getenv("HOME"); isAbsolute(home))
        return home;

    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when there is no set limit, so 16384 bytes are used then.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr
        && isAbsolute(found->pw_dir))
        return found->pw_dir;

    return {};
}

}  // namespace

std::string userDataFolderBase()
{
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); isAbsolute(config))
        return withoutTrailingSeparators(config);

    const std::string home = withoutTrailingSeparators(homeFolder());
    if (home.empty())
        return {};
    // A home of "/" gives "/.config", not "//.config".
    return (home == "/" ? std::string() : home) + "/.config";
}

}  // namespace os
