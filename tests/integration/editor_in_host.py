#!/usr/bin/env python3
"""The editor of the built VST3 bundle, opened through the host harness on a private X display.

    editor_in_host.py <sonivale-host> <bundle.vst3>

Starts its own Xvfb and openbox and ends them. Checks that the page loads (every request answered),
that getPluginState answers the default state, that a click on SPHERE III reaches the host as a
parameter change and comes back to the page as "juce::param", that the window has the size of the
saved "ui_h", that opening and closing the editor 20 times leaves the host's threads, descriptors,
child processes and listening sockets as they were, that the browser process ends when the host
is killed; that with two instances' editors open in one host, which gives both the same run loop,
closing the first leaves the second answering both ways (a click reaches the host, the host's
change shows on the page) and closing both leaves the resources as they were; and that 40
openings, each closed just after a resize once its page has loaded, with every core busy, end
cleanly. Exits 77 (skipped) when Xvfb is not installed.
"""

import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

SKIPPED = 77

DEFAULT_STATE = (
    '{"isBypassed":0,"settings":{    "ui_skin":0},"params":['
    '{    "name":"Bypass",    "id": 0,    "value": 0.000000},'
    '{    "name":"Sphere",    "id": 1,    "value": 1.000000},'
    '{    "name":"Contour",    "id": 2,    "value": 1.000000}]}'
)

# Files the page cannot show itself without.
PAGE_FILES = [
    "/", "/__juce__/bridge.js", "/css/style.css", "/js/main.js", "/js/juce/index.js",
    "/font/coolvetica.woff", "/img/noise.jpg", "/img/stainless_steel.jpg", "/img/logo.png",
    "/img/led.png", "/img/sphere.png", "/img/contour.png", "/img/bypass.png", "/level.json",
]

# How long a page may take to load, in any opening, however busy the machine; how long the short
# openings under load may take in all, and how many of them must have met a loaded page by then.
PAGE_SECONDS = 60
OPENINGS_SECONDS = 240
LEAST_LOADED = 10

# The centre of SPHERE III, as a fraction of the editor's width and height (the panel scales with
# the window, so the fraction holds for every size).
SPHERE_III = (0.545, 0.54)


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_for(predicate, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise Failure("timed out waiting for " + what)


def process_state(pid):
    """The state letter of a process, or None when it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return None


def descendants(pid):
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as stat:
                    parents[int(entry)] = int(stat.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                pass
    found, frontier = [], [pid]
    while frontier:
        parent = frontier.pop()
        for child, its_parent in parents.items():
            if its_parent == parent:
                found.append(child)
                frontier.append(child)
    return found


class Display:
    """A private Xvfb display with openbox, ended on exit."""

    # Display numbers are taken from here on, never :0: a JUCE program started without DISPLAY
    # (the other tests run in parallel) connects to :0, and would lose its connection, and exit,
    # when this display ends.
    FIRST_NUMBER = 90

    # A window manager that has not taken the display by then, in any of its tries, is a failure.
    WINDOW_MANAGER_SECONDS = 30
    WINDOW_MANAGER_TRIES = 3

    def __enter__(self):
        self.xvfb = self.openbox = None
        self.log = tempfile.TemporaryFile(mode="w+")
        try:
            self._start_xvfb()
            self._start_window_manager()
        except BaseException:
            self.__exit__()
            raise
        return self

    def _start_xvfb(self):
        number = ""
        for candidate in range(self.FIRST_NUMBER, self.FIRST_NUMBER + 100):
            read_end, write_end = os.pipe()
            self.xvfb = subprocess.Popen(
                ["Xvfb", ":%d" % candidate, "-displayfd", str(write_end), "-screen", "0", "1920x1080x24",
                 "-nolisten", "tcp"],
                pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            os.close(write_end)
            with os.fdopen(read_end) as numbers:
                number = numbers.readline().strip()
            if number:
                break
            self.xvfb.wait()  # that number is in use: Xvfb ended without naming a display
            self.xvfb = None
        if not number:
            raise Failure("Xvfb did not start")
        self.name = ":" + number
        self.env = dict(os.environ, DISPLAY=self.name)

    def _start_window_manager(self):
        """openbox, started again should it end before it has taken the display."""
        def managed():
            return subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=self.env,
                                  capture_output=True, text=True).stdout.find("window id") >= 0

        deadline = time.monotonic() + self.WINDOW_MANAGER_SECONDS
        for _ in range(self.WINDOW_MANAGER_TRIES):
            self.openbox = subprocess.Popen(["openbox", "--sm-disable"], env=self.env,
                                            stdout=self.log, stderr=subprocess.STDOUT)
            while time.monotonic() < deadline and self.openbox.poll() is None:
                if managed():
                    return
                time.sleep(0.05)
            if self.openbox.poll() is None:
                break
            self.log.write("[openbox ended with %d]\n" % self.openbox.returncode)
            self.log.flush()
        self.log.seek(0)
        said = self.log.read().strip()
        raise Failure("openbox did not take display %s within %d s%s" % (
            self.name, self.WINDOW_MANAGER_SECONDS, "; it said: " + said if said else ""))

    def __exit__(self, *exception):
        for process in (self.openbox, self.xvfb):
            if process is None:
                continue
            process.terminate()
            try:
                process.wait(5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        self.log.close()


class Host:
    """sonivale-host with the editor open; its output and the editor's trace are collected. With
    `commands`, its stdin is a pipe that send() writes lines to."""

    def __init__(self, host, bundle, display, folder, *arguments, commands=False):
        self.trace_path = os.path.join(folder, "trace-%d.txt" % time.monotonic_ns())
        env = dict(display.env,
                   SONIVALE_EDITOR_TRACE=self.trace_path,
                   SONIVALE_ANALYTICS_BASE="http://127.0.0.1:9",
                   SONIVALE_SERVICE_BASE="http://127.0.0.1:9",
                   HOME=folder, XDG_CONFIG_HOME=folder, XDG_CACHE_HOME=folder, XDG_DATA_HOME=folder)
        self.output_path = self.trace_path + ".out"
        self.output_file = open(self.output_path, "w")
        self.process = subprocess.Popen([host, bundle] + list(arguments), env=env,
                                        stdin=subprocess.PIPE if commands else subprocess.DEVNULL,
                                        stdout=self.output_file, stderr=subprocess.STDOUT)

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        """Kills the host should it still run (a check failed while it did)."""
        if self.process.poll() is None:
            self.process.kill()
            self.finish(10)

    def send(self, line):
        self.process.stdin.write((line + "\n").encode())
        self.process.stdin.flush()

    def output(self):
        with open(self.output_path) as text:
            return text.read()

    def trace(self):
        try:
            with open(self.trace_path) as text:
                return text.read().splitlines()
        except OSError:
            return []

    def traced(self, prefix):
        return [line for line in self.trace() if line.startswith(prefix)]

    def finish(self, seconds):
        if self.process.stdin is not None:
            try:
                self.process.stdin.close()
            except BrokenPipeError:
                pass  # it has ended; its status says how
        try:
            self.process.wait(seconds)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise Failure("the host did not finish within %d s:\n%s" % (seconds, self.output()))
        finally:
            self.output_file.close()
        return self.process.returncode


def x_window(display, name):
    found = subprocess.run(["xdotool", "search", "--name", name], env=display.env,
                           capture_output=True, text=True).stdout.split()
    return found[0] if found else None


def window_size(display, window):
    info = subprocess.run(["xwininfo", "-id", window], env=display.env, capture_output=True, text=True).stdout
    width = re.search(r"Width: (\d+)", info)
    height = re.search(r"Height: (\d+)", info)
    return (int(width.group(1)), int(height.group(1))) if width and height else None


def screenshot(display, window):
    """The window's pixels as (width, height, RGB bytes), or None when it cannot be read now."""
    xwd = subprocess.run(["xwd", "-silent", "-id", window], env=display.env, capture_output=True)
    pnm = subprocess.run(["xwdtopnm"], input=xwd.stdout, capture_output=True) if xwd.returncode == 0 else None
    header = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", pnm.stdout) if pnm and pnm.returncode == 0 else None
    if header is None:
        return None
    width, height = int(header.group(1)), int(header.group(2))
    pixels = pnm.stdout[header.end():]
    return (width, height, pixels) if len(pixels) == width * height * 3 else None


def around(picture, centre, size=(0.05, 0.12)):
    """The pixels of a box of `size` (fractions of the window) around `centre`, row by row."""
    width, height, pixels = picture
    left, right = int((centre[0] - size[0] / 2) * width), int((centre[0] + size[0] / 2) * width)
    top, bottom = int((centre[1] - size[1] / 2) * height), int((centre[1] + size[1] / 2) * height)
    return b"".join(pixels[(row * width + left) * 3:(row * width + right) * 3] for row in range(top, bottom))


def difference(first, second):
    """The mean difference of two boxes' colour values, 0 to 255."""
    return sum(abs(a - b) for a, b in zip(first, second)) / max(1, len(first))


def steady_box(display, window, centre, seconds=10):
    """The box around `centre` once two screenshots half a second apart agree (transitions over)."""
    deadline = time.monotonic() + seconds
    last = None
    while time.monotonic() < deadline:
        picture = screenshot(display, window)
        box = around(picture, centre) if picture else None
        if box is not None and box == last:
            return box
        last = box
        time.sleep(0.5)
    raise Failure("the editor's window did not hold still for a screenshot within %d s" % seconds)


def click_until(display, window, centre, host, expected, what):
    """Clicks at `centre` (fractions of the window) until the host prints `expected`, at most five
    times; a click that comes while the panel is still fading in can be lost, as for a user."""
    size = window_size(display, window)
    check(size is not None, "the size of window %s cannot be read" % window)
    x, y = int(centre[0] * size[0]), int(centre[1] * size[1])
    for _ in range(5):
        time.sleep(1.0)
        subprocess.run(["xdotool", "mousemove", "--window", window, str(x), str(y), "click", "1"],
                       env=display.env, check=True)
        try:
            return wait_for(lambda: expected in host.output(), 3, "")
        except Failure:
            pass
    raise Failure("five clicks on %s did not reach the host as %r; host said:\n%s" % (what, expected, host.output()))


def test_page_and_controls(host_program, bundle, display, folder):
    with Host(host_program, bundle, display, folder, "--editor", "60", "--ui-h", "300") as host:
        wait_for(lambda: host.traced("answer getPluginState") or host.process.poll() is not None, 30,
                 "the page to ask for the plug-in state")
        check(host.process.poll() is None, "the host ended early:\n" + host.output())
        check("editor open at 1168 x 300" in host.output(), "the saved ui_h 300 did not give 1168 x 300:\n" + host.output())

        answer = host.traced("answer getPluginState")[0][len("answer getPluginState "):]
        check(json.loads(answer) == DEFAULT_STATE, "getPluginState answered " + answer)

        wait_for(lambda: all(("request GET " + path + " 200") in host.trace() for path in PAGE_FILES), 10,
                 "every page file; requests were:\n" + "\n".join(host.traced("request ")))
        for line in host.traced("request "):
            method, path, status = line.split()[1:4]
            expected = "204" if method == "POST" else "200"
            check(status == expected, "answered %s, not %s: %s" % (status, expected, line))
        check(not host.traced("unavailable"), "the page was not shown: " + " ".join(host.traced("unavailable")))

        window = wait_for(lambda: x_window(display, "Sonivale Vevoved"), 10, "the editor's window")
        size = window_size(display, window)
        check(size == (1168, 300), "the window is %s, not 1168 x 300" % (size,))

        click_until(display, window, SPHERE_III, host, "parameter 1 1\n", "SPHERE III")
        check(host.traced("call setParamValue [1,1]"), "the page did not call setParamValue(1, 1)")
        wait_for(lambda: host.traced('event juce::param "{\\"id\\":1, \\"value\\":2.000000}" queued'), 5,
                 "juce::param for SPHERE 2 on its way to the page")

        browser = int(host.traced("browser ")[0].split()[1])
        family = [browser] + descendants(browser)
        check(process_state(browser) not in (None, "Z"), "the browser is not running")
        host.process.kill()
        host.finish(10)
        wait_for(lambda: all(process_state(pid) in (None, "Z") for pid in family), 10,
                 "the browser (%s) to end after the host was killed" % family)


def check_resources_kept(output, what):
    """The host's threads, descriptors, child processes and listening sockets after the editors
    closed (its "resources after") are those before they opened."""
    before = re.search(r"resources before: (.*)", output)
    after = re.search(r"resources after: (.*)", output)
    check(before and after, "the host did not report its resources:\n" + output)
    print("resources before:", before.group(1), "\nresources after: ", after.group(1))
    check(before.group(1) == after.group(1), "%s changed the host's resources from %s to %s\n%s" % (
        what, before.group(1), after.group(1), "\n".join(line for line in output.splitlines() if line.startswith("new "))))


def test_open_close_cycles(host_program, bundle, display, folder):
    host = Host(host_program, bundle, display, folder, "--editor", "2", "--cycles", "20", "--ui-h", "300",
                "--report-resources")
    code = host.finish(300)
    output = host.output()
    check(code == 0, "the host failed (%d):\n%s" % (code, output))
    # No resize while the editor was open (a window manager's stale report, say) was saved as its
    # height: every opening has the saved size.
    check(output.count("editor open at 1168 x 300") == 20, "not 20 openings at 1168 x 300:\n" + output)
    check("saved editor height: 300" in output, "the saved height changed:\n" + output)
    check(not host.traced("unavailable"), "the page was not shown: " + " ".join(host.traced("unavailable")))
    # Under load some openings close while the browser is still starting; that must be clean too.
    loaded = len(host.traced("answer getPluginState"))
    check(loaded > 0, "the page never loaded")
    print("the page loaded in %d of 20 openings" % loaded)
    check_resources_kept(output, "20 openings")


def test_two_editors_one_run_loop(host_program, bundle, display, folder):
    """Two instances, as on two tracks, with both editors open in one host that hands every view the
    same run loop (JUCE's hosting does, as Ardour does). Closing the first must leave the second
    served: a click on its page reaches the host, and the host's change reaches its page, as the
    window shows it. Closing the second then leaves the host's resources as they were."""
    with Host(host_program, bundle, display, folder, "--editor", "300", "--two-instances", "--ui-h", "300",
              "--report-resources", commands=True) as host:
        wait_for(lambda: "editor 2 open at" in host.output() or host.process.poll() is not None, 60,
                 "both editors to open")
        check(host.process.poll() is None, "the host ended early:\n" + host.output())
        # Each opening starts a browser; what follows the second-last one is the two editors' traffic
        # (the openings before them, which the resource count warms up with, are over by then).
        def since_both_opened():
            trace = host.trace()
            browsers = [i for i, line in enumerate(trace) if line.startswith("browser ")]
            return trace[browsers[-2]:] if len(browsers) >= 2 else []
        wait_for(lambda: sum(line.startswith("answer getPluginState") for line in since_both_opened()) >= 2, 60,
                 "both editors' pages to load")
        windows = [wait_for(lambda n=n: x_window(display, "^Sonivale Vevoved %d$" % n), 10, "editor %d's window" % n)
                   for n in (1, 2)]

        host.send("close 1")
        wait_for(lambda: "editor 1 closed" in host.output(), 10, "editor 1 to close")
        after_close = len(host.trace())
        window = windows[1]
        shown_before = steady_box(display, window, SPHERE_III)

        click_until(display, window, SPHERE_III, host, "instance 2 parameter 1 1\n", "SPHERE III of the editor left open")
        check(host.traced("call setParamValue [1,1]"), "the page did not call setParamValue(1, 1)")
        shown_clicked = steady_box(display, window, SPHERE_III)
        check(difference(shown_before, shown_clicked) > 8,
              "SPHERE III looks the same before and after the click (%.1f)" % difference(shown_before, shown_clicked))

        # From the host, SPHERE goes back to II: the page must show III off again.
        host.send("set 2 1 0.5")
        wait_for(lambda: 'event juce::param "{\\"id\\":1, \\"value\\":1.000000}" queued' in host.trace()[after_close:], 10,
                 "the host's SPHERE II on its way to the page")
        def shows_sphere_ii():
            box = steady_box(display, window, SPHERE_III)
            return box if difference(box, shown_before) < 2 else None
        shown_set = wait_for(shows_sphere_ii, 15, "the page left open to show the host's SPHERE II")
        print("SPHERE III on the page left open: %.1f apart after the click, %.1f from the start after the host's change"
              % (difference(shown_before, shown_clicked), difference(shown_before, shown_set)))

        host.send("close 2")
        code = host.finish(60)
    output = host.output()
    check(code == 0, "the host failed (%d):\n%s" % (code, output))
    check("editor 2 closed" in output, "editor 2 was not closed by its command:\n" + output)
    check_resources_kept(output, "two editors")


class BusyCores:
    """One busy loop per core, ended on exit: the machine of a user with a heavy session open."""

    def __enter__(self):
        self.loops = [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(os.cpu_count() or 1)]
        return self

    def __exit__(self, *exception):
        for loop in self.loops:
            loop.kill()
            loop.wait()


def test_short_lives_under_load(host_program, bundle, display, folder):
    """Closing the editor while it still answers a resize, on a busy machine: whatever its parts
    queued for the message loop then runs after the close, on the plug-in's own message thread, and
    must find nothing gone (a sanitizer build aborts on any read of freed memory).

    Each opening is closed once its page has loaded, however long the browser takes on this
    machine, a random fraction of a second later and just after a resize: every closing meets a
    loaded page and a browser window that is still being configured. Should the openings take
    longer than OPENINGS_SECONDS in all, the rest are closed at once (stdin closes), and at least
    LEAST_LOADED closings must have met a loaded page."""
    cycles = 40
    pick = random.Random(cycles)
    told = 0
    with BusyCores(), Host(host_program, bundle, display, folder, "--editor", str(PAGE_SECONDS), "--cycles", str(cycles),
                           "--resize-before-close", "--close-when-told", "--ui-h", "300", commands=True) as host:
        deadline = time.monotonic() + OPENINGS_SECONDS
        while told < cycles and time.monotonic() < deadline:
            wait_for(lambda: host.output().count("editor open at") > told or host.process.poll() is not None,
                     PAGE_SECONDS, "opening %d" % (told + 1))
            wait_for(lambda: len(host.traced("answer getPluginState")) > told or host.process.poll() is not None,
                     PAGE_SECONDS, "the page to load in opening %d" % (told + 1))
            if host.process.poll() is not None:
                raise Failure("the host ended in opening %d (%d):\n%s" % (told + 1, host.process.returncode, host.output()))
            time.sleep(pick.uniform(0.0, 0.3))
            host.send("close")
            told += 1
        code = host.finish(300)
    output = host.output()
    check(code == 0, "the host failed (%d):\n%s" % (code, output))
    sizes = re.findall(r"editor open at (\d+ x \d+)", output)
    check(len(sizes) == cycles, "not %d openings:\n%s" % (cycles, output))
    # Each resize reached the plug-in: the next opening has the size it left.
    check(sizes[1::2] == ["1199 x 308"] * (cycles // 2) and sizes[2::2] == ["1168 x 300"] * (cycles // 2 - 1),
          "the openings do not alternate between 1168 x 300 and 1199 x 308: %s" % sizes)
    check(told >= LEAST_LOADED, "only %d closings met a loaded page within %d s" % (told, OPENINGS_SECONDS))
    print("%d of %d openings closed just after a resize once their page had loaded" % (told, cycles))


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    host_program, bundle = sys.argv[1], sys.argv[2]
    if shutil.which("Xvfb") is None:
        print("SKIPPED: Xvfb is not installed (tools/install-deps.sh installs it)")
        return SKIPPED
    for tool in ("openbox", "xdotool", "xwininfo", "xprop", "xwd", "xwdtopnm"):
        if shutil.which(tool) is None:
            print("%s is missing; tools/install-deps.sh installs it" % tool)
            return 1
    with tempfile.TemporaryDirectory(prefix="sv-editor-") as folder, Display() as display:
        try:
            test_page_and_controls(host_program, bundle, display, folder)
            print("page, controls, window size and host death: passed")
            test_open_close_cycles(host_program, bundle, display, folder)
            print("20 open/close cycles: passed")
            test_two_editors_one_run_loop(host_program, bundle, display, folder)
            print("two editors in one run loop, the first closed: the second still answered both ways: passed")
            test_short_lives_under_load(host_program, bundle, display, folder)
            print("40 openings closed just after a resize once their page had loaded, every core busy: passed")
        except Failure as failure:
            print("FAILED:", failure)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
