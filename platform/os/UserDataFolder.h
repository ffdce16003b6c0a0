#pragma once

// Where per-user application data lives: the base under which the plug-in keeps its own folder.

#include <string>

namespace os {

// The per-user configuration folder as an absolute UTF-8 path without a trailing separator:
// $XDG_CONFIG_HOME when it holds an absolute path, otherwise the home folder + "/.config" (the home
// folder from $HOME when absolute, else from the user database). Empty when none can be found.
// Nothing is created; the environment is read on every call.
std::string userDataFolderBase();

}  // namespace os
