#!/usr/bin/env bash
# Installs every Debian package the project needs. Idempotent. Run as a normal user, it asks for
# root only when a package is missing, and then only for apt-get, through sudo.
set -euo pipefail

packages=(
  build-essential cmake pkg-config ccache python3
  juce-modules-source
  nlohmann-json3-dev
  libgtest-dev googletest
  libfftw3-dev libmysofa-dev libcpp-httplib-dev
  libcurl4-gnutls-dev libxcursor-dev
  xvfb xauth openbox x11-apps x11-utils xdotool netpbm
  libgtk-3-dev libwebkit2gtk-4.0-dev
  chromium
)

# The editor page tests need npm (tests/ui/install.sh). A Node.js from elsewhere that already brings
# npm is used as it is; otherwise Debian's own (Node.js 18, which the driver pinned in tests/ui supports).
if ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps.sh: all packages present"
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null; then
  echo "install-deps.sh: missing packages: ${missing[*]}; installing them with sudo apt-get" >&2
  as_root=(sudo)
else
  echo "install-deps.sh: missing packages: ${missing[*]}; installing them needs root, and sudo is not" \
    "installed: run this script as root, then run the command again:" >&2
  echo "  cd $(printf %q "$(cd "$(dirname "$0")" && pwd)") && su -c 'bash install-deps.sh'" >&2
  exit 1
fi

apt_get() { "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "$@"; }
if ! { apt_get update -q && apt_get install -y -q --no-install-recommends "${missing[@]}"; }; then
  echo "install-deps.sh: could not install: ${missing[*]}" >&2
  exit 1
fi
