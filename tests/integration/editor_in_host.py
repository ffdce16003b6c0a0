#!/usr/bin/env python3
"""The editor of the built VST3 bundle, opened through the host harness on a private X display.

    editor_in_host.py <sonivale-host> <bundle.vst3>

Starts its own Xvfb and openbox and ends them. Checks that the page loads (every request answered),
that getPluginState answers the default state, that a click on SPHERE III reaches the host as a
parameter change and comes back to the page as "juce::param", that the window has the size of the
saved "ui_h", that opening and closing the editor 20 times leaves the host's threads, descriptors,
child processes and listening sockets as they were, that the browser process ends when the host
is killed, and that 40 short openings, each closed a few turns of the message loop after a resize,
with every core busy, end cleanly. Exits 77 (skipped) when Xvfb is not installed.
"""

import json
import os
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
    """sonivale-host with the editor open; its output and the editor's trace are collected."""

    def __init__(self, host, bundle, display, folder, *arguments):
        self.trace_path = os.path.join(folder, "trace-%d.txt" % time.monotonic_ns())
        env = dict(display.env,
                   SONIVALE_EDITOR_TRACE=self.trace_path,
                   SONIVALE_ANALYTICS_BASE="http://127.0.0.1:9",
                   SONIVALE_SERVICE_BASE="http://127.0.0.1:9",
                   HOME=folder, XDG_CONFIG_HOME=folder, XDG_CACHE_HOME=folder, XDG_DATA_HOME=folder)
        self.output_path = self.trace_path + ".out"
        self.output_file = open(self.output_path, "w")
        self.process = subprocess.Popen([host, bundle] + list(arguments), env=env,
                                        stdout=self.output_file, stderr=subprocess.STDOUT)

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


def test_page_and_controls(host_program, bundle, display, folder):
    host = Host(host_program, bundle, display, folder, "--editor", "60", "--ui-h", "300")
    try:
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

        # A click that comes while the panel is still fading in can be lost, as for a user.
        x, y = int(SPHERE_III[0] * 1168), int(SPHERE_III[1] * 300)
        clicks = 0
        while "parameter 1 1\n" not in host.output():
            check(clicks < 5, "five clicks on SPHERE III did not reach the host's SPHERE parameter; host said:\n"
                  + host.output())
            time.sleep(1.0)
            subprocess.run(["xdotool", "mousemove", "--window", window, str(x), str(y), "click", "1"],
                           env=display.env, check=True)
            clicks += 1
            try:
                wait_for(lambda: "parameter 1 1\n" in host.output(), 3, "")
            except Failure:
                pass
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
    finally:
        if host.process.poll() is None:
            host.process.kill()
            host.finish(10)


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
    before = re.search(r"resources before: (.*)", output).group(1)
    after = re.search(r"resources after: (.*)", output).group(1)
    print("resources before:", before, "\nresources after: ", after)
    check(before == after, "20 openings changed the host's resources from %s to %s\n%s" % (
        before, after, "\n".join(line for line in output.splitlines() if line.startswith("new "))))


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
    must find nothing gone (a sanitizer build aborts on any read of freed memory)."""
    cycles = 40
    with BusyCores():
        host = Host(host_program, bundle, display, folder, "--editor", "0.3", "--longest", "1", "--cycles", str(cycles),
                    "--resize-before-close", "--ui-h", "300")
        code = host.finish(300)
    output = host.output()
    check(code == 0, "the host failed (%d):\n%s" % (code, output))
    sizes = re.findall(r"editor open at (\d+ x \d+)", output)
    check(len(sizes) == cycles, "not %d openings:\n%s" % (cycles, output))
    # Each resize reached the plug-in: the next opening has the size it left.
    check(sizes[1::2] == ["1199 x 308"] * (cycles // 2) and sizes[2::2] == ["1168 x 300"] * (cycles // 2 - 1),
          "the openings do not alternate between 1168 x 300 and 1199 x 308: %s" % sizes)
    loaded = len(host.traced("answer getPluginState"))
    check(loaded > 0, "the page never loaded, so no closing met it")
    print("the page loaded in %d of %d short openings" % (loaded, cycles))


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    host_program, bundle = sys.argv[1], sys.argv[2]
    if shutil.which("Xvfb") is None:
        print("SKIPPED: Xvfb is not installed (tools/install-deps.sh installs it)")
        return SKIPPED
    for tool in ("openbox", "xdotool", "xwininfo", "xprop"):
        if shutil.which(tool) is None:
            print("%s is missing; tools/install-deps.sh installs it" % tool)
            return 1
    with tempfile.TemporaryDirectory(prefix="sv-editor-") as folder, Display() as display:
        try:
            test_page_and_controls(host_program, bundle, display, folder)
            print("page, controls, window size and host death: passed")
            test_open_close_cycles(host_program, bundle, display, folder)
            print("20 open/close cycles: passed")
            test_short_lives_under_load(host_program, bundle, display, folder)
            print("40 short openings closed just after a resize, every core busy: passed")
        except Failure as failure:
            print("FAILED:", failure)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
