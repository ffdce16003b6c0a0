#!/usr/bin/env bash
# The main job on a fresh machine: installs what is missing, builds the VST3 plug-in, installs it
# into ~/.vst3 and runs a demo signal through the installed bundle with the host harness.
# Run it as the user whose plug-in folder it fills (tools/prepare.sh says how sudo is handled).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
source "$root/tools/prepare.sh"
install_deps_as_caller "$root/tools/build-and-run.sh" "$@"
require_own_folders build

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$(nproc)" --target SonivaleVevoved_VST3 SonivaleVevoved_Standalone sonivale-host

bundle=$(find "$build/plugin/SonivaleVevoved_artefacts" -maxdepth 3 -type d -name "Sonivale Vevoved.vst3" | head -n 1)
mkdir -p "$HOME/.vst3"
rm -rf "$HOME/.vst3/Sonivale Vevoved.vst3"
cp -r "$bundle" "$HOME/.vst3/"
echo "Installed $HOME/.vst3/Sonivale Vevoved.vst3"

"$build/tools/host/sonivale-host" "$HOME/.vst3/Sonivale Vevoved.vst3" --info
"$build/tools/host/sonivale-host" "$HOME/.vst3/Sonivale Vevoved.vst3" --out "$build/sonivale-demo.wav" --seconds 4
