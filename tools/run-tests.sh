#!/usr/bin/env bash
# Runs every test on a fresh machine: installs what is missing, then builds and tests three times:
# as shipped (build/), under AddressSanitizer and UndefinedBehaviorSanitizer (build-sanitize/),
# and the tests that run more than one thread (ctest label "threads") under ThreadSanitizer
# (build-tsan/, which builds only what those tests need). ctest is the runner.
# Runs as the user who owns the checkout (tools/prepare.sh says how sudo is handled).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

source "$root/tools/prepare.sh"
install_deps_as_caller "$root/tools/run-tests.sh" "$@"
require_own_folders build build-sanitize build-tsan tests/ui/node_modules

# quote_for_sanitizers <variable> <path>: sets <variable> to <path> as one value of a sanitizer's
# option string, which splits values at spaces, colons and commas unless they are quoted. Checked
# before anything is built: a path may hold either kind of quote, not both.
quote_for_sanitizers() {
  case "$2" in
    *\"*\'* | *\'*\"*)
      echo "run-tests.sh: the sanitizers cannot read a file whose path holds both ' and \": $2" >&2
      exit 1 ;;
    *\"*) printf -v "$1" "'%s'" "$2" ;;
    *) printf -v "$1" '"%s"' "$2" ;;
  esac
}
quote_for_sanitizers lsan_suppressions "$root/tools/lsan.supp"
quote_for_sanitizers tsan_suppressions "$root/tools/tsan.supp"

# The editor page tests drive Debian's chromium with an npm driver pinned in tests/ui.
bash "$root/tests/ui/install.sh"

# run_suite <build folder> <build target> <ctest arguments...> -- <cmake arguments...>
run_suite() {
  local dir=$1 target=$2
  shift 2
  local ctest_args=()
  while [[ $1 != -- ]]; do
    ctest_args+=("$1")
    shift
  done
  shift
  cmake -S "$root" -B "$root/$dir" "$@"
  cmake --build "$root/$dir" -j "$jobs" --target "$target"
  (cd "$root/$dir" && ctest --output-on-failure -j "$jobs" --timeout 600 "${ctest_args[@]}")
}

run_suite build all -- -DCMAKE_BUILD_TYPE=RelWithDebInfo

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS="suppressions=$lsan_suppressions"
run_suite build-sanitize all -- -DCMAKE_BUILD_TYPE=Debug -DSV_SANITIZE=ON

# ignore_noninstrumented_modules: inside system libraries built without ThreadSanitizer (cpp-httplib,
# libstdc++) TSan sees only their calls to the C library, none of their own atomics, and reports
# races it cannot judge (two cpp-httplib server threads, without any code of ours, are enough).
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1:suppressions=$tsan_suppressions"
# The tests that open the editor run in the two builds above: the editor's browser rests on GTK and
# WebKit, whose libraries are not built for ThreadSanitizer.
run_suite build-tsan sv_thread_tests -L threads -E '^(editor_in_host|host_editor_audio)$' -- -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSV_SANITIZE=thread
