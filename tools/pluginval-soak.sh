#!/usr/bin/env bash
# Runs Tracktion's pluginval on a built VST3 bundle many times, first with every core busy, then
# on a quiet machine, and sums up what failed. A validator that passes once says little about
# timing; this shows how often a check fails and with which messages.
#
# Builds nothing of the project's and needs no root. Every process it starts (the busy load, the
# private X display, pluginval) is ended and reaped when it stops, also on Ctrl-C.
set -uo pipefail

usage() {
  cat <<'EOF'
usage: tools/pluginval-soak.sh [options] [BUNDLE] [-- PLUGINVAL-OPTIONS...]

Runs "pluginval --strictness-level 10 --validate-in-process --skip-gui-tests BUNDLE" one run at a
time: BUSY runs with one busy process per core (started and ended by this script), then QUIET
runs without. Keeps the log of every failing run and prints the runs, the failures of each phase
and the distinct failure lines of pluginval ("!!!" and "FAILED" lines, each prefixed with the test
it came from) with the number of runs that showed it. Exits 0 only when no run failed.

  BUNDLE              the built "Sonivale Vevoved.vst3" folder     (or $SOAK_BUNDLE)
  --pluginval PATH    the pluginval program                        (or $PLUGINVAL)
  --busy N            runs with every core busy, default 100       (or $SOAK_BUSY)
  --quiet M           runs without load, default 20                (or $SOAK_QUIET)
  --logs DIR          where failing runs' logs go, default a new folder in $TMPDIR or /tmp
  --with-editor       include pluginval's editor tests; they run on a private Xvfb display
                      with openbox (both must be installed; tools/install-deps.sh does)
  -- OPTIONS...       passed on to pluginval, e.g. -- --random-seed 0x3e9c12d --timeout-ms 60000

pluginval is a test tool built outside this tree from its public sources
(https://github.com/Tracktion/pluginval); its newest commit builds against Debian's JUCE 7. In a
folder outside the repository, clone it as pv/:

  git clone --depth 1 https://github.com/Tracktion/pluginval pv

write this CMakeLists.txt beside pv/:

  cmake_minimum_required(VERSION 3.22)
  project(pvwrap)
  find_package(JUCE CONFIG REQUIRED)
  set(PLUGINVAL_FETCH_JUCE OFF CACHE BOOL "" FORCE)
  add_subdirectory(pv)
  target_compile_definitions(pluginval PRIVATE JUCE_USE_FLAC=0 JUCE_USE_OGGVORBIS=0)
  get_target_property(pv_defs pluginval COMPILE_DEFINITIONS)
  list(TRANSFORM pv_defs REPLACE "^JUCE_PLUGINHOST_LADSPA=1$" "JUCE_PLUGINHOST_LADSPA=0")
  set_target_properties(pluginval PROPERTIES COMPILE_DEFINITIONS "${pv_defs}")

and build it; the program is build/pv/pluginval_artefacts/Release/pluginval:

  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release && cmake --build build -j8

(The LADSPA lines turn off LADSPA hosting, which needs ladspa.h from ladspa-sdk and is not used.)
EOF
}

fail_usage() {
  echo "pluginval-soak: $*" >&2
  echo "run with --help for usage" >&2
  exit 2
}

pluginval="${PLUGINVAL:-}"
bundle="${SOAK_BUNDLE:-}"
busy_runs="${SOAK_BUSY:-100}"
quiet_runs="${SOAK_QUIET:-20}"
logs=""
with_editor=0
extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) usage; exit 0 ;;
    --pluginval) [ $# -ge 2 ] || fail_usage "--pluginval needs a path"; pluginval="$2"; shift 2 ;;
    --busy) [ $# -ge 2 ] || fail_usage "--busy needs a number"; busy_runs="$2"; shift 2 ;;
    --quiet) [ $# -ge 2 ] || fail_usage "--quiet needs a number"; quiet_runs="$2"; shift 2 ;;
    --logs) [ $# -ge 2 ] || fail_usage "--logs needs a folder"; logs="$2"; shift 2 ;;
    --with-editor) with_editor=1; shift ;;
    --) shift; extra=("$@"); break ;;
    -*) fail_usage "unknown option $1" ;;
    *) bundle="$1"; shift ;;
  esac
done

[ -n "$pluginval" ] || fail_usage "no pluginval program: give --pluginval PATH or set PLUGINVAL"
{ [ -f "$pluginval" ] && [ -x "$pluginval" ]; } || fail_usage "pluginval program not found or not executable: $pluginval"
[ -n "$bundle" ] || fail_usage "no bundle: give the built .vst3 folder or set SOAK_BUNDLE"
[ -d "$bundle" ] || fail_usage "bundle folder not found: $bundle"
[[ "$busy_runs" =~ ^[0-9]+$ ]] || fail_usage "--busy wants a whole number, not '$busy_runs'"
[[ "$quiet_runs" =~ ^[0-9]+$ ]] || fail_usage "--quiet wants a whole number, not '$quiet_runs'"
[ $((busy_runs + quiet_runs)) -gt 0 ] || fail_usage "nothing to run: --busy and --quiet are both 0"
if [ "$with_editor" = 1 ]; then
  for tool in Xvfb openbox xprop; do
    command -v "$tool" >/dev/null || fail_usage "$tool is missing (needed by --with-editor); run tools/install-deps.sh"
  done
fi
pluginval="$(cd "$(dirname "$pluginval")" && pwd)/$(basename "$pluginval")"
bundle="$(cd "$bundle" && pwd)"

# pluginval takes any of its options from an environment variable of the same name too; a stray
# one (say SKIP_GUI_TESTS or REPEAT) would change every run, so options come from here alone.
unset STRICTNESS_LEVEL RANDOM_SEED TIMEOUT_MS VERBOSE SKIP_GUI_TESTS DATA_FILE OUTPUT_DIR \
  OUTPUT_FILENAME REPEAT RANDOMISE SAMPLE_RATES BLOCK_SIZES VST3VALIDATOR

# A hang that pluginval's own per-test timeout does not catch ends the run after this long.
run_limit=300

work="$(mktemp -d -t pluginval-soak-work.XXXXXX)" || exit 1
made_logs=0
if [ -z "$logs" ]; then
  logs="$(mktemp -d -t "pluginval-soak.$(date +%Y%m%d-%H%M%S).XXXXXX")" || { rm -rf "$work"; exit 1; }
  made_logs=1
else
  mkdir -p "$logs" || { rm -rf "$work"; exit 1; }
  logs="$(cd "$logs" && pwd)"
fi

run_pid=""
load_pids=()
display_pids=()

# stop PIDS...: asks each to end, gives it five seconds, then kills it; reaps them all.
stop() {
  [ $# -gt 0 ] || return 0
  kill -TERM "$@" 2>/dev/null
  for pid in "$@"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  return 0
}

cleanup() {
  trap '' INT TERM HUP
  trap - EXIT
  # timeout(1) passes the signal on to pluginval and whatever pluginval started, and kills them
  # all ten seconds later if they are still there; it ends then too.
  if [ -n "$run_pid" ]; then
    kill -TERM "$run_pid" 2>/dev/null
    wait "$run_pid" 2>/dev/null
  fi
  stop "${load_pids[@]}"
  stop "${display_pids[@]}"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'echo; echo "pluginval-soak: interrupted" >&2; exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# The plug-in reports each load to its analytics service and asks its update service; the soak
# loads it hundreds of times, so those requests go to the discard port, as in the tests. Its
# settings and diagnostic log switch are read from a home folder of its own, so a log.html in
# the user's config folder does not add disk writes to what is measured.
export SONIVALE_ANALYTICS_BASE="${SONIVALE_ANALYTICS_BASE:-http://127.0.0.1:9}"
export SONIVALE_SERVICE_BASE="${SONIVALE_SERVICE_BASE:-http://127.0.0.1:9}"
mkdir -p "$work/home"
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/home/.cache" \
  XDG_DATA_HOME="$work/home/.local/share"

options=(--strictness-level 10 --validate-in-process)

if [ "$with_editor" = 1 ]; then
  # Never :0: a JUCE program started without DISPLAY connects to :0 and exits when that display ends.
  for number in $(seq 90 189); do
    : >"$work/display"
    Xvfb ":$number" -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
    xvfb=$!
    until [ -s "$work/display" ] || ! kill -0 "$xvfb" 2>/dev/null; do sleep 0.1; done
    if [ -s "$work/display" ]; then
      display_pids+=("$xvfb")
      break
    fi
    wait "$xvfb" 2>/dev/null
  done
  [ -s "$work/display" ] || { echo "pluginval-soak: Xvfb did not start" >&2; exit 1; }
  DISPLAY=":$(head -n1 "$work/display")"
  export DISPLAY
  openbox --sm-disable >/dev/null 2>&1 &
  display_pids+=("$!")
  for _ in $(seq 100); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
    sleep 0.1
  done
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" \
    || { echo "pluginval-soak: openbox did not start on $DISPLAY" >&2; exit 1; }
  editor_note="editor tests on $DISPLAY (Xvfb + openbox)"
else
  options+=(--skip-gui-tests)
  editor_note="editor tests skipped"
fi

cores="$(nproc)"
echo "pluginval soak of $bundle"
echo "  $pluginval ${options[*]}${extra[*]:+ ${extra[*]}}"
echo "  $editor_note; $busy_runs runs with $cores busy processes, then $quiet_runs quiet runs"
echo "  failing runs' logs go to $logs"

: >"$work/lines"
declare -A runs=([busy]=0 [quiet]=0) failures=([busy]=0 [quiet]=0)

# failure_lines LOG: pluginval's "!!!" and "FAILED" lines of one run, once each, a test's own
# lines prefixed with the test's name and without the running number of the check.
failure_lines() {
  awk '
    /^Starting tests in: / { test = substr($0, 20); sub(/^pluginval \/ /, "", test); sub(/\.\.\.$/, "", test); next }
    /^Completed tests in / { test = ""; next }
    /^\*\*\* FAILED$/ { print; next }
    /!!!|FAILED/ {
      line = $0
      sub(/^!!! Test [0-9]+ failed/, "!!! Test failed", line)
      print (test != "" ? test ": " : "") line
    }' "$1" | sort -u
}

# run_phase NAME COUNT
run_phase() {
  local phase="$1" count="$2" i status log seed
  for ((i = 1; i <= count; i++)); do
    log="$work/run.log"
    timeout -k 10 "$run_limit" "$pluginval" "${options[@]}" "${extra[@]}" "$bundle" >"$log" 2>&1 &
    run_pid=$!
    wait "$run_pid"
    status=$?
    run_pid=""
    runs[$phase]=$((runs[$phase] + 1))
    failure_lines "$log" >"$work/run.lines"
    if [ "$status" -eq 0 ] && ! grep -q "FAILED\|^!!! Test" "$log"; then
      cat "$work/run.lines" >>"$work/lines"  # warnings of a passing run, if any
      progress "$phase" "$i" "$count"
      continue
    fi
    failures[$phase]=$((failures[$phase] + 1))
    if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
      echo "(run did not finish within ${run_limit}s)" >>"$work/run.lines"
    elif [ ! -s "$work/run.lines" ]; then
      echo "(exit status $status without a failure line)" >>"$work/run.lines"
    fi
    cat "$work/run.lines" >>"$work/lines"
    seed="$(sed -n 's/^Random seed: //p' "$log" | head -n1)"
    mv "$log" "$logs/$phase-$(printf %03d "$i").log"
    echo "  $phase run $i/$count failed (exit $status, seed ${seed:-unknown}): $logs/$phase-$(printf %03d "$i").log"
    progress "$phase" "$i" "$count"
  done
}

# progress PHASE DONE COUNT: a line every ten runs and at the end of the phase.
progress() {
  if [ $(($2 % 10)) -eq 0 ] || [ "$2" -eq "$3" ]; then
    echo "  $1: $2/$3 runs, ${failures[$1]} failed"
  fi
}

if [ "$busy_runs" -gt 0 ]; then
  for _ in $(seq "$cores"); do
    sh -c 'while :; do :; done' &
    load_pids+=("$!")
  done
  echo "busy phase: $busy_runs runs"
  run_phase busy "$busy_runs"
  stop "${load_pids[@]}"
  load_pids=()
fi
if [ "$quiet_runs" -gt 0 ]; then
  echo "quiet phase: $quiet_runs runs"
  run_phase quiet "$quiet_runs"
fi

total=$((failures[busy] + failures[quiet]))
echo
echo "runs: $((runs[busy] + runs[quiet])) (busy ${runs[busy]}, quiet ${runs[quiet]})"
echo "failed runs: busy ${failures[busy]} of ${runs[busy]}, quiet ${failures[quiet]} of ${runs[quiet]}"
if [ -s "$work/lines" ]; then
  echo "distinct \"!!!\" and \"FAILED\" lines (number of runs that showed each):"
  sort "$work/lines" | uniq -c | sort -k1,1nr -k2
fi
if [ "$total" -gt 0 ]; then
  echo "logs of the failing runs: $logs"
  exit 1
fi
echo "no run failed"
[ "$made_logs" = 0 ] || rmdir "$logs" 2>/dev/null
exit 0
