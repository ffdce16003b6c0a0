#!/usr/bin/env python3
"""Runs one command on a private X display (Xvfb and openbox), for the harness checks that open
the plug-in's editor.

    on_display.py <program> [arguments...]

The command runs with DISPLAY set, HOME and the XDG folders in a fresh temporary folder, and the
plug-in's network services pointed at a closed port; its exit code is this script's. Exits 77
(skipped) when Xvfb is not installed.
"""

import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "integration"))
from editor_in_host import SKIPPED, Display, Failure  # noqa: E402

# Longer than any run the harness tests ask for; the command is killed after it.
COMMAND_SECONDS = 300


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    if shutil.which("Xvfb") is None:
        print("SKIPPED: Xvfb is not installed (tools/install-deps.sh installs it)")
        return SKIPPED
    for tool in ("openbox", "xprop"):
        if shutil.which(tool) is None:
            print("%s is missing; tools/install-deps.sh installs it" % tool)
            return 1
    with tempfile.TemporaryDirectory(prefix="sv-display-") as folder:
        try:
            with Display() as display:
                env = dict(display.env, HOME=folder, XDG_CONFIG_HOME=folder, XDG_CACHE_HOME=folder,
                           XDG_DATA_HOME=folder, SONIVALE_ANALYTICS_BASE="http://127.0.0.1:9",
                           SONIVALE_SERVICE_BASE="http://127.0.0.1:9")
                return subprocess.run(sys.argv[1:], env=env, timeout=COMMAND_SECONDS).returncode
        except subprocess.TimeoutExpired:
            print("FAILED: %s did not finish within %d s" % (sys.argv[1], COMMAND_SECONDS))
            return 1
        except Failure as failure:
            print("FAILED:", failure)
            return 1


if __name__ == "__main__":
    sys.exit(main())
