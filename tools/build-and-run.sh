#!/usr/bin/env bash
# The main job on a fresh machine: installs what is missing and builds the project (release).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/tools/install-deps.sh"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$root/build" -j "$(nproc)"
echo "Built into $root/build"
