#!/usr/bin/env python3
"""Command lines the host harness cannot run are refused at once, and the good ones still run.

    refused_arguments.py <sonivale-host> <bundle.vst3>

Runs the harness once for each row of the tables below, in an empty folder of its own. A refused
command line must end within a few seconds, by itself (no signal), with exit status 2 and one line
on stderr that names what it refused; it must write nothing and change none of the files it names.
A good one must end with 0, write what it says and print what it says, and each WAV file it writes
must hold the samples it says it rendered. The rows without a window manager run on a bare Xvfb
display of their own, and are skipped when Xvfb is not installed.
"""

import contextlib
import hashlib
import os
import re
import resource
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import time
import wave

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "integration"))
from editor_in_host import Display  # noqa: E402

REFUSED_STATUS = 2
REFUSED_SECONDS = 8  # the display check alone may take 5
GOOD_SECONDS = 120

# The duration of one sample at 48 kHz, as the refusal of a shorter --seconds gives it.
ONE_SAMPLE = "2.08333333333333e-05"
# The longest file name most file systems take (NAME_MAX): 255 bytes.
LONGEST_NAME = "n" * 251 + ".wav"

# (arguments after the bundle, what the error line names, setting). A first argument that is not
# an option replaces the bundle; {name} is a file in the fixture folder. Settings: None leaves
# DISPLAY as it is, "unset" removes it, "no server" names one nothing serves, "never answers" one
# whose server takes the connection and never replies, "no window manager" is a bare Xvfb; "full
# disk" lets the harness write no file beyond 64 KiB, as a disk that fills up while it writes; "one
# CPU second" ends it after a second of CPU time, far too little to render 600 s of audio, so that
# only a refusal before rendering ends by itself.
REFUSED = [
    (["--stres", "10"], "--stres", None),
    (["--stress"], "--stress", None),
    (["--flood"], "--flood", None),
    (["--stress", "--seed", "3"], "--stress", None),
    (["--block", "0"], "--block", None),
    (["--block", "-1"], "--block", None),
    (["--block", "abc"], "--block", None),
    (["--block", "12x"], "--block", None),
    (["--block", "65537"], "--block", None),
    (["--rate", "7999"], "--rate", None),
    (["--rate", "384001"], "--rate", None),
    (["--rate", "48000.5"], "--rate", None),
    (["--seconds", "nan"], "--seconds", None),
    (["--seconds", "inf"], "--seconds", None),
    (["--seconds", "0"], "--seconds", None),
    (["--seconds", "601"], "--seconds", None),
    (["--stress", "0"], "--stress", None),
    (["--stress", "3601"], "--stress", None),
    (["--stress", "10", "--realtime", "-1"], "--realtime", None),
    (["--stress", "10", "--seed", "-1"], "--seed", None),
    (["--stress", "10", "--seed", "4294967296"], "--seed", None),
    (["--stress", "10", "--stretch-ops", "100001"], "--stretch-ops", None),
    (["--flood", "0"], "--flood", None),
    (["--suspended-load", "-1"], "--suspended-load", None),
    (["--suspended-load", "1000001"], "--suspended-load", None),
    (["--editor", "2", "--cycles", "0"], "--cycles", None),
    (["--editor", "2", "--ui-h", "4321"], "--ui-h", None),
    (["--editor", "2", "--longest", "1"], "--longest", None),
    (["--stress", "10", "--resize-before-close"], "--resize-before-close", None),
    (["--stress", "10", "--two-instances"], "--two-instances", None),
    (["--editor", "2", "--two-instances", "--cycles", "2"], "--cycles", None),
    (["--editor", "2", "--close-when-told", "--longest", "3"], "--longest", None),
    (["--editor-audio", "2", "--page-seconds", "61"], "--page-seconds", None),
    (["--block", "256", "--block", "512"], "--block", None),
    (["--stress", "10", "--flood", "6"], "--flood", None),
    (["--seed", "14"], "--seed", None),
    (["--flood-values-only"], "--flood-values-only", None),
    (["--stress", "10", "--block", "256"], "--block", None),
    (["--info", "--cycles", "2"], "--cycles", None),
    (["--in", "{short.wav}", "--rate", "48000"], "--rate", None),
    (["--info", "stray"], "stray", None),
    (["{nosuch.vst3}", "--info"], "nosuch.vst3", None),
    (["{empty.vst3}", "--info"], "empty.vst3 holds no plug-in", None),
    (["{empty-folder}", "--info"], "empty-folder is a folder whose name does not end in .vst3", None),
    (["{text.wav}", "--info"], "text.wav is a file, not a VST3 bundle", None),
    (["{fake.vst3}", "--info"], "fake.vst3: its Contents/", None),
    (["{no-factory.vst3}", "--info"], "no-factory.vst3: its Contents/", None),
    (["--in", "{fifo}", "--out", "x.wav"], "fifo is a FIFO", None),
    (["--out", "{fifo}"], "fifo is a FIFO", None),
    (["--in", "{socket}", "--out", "x.wav"], "socket is a socket", None),
    (["--out", "{socket}"], "socket is a socket", None),
    (["{socket}", "--info"], "socket is a socket, not a VST3 bundle", None),
    (["--out", "n" + LONGEST_NAME, "--seconds", "600"], "File name too long (256 bytes", "one CPU second"),
    (["--seconds", "1e-9", "--out", "y.wav"], "--seconds", None),
    (["--seconds", "1e-5", "--out", "y.wav"], "the shortest is one sample, 1/48000 s: --seconds " + ONE_SAMPLE, None),
    (["--stress", "0", "--realtime", "1e-9"], "--realtime", None),
    (["--in", "{nosuch.wav}", "--out", "x.wav"], "--in", None),
    (["--in", "{text.wav}"], "--in", None),
    (["--in", "{at-4000.wav}"], "--in", None),
    (["--in", "{short.wav}", "--out", "{short.wav}"], "--out", None),
    (["--out", "{empty-folder}"], "empty-folder is a folder", None),
    (["--seconds", "1", "--out", "{short.wav}"], "--out: cannot write", "full disk"),
    (["--editor", "2"], "--editor", "unset"),
    (["--editor-audio", "2"], "--editor-audio", "unset"),
    (["--editor", "2"], "--editor", "no server"),
    (["--editor", "2"], "--editor", "never answers"),
    (["--editor", "2"], "--editor", "no window manager"),
]

# (arguments after the bundle, the files it writes, setting, what its output must hold): the ends
# of the ranges run, a mode that needs no display runs whatever DISPLAY names, a WAV file cut
# short of the samples its header gives, or whose header says 0, is rendered as far as it goes,
# with a word on stderr, and --seconds is rounded to the nearest sample.
GOOD = [
    (["--info"], [], None, []),
    (["--info"], [], "never answers", ["parameter: SPHERE"]),
    (["--in", "{short.wav}", "--block", "1", "--out", "out.wav"], ["out.wav"], None, []),
    (["--in", "{cut-short.wav}", "--out", "out.wav"], ["out.wav"], None,
     ["holds 2176 samples, fewer than the 21760 its header gives", "Rendered 2176 samples"]),
    (["--in", "{unfinished.wav}", "--out", "out.wav"], ["out.wav"], None,
     ["holds 2176 samples, other than the 0 its header gives", "Rendered 2176 samples"]),
    (["--seconds", "2.1e-5", "--out", "one.wav"], ["one.wav"], None, ["Rendered 1 samples at 48000 Hz"]),
    (["--seconds", ONE_SAMPLE, "--out", "one.wav"], ["one.wav"], None, ["Rendered 1 samples at 48000 Hz"]),
    (["--seconds", "1.1e-5", "--out", "one.wav"], ["one.wav"], None, ["Rendered 1 samples at 48000 Hz"]),
    (["--rate", "48000", "--seconds", "0.57", "--out", "x.wav"], ["x.wav"], None, ["Rendered 27360 samples"]),
    (["--seconds", "0.01", "--out", LONGEST_NAME], [LONGEST_NAME], None, []),
    (["--rate", "192000", "--block", "65536", "--seconds", "0.5"], ["sonivale-demo.wav"], None, []),
]


class BareDisplay(Display):
    """A private Xvfb display that no window manager manages."""

    def _start_window_manager(self):
        pass


def write_wav(path, rate, seconds):
    with wave.open(path, "wb") as out:
        out.setnchannels(2)
        out.setsampwidth(2)
        out.setframerate(rate)
        out.writeframes(bytes(range(256)) * (int(rate * seconds) * 4 // 256))


class DeafDisplay:
    """An X display whose server takes connections and never answers: a listening socket at the
    abstract address Xlib tries first, whose connections nothing accepts."""

    def __enter__(self):
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        for number in range(7100, 7200):
            try:
                self.server.bind("\0/tmp/.X11-unix/X%d" % number)
            except OSError:
                continue
            self.server.listen(64)
            self.env = dict(os.environ, DISPLAY=":%d" % number)
            return self
        raise RuntimeError("no free display number for a display that never answers")

    def __exit__(self, *exc):
        self.server.close()


def cut_short(path, times):
    """Makes the WAV file's header give `times` as many samples as the file holds; 0 leaves both its
    sizes 0, as a recorder that stopped before it finished the header does."""
    with open(path, "r+b") as data:
        riff = bytearray(data.read())
        at = riff.find(b"data")
        size = struct.unpack_from("<I", riff, at + 4)[0]
        struct.pack_into("<I", riff, at + 4, size * times)
        struct.pack_into("<I", riff, 4, len(riff) - 8 + size * (times - 1) if times else 0)
        data.seek(0)
        data.write(riff)


def bundle_library(folder, name):
    return os.path.join(folder, name + ".vst3", "Contents", os.uname().machine + "-linux", name + ".so")


def make_fixtures(folder):
    write_wav(os.path.join(folder, "short.wav"), 44100, 0.05)
    write_wav(os.path.join(folder, "cut-short.wav"), 44100, 0.05)
    cut_short(os.path.join(folder, "cut-short.wav"), 10)
    write_wav(os.path.join(folder, "unfinished.wav"), 44100, 0.05)
    with open(os.path.join(folder, "unfinished.wav"), "ab") as data:
        data.write(b"\0" * 3)  # a frame begun, not finished
    cut_short(os.path.join(folder, "unfinished.wav"), 0)
    write_wav(os.path.join(folder, "at-4000.wav"), 4000, 0.05)
    with open(os.path.join(folder, "text.wav"), "w") as text:
        text.write("not a wave file\n")
    os.mkdir(os.path.join(folder, "empty-folder"))
    os.mkdir(os.path.join(folder, "empty.vst3"))
    # Bundles whose library is where JUCE's hosting looks for it, but is no library, or a library
    # with no VST3 factory (a copy of the C maths library this Python has loaded).
    for name in ("fake", "no-factory"):
        os.makedirs(os.path.dirname(bundle_library(folder, name)))
    with open(bundle_library(folder, "fake"), "w") as text:
        text.write("not a library\n")
    with open("/proc/self/maps") as maps:
        maths = next(line.split()[-1] for line in maps if re.search(r"/libm[.-][^/]*$", line.strip()))
    shutil.copyfile(maths, bundle_library(folder, "no-factory"))
    os.mkfifo(os.path.join(folder, "fifo"))
    with socket.socket(socket.AF_UNIX) as listener:
        listener.bind(os.path.join(folder, "socket"))


def snapshot(folder):
    """Every file and folder under `folder`, with a digest of each file's bytes."""
    found = {}
    for root, folders, files in os.walk(folder):
        for name in folders:
            found[os.path.join(root, name)] = "folder"
        for name in files:
            path = os.path.join(root, name)
            mode = os.lstat(path).st_mode
            if not stat.S_ISREG(mode):
                found[path] = stat.S_IFMT(mode)
                continue
            with open(path, "rb") as data:
                found[path] = hashlib.sha256(data.read()).hexdigest()
    return found


def unserved_display():
    number = 7000
    while os.path.exists("/tmp/.X11-unix/X%d" % number) or os.path.exists("/tmp/.X%d-lock" % number):
        number += 1
    return ":%d" % number


FULL_DISK_BYTES = 64 * 1024


def fill_disk_at(size):
    """Makes every write beyond `size` bytes of a file fail (EFBIG), as a full disk would."""

    def limit():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))

    return limit


def cpu_seconds(seconds):
    """Kills the harness once it has used `seconds` of CPU time."""

    def limit():
        resource.setrlimit(resource.RLIMIT_CPU, (seconds, seconds))

    return limit


LIMITS = {"full disk": fill_disk_at(FULL_DISK_BYTES), "one CPU second": cpu_seconds(1)}


def run(host, bundle, fixtures, arguments, env, seconds, setting=None):
    """Runs the harness in an empty folder: (its result, seconds taken, what it wrote there, the
    samples in each WAV file of it, whether the fixture files changed); None for the result when it
    did not finish in time."""
    arguments = [os.path.join(fixtures, a[1:-1]) if a.startswith("{") else a for a in arguments]
    command = [host] + (arguments if not arguments[0].startswith("-") else [bundle] + arguments)
    before = snapshot(fixtures)
    with tempfile.TemporaryDirectory(prefix="sv-refused-") as folder:
        start = time.monotonic()
        try:
            done = subprocess.run(command, cwd=folder, env=env, capture_output=True, text=True, timeout=seconds,
                                  preexec_fn=LIMITS.get(setting))
        except subprocess.TimeoutExpired:
            done = None
        taken = time.monotonic() - start
        written = sorted(os.listdir(folder))
        samples = {}
        for name in written:
            if name.endswith(".wav"):
                try:
                    with wave.open(os.path.join(folder, name)) as wav:
                        samples[name] = wav.getnframes()
                except (EOFError, wave.Error) as error:
                    samples[name] = str(error)
    return done, taken, written, samples, snapshot(fixtures) != before


def check_refused(host, bundle, fixtures, arguments, names, env, setting):
    shown = " ".join(arguments) + (" (setting: %s)" % setting if setting else "")
    done, taken, written, _, changed = run(host, bundle, fixtures, arguments, env, REFUSED_SECONDS, setting)
    if done is None:
        return "%s: did not finish within %d s" % (shown, REFUSED_SECONDS)
    # A debug build of JUCE prints its version when the program starts, before anything of ours, and
    # once the plug-in has run, that its latency notice came from a thread other than the harness's
    # message thread: JUCE's plug-in side on Linux sends it from a message thread of its own.
    lines = [line for line in done.stderr.strip().splitlines()
             if not re.match(r"JUCE v\d|JUCE Assertion failure in juce_VST3PluginFormat\.cpp:\d+$", line)]
    problems = []
    if done.returncode != REFUSED_STATUS:
        problems.append("exit status %d, not %d" % (done.returncode, REFUSED_STATUS))
    if len(lines) != 1 or names not in lines[0]:
        problems.append("stderr is not one line naming %s" % names)
    if written or changed:
        problems.append("it wrote %s%s" % (written, ", and changed the files it named" if changed else ""))
    if problems:
        return "%s: %s\nstdout: %s\nstderr: %s" % (shown, "; ".join(problems), done.stdout, done.stderr)
    print("refused: %-48s %s (%.2f s)" % (shown, lines[0], taken))
    return None


def check_good(host, bundle, fixtures, arguments, writes, env, setting, says):
    shown = " ".join(arguments) + (" (setting: %s)" % setting if setting else "")
    done, taken, written, samples, _ = run(host, bundle, fixtures, arguments, env, GOOD_SECONDS)
    if done is None:
        return "%s: did not finish within %d s" % (shown, GOOD_SECONDS)
    missing = [text for text in says if text not in done.stdout + done.stderr]
    rendered = re.search(r"Rendered (\d+) samples", done.stdout)
    unlike = {name: count for name, count in samples.items() if rendered is None or count != int(rendered.group(1))}
    if done.returncode != 0 or written != writes or missing or unlike:
        return "%s: ended with %d, wrote %s and printed all but %s, not 0, %s and everything%s\nstdout: %s\nstderr: %s" % (
            shown, done.returncode, written, missing, writes,
            "; its WAV files hold other samples than it rendered: %s" % unlike if unlike else "", done.stdout, done.stderr)
    print("ran:     %-48s (%.2f s)" % (shown, taken))
    return None


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    host, bundle = sys.argv[1], sys.argv[2]
    failures = []
    with tempfile.TemporaryDirectory(prefix="sv-refused-fixtures-") as fixtures, contextlib.ExitStack() as stack:
        make_fixtures(fixtures)
        bare = stack.enter_context(BareDisplay()) if shutil.which("Xvfb") is not None else None
        settings = {
            None: dict(os.environ),
            "unset": {key: value for key, value in os.environ.items() if key != "DISPLAY"},
            "no server": dict(os.environ, DISPLAY=unserved_display()),
            "never answers": stack.enter_context(DeafDisplay()).env,
            "no window manager": bare.env if bare is not None else None,
            "full disk": dict(os.environ),
            "one CPU second": dict(os.environ),
        }
        for arguments, names, setting in REFUSED:
            if settings[setting] is None:
                print("skipped: %s (%s: Xvfb is not installed)" % (" ".join(arguments), setting))
                continue
            failures.append(check_refused(host, bundle, fixtures, arguments, names, settings[setting], setting))
        for arguments, writes, setting, says in GOOD:
            failures.append(check_good(host, bundle, fixtures, arguments, writes, settings[setting], setting, says))
    failures = [failure for failure in failures if failure]
    for failure in failures:
        print("FAILED:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
