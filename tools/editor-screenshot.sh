#!/usr/bin/env bash
# Opens the editor of the built VST3 bundle on a private X display (Xvfb with openbox) and saves a
# screenshot of it; with --stress, then opens and closes it many times while every core is busy and
# reports the host's threads, descriptors, child processes and listening sockets before and after.
# Every wait has a time limit: the script ends whatever the host does.
#
#   tools/editor-screenshot.sh [--build DIR] [--out FILE.png] [--ui-h HEIGHT] [--stress CYCLES]
#
# Needs Xvfb, openbox, xdotool, xwd (x11-apps) and netpbm (tools/install-deps.sh installs them).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build"
out="$root/docs/editor.png"
height=""
cycles=0
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$(cd "$2" && pwd)"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --ui-h) height="$2"; shift 2 ;;
    --stress) cycles="$2"; shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--out FILE.png] [--ui-h HEIGHT] [--stress CYCLES]" >&2; exit 2 ;;
  esac
done

host="$build/tools/host/sonivale-host"
bundle="$(find "$build/plugin" -type d -name 'Sonivale Vevoved.vst3' -print -quit 2>/dev/null || true)"
[ -x "$host" ] && [ -n "$bundle" ] || { echo "build the project first (no $host or bundle under $build/plugin)" >&2; exit 1; }
for tool in Xvfb openbox xdotool xwd xwdtopnm pnmtopng xprop; do
  command -v "$tool" >/dev/null || { echo "$tool is missing; run tools/install-deps.sh" >&2; exit 1; }
done

work="$(mktemp -d -t sv-editor-XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# wait_until SECONDS WHAT COMMAND...: runs COMMAND until it succeeds, at most SECONDS long.
wait_until() {
  local seconds="$1" what="$2"; shift 2
  local end=$((SECONDS + seconds))
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $end ] || { echo "gave up waiting for $what" >&2; return 1; }
    sleep 0.1
  done
}

# Never :0: a JUCE program started without DISPLAY connects to :0 and exits when that display ends.
for number in $(seq 90 189); do
  Xvfb ":$number" -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
  xvfb=$!
  until [ -s "$work/display" ] || ! kill -0 "$xvfb" 2>/dev/null; do sleep 0.1; done
  [ -s "$work/display" ] && break
done
pids+=($xvfb)
wait_until 10 "Xvfb" test -s "$work/display"
export DISPLAY=":$(head -n1 "$work/display")"
openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)
wait_until 10 "openbox" sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"'

export SONIVALE_ANALYTICS_BASE="http://127.0.0.1:9" SONIVALE_SERVICE_BASE="http://127.0.0.1:9"
export HOME="$work" XDG_CONFIG_HOME="$work" XDG_CACHE_HOME="$work" XDG_DATA_HOME="$work"
export SONIVALE_EDITOR_TRACE="$work/trace"

arguments=(--editor 30)
[ -z "$height" ] || arguments+=(--ui-h "$height")
timeout -k 5 60 "$host" "$bundle" "${arguments[@]}" >"$work/host.out" 2>&1 &
hostpid=$!
pids+=($hostpid)
wait_until 30 "the page to load" grep -q "^answer getPluginState" "$work/trace" || { cat "$work/host.out" >&2; exit 1; }
sleep 1.5  # the panel fades in and the meters settle
window="$(xdotool search --name 'Sonivale Vevoved' | head -n1)"
mkdir -p "$(dirname "$out")"
xwd -silent -id "$window" | xwdtopnm 2>/dev/null | pnmtopng >"$out"
grep "^editor open at" "$work/host.out"
echo "saved $out"
kill "$hostpid" 2>/dev/null || true
wait "$hostpid" 2>/dev/null || true

if [ "$cycles" -gt 0 ]; then
  cores="$(nproc)"
  echo "opening and closing the editor $cycles times with $cores busy cores"
  for _ in $(seq "$cores"); do
    sh -c 'while :; do :; done' &
    pids+=($!)
  done
  : >"$work/trace"
  status=0
  timeout -k 10 $((cycles * 15 + 60)) "$host" "$bundle" --editor 2 --cycles "$cycles" --report-resources \
    >"$work/host.out" 2>&1 || status=$?
  grep "^resources" "$work/host.out" || true
  echo "editor openings: $(grep -c '^editor open at' "$work/host.out"), pages loaded: $(grep -c '^answer getPluginState' "$work/trace"), shown as unavailable: $(grep -c '^unavailable' "$work/trace" || true)"
  if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
    echo "the host did not finish in time" >&2
    exit 1
  fi
  [ "$status" -eq 0 ] || { cat "$work/host.out" >&2; exit "$status"; }
fi
