#!/usr/bin/env bash
# Runs every test on a fresh machine: installs what is missing, then builds and tests twice,
# once as shipped (build/) and once under AddressSanitizer and UndefinedBehaviorSanitizer
# (build-sanitize/). ctest is the runner.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

bash "$root/tools/install-deps.sh"

# The editor page tests drive Debian's chromium with an npm driver pinned in tests/ui.
bash "$root/tests/ui/install.sh"

run_suite() {
  local dir=$1
  shift
  cmake -S "$root" -B "$root/$dir" "$@"
  cmake --build "$root/$dir" -j "$jobs"
  (cd "$root/$dir" && ctest --output-on-failure -j "$jobs" --timeout 600)
}

run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_suite build-sanitize -DCMAKE_BUILD_TYPE=Debug -DSV_SANITIZE=ON
