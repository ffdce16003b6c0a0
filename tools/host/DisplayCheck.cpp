#include "tools/host/DisplayCheck.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// Xlib's own handler ends the process on any error; a window that is gone (a window manager's
// check window left behind when it ended) only means there is no window manager.
std::atomic<bool> xErrorSeen{false};

int noteXError(Display*, XErrorEvent*)
{
    xErrorSeen.store(true);
    return 0;
}

// The window a window's property of type WINDOW names; None when it has none, or the window is gone.
Window windowProperty(Display* display, Window window, Atom property)
{
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    Window found = None;
    xErrorSeen.store(false);
    if (XGetWindowProperty(display, window, property, 0, 1, False, XA_WINDOW, &type, &format, &count, &remaining, &data) == Success
        && !xErrorSeen.load() && type == XA_WINDOW && format == 32 && count == 1 && data != nullptr)
        found = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
    if (data != nullptr)
        XFree(data);
    return found;
}

std::string probe(const std::string& name)
{
    Display* display = XOpenDisplay(name.c_str());
    if (display == nullptr)
        return "cannot open display " + name;
    const auto previousHandler = XSetErrorHandler(noteXError);
    std::string missing;
    const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", True);
    const Window manager = check != None ? windowProperty(display, DefaultRootWindow(display), check) : None;
    if (manager == None || windowProperty(display, manager, check) != manager)
        missing = "no window manager runs on display " + name;
    XSetErrorHandler(previousHandler);
    XCloseDisplay(display);
    return missing;
}

struct Outcome {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::string missing;
};

}  // namespace

std::string checkDisplayForWindows(std::chrono::seconds timeLimit)
{
    const char* variable = std::getenv("DISPLAY");
    if (variable == nullptr || *variable == '\0')
        return "DISPLAY is not set";
    const std::string name = variable;

    // JUCE's windows use Xlib from several threads and call XInitThreads, which must come before any
    // other Xlib call in the process: this check is the first.
    if (XInitThreads() == 0)
        return "Xlib cannot be used from several threads";

    // Opening a display can wait for a server that never answers; the wait here has a limit.
    auto outcome = std::make_shared<Outcome>();
    std::thread check([outcome, name] {
        auto missing = probe(name);
        const std::lock_guard<std::mutex> lock(outcome->mutex);
        outcome->missing = std::move(missing);
        outcome->finished = true;
        outcome->done.notify_one();
    });
    std::unique_lock<std::mutex> lock(outcome->mutex);
    if (!outcome->done.wait_for(lock, timeLimit, [&] { return outcome->finished; })) {
        check.detach();
        return "display " + name + " did not answer within " + std::to_string(timeLimit.count()) + " s";
    }
    lock.unlock();
    check.join();
    return outcome->missing;
}
