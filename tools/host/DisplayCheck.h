#pragma once

// Whether the editor's window can be shown: checked with Xlib before any JUCE window code runs,
// which on a display it cannot open crashes, and on a display no window manager manages is ended
// by an X error.

#include <chrono>
#include <string>

// Checks the X display DISPLAY names: it is set, it opens within the time limit, and a window
// manager runs on it (by the EWMH rule: the root window's _NET_SUPPORTING_WM_CHECK names a window
// whose own _NET_SUPPORTING_WM_CHECK names itself). Returns "" when all hold, otherwise what is
// missing. A display that does not answer is left to a thread of its own, which the caller's
// process ends with it.
std::string checkDisplayForWindows(std::chrono::seconds timeLimit);
