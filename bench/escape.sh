#!/usr/bin/env bash
# From Escape to glyphcam's exit while the emulated camera's driver blocks
# 10 s in every call, glyphcam being inside a reconnect (unplugged, plugged
# back, 1 s into the first slow call): the user's wait when a camera hangs.
# The time runs from the key event's delivery (xdotool returned) to the
# process's end. Needs a display (run it under xvfb-run) and a build with
# tests and benchmarks.
# Usage: bench/escape.sh [BUILD_DIR] [RUNS]
set -euo pipefail
build=${1:-build}
runs=${2:-10}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
now_ms() {
    local t=${EPOCHREALTIME/./}
    echo $((t / 1000))
}

times=()
for ((i = 0; i < runs; i++)); do
    printf 'control = %s/control\n[camera]\n' "$dir" >"$dir/config"
    rm -f "$dir/control"
    env XDG_CONFIG_HOME="$dir/xdg" EMUCAM_CONFIG="$dir/config" \
        LD_PRELOAD="$build/tests/camera/libemucam.so" \
        "$build/app/glyphcam" 2>"$dir/err" >/dev/null </dev/null &
    pid=$!
    # Keys go to the window under the pointer.
    window=$(timeout 20 xdotool search --sync --onlyvisible --pid $pid | head -1)
    xdotool windowmove "$window" 0 0 mousemove 20 20
    sleep 2
    for line in "set 0 slow = *:10000" "unplug 0"; do echo "$line" >"$dir/control"; done
    sleep 0.3
    echo "replug 0" >"$dir/control"
    sleep 1
    xdotool key Escape
    sent=$(now_ms)
    # A hang ends the run at 10 s, not the benchmark.
    (sleep 10 && kill -9 $pid) 2>/dev/null &
    watchdog=$!
    wait $pid || true
    times+=($(($(now_ms) - sent)))
    kill $watchdog 2>/dev/null || true
done
sorted=($(printf '%s\n' "${times[@]}" | sort -n))
n=${#sorted[@]}
echo "Escape to exit, driver blocking 10 s a call, $n runs: median ${sorted[n / 2]} ms," \
    "max ${sorted[n - 1]} ms (goal: 250 ms); all: ${times[*]}"
