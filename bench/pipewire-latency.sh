#!/usr/bin/env bash
# Camera-to-screen latency and capture CPU of glyphcam through PipeWire beside
# Video4Linux, in one run: the same stamped 640x480 YUY2 picture at 30 fps,
# once from the emulated camera (GLYPHCAM_CAPTURE=v4l2, as bench/latency.sh)
# and once from our synthetic PipeWire camera (pw_camera) in a private
# session (GLYPHCAM_CAPTURE=pipewire), in ROUNDS rounds that alternate which
# route goes first (v4l2 pipewire, pipewire v4l2, ...), so that a machine
# that gets busier or quieter during the run weighs on both alike.
#
# Each round, on each route: glyphcam in its window shows WARMUP new frames,
# then measures FRAMES (the probe, bench/latency_probe.cpp, preloaded); then
# the grabber alone, without a window, does the same (bench/handover.cpp):
# the route's own share of the latency, free of the drawing loop, whose phase
# against the camera's clock moves a run's figures by up to a frame of
# drawing. Printed per route: every measured frame of every round pooled
# (median, p90, p99, max, mean), each round's medians, and CPU per camera
# frame (medians over the rounds) of the capture threads, of glyphcam's
# drawing thread and, for PipeWire, of the daemon, the session manager and
# the camera process; then PipeWire against Video4Linux, each figure taken
# within a round and the median of those given. Needs a display (it runs
# itself under xvfb-run when DISPLAY is unset) and a build with tests and
# benchmarks.
# Usage: bench/pipewire-latency.sh [BUILD_DIR] [FRAMES] [ROUNDS]   (build 150 8)
# WARMUP=N sets the frames shown before measuring (30); KEEP=1 keeps the
# run's folder (every latency, and what glyphcam said) and prints its name.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
frames=${2:-150}
rounds=${3:-8}
warmup=${WARMUP:-30}
if [[ -z "${DISPLAY:-}" ]]; then
    exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp -noreset" "$0" "$build" "$frames" "$rounds"
fi
for f in "$build/app/glyphcam" "$build/bench/liblatency_probe.so" "$build/bench/bench_handover" \
    "$build/tests/camera/libemucam.so" "$build/tests/pipewire/pw_camera"; do
    [[ -e "$f" ]] || {
        echo "missing $f: build glyphcam, latency_probe, bench_handover, emucam and pw_camera" >&2
        exit 2
    }
done
for f in /usr/bin/pipewire /usr/bin/wireplumber /usr/bin/dbus-daemon; do
    [[ -x "$f" ]] || {
        echo "missing $f: scripts/deps.sh --tests installs a PipeWire session" >&2
        exit 2
    }
done
dir=$(mktemp -d)
source bench/lib/pipewire_session.sh
trap 'stop; if [[ -n "${KEEP:-}" ]]; then echo "kept in $dir"; else rm -rf "$dir"; fi' EXIT

start_daemon "$dir/pw"
# shellcheck disable=SC2046
env $(session_env "$dir/pw") "$build/tests/pipewire/pw_camera" bench.cam "Bench Camera" \
    YUY2 640x480 1 "$dir/pw/control" >"$dir/camera.out" 2>&1 &
pids+=($!)
camera_pid=$!
for _ in $(seq 500); do grep -q started "$dir/camera.out" && break; sleep 0.02; done
sleep 1 # the node is announced to every client

printf 'root = %s/root\ncontrol = %s/control\nlog = %s/log\n[camera]\nformat = YUYV 640x480\nfps = 30\n' \
    "$dir" "$dir" "$dir" >"$dir/emucam.conf"

# run ROUTE ROUND: one glyphcam run on that route; its figures in $dir/ROUTE.ROUND.*
run() {
    local route=$1 round=$2 preload others=""
    if [[ $route == v4l2 ]]; then
        preload="$build/tests/camera/libemucam.so:$build/bench/liblatency_probe.so"
    else
        preload="$build/bench/liblatency_probe.so"
        others="pipewire=$(session_pid pipewire) wireplumber=$(session_pid wireplumber)"
        others+=" camera=$camera_pid"
    fi
    # A run that never shows a picture (the X server refused it) is tried again.
    for _ in 1 2 3; do
        # The preload goes on glyphcam itself: a wrapper such as timeout would
        # take the emulated camera for itself.
        # shellcheck disable=SC2046
        timeout 120 env $(session_env "$dir/pw") XDG_CONFIG_HOME="$dir/xdg" \
            GLYPHCAM_CAPTURE="$route" EMUCAM_CONFIG="$dir/emucam.conf" \
            GLYPHCAM_LATENCY_FRAMES="$frames" GLYPHCAM_LATENCY_WARMUP="$warmup" \
            GLYPHCAM_LATENCY_OUT="$dir/$route.$round.ms" GLYPHCAM_LATENCY_PIDS="$others" \
            LD_PRELOAD="$preload" "$build/app/glyphcam" 2>"$dir/$route.$round.err" >/dev/null \
            </dev/null || true
        grep -q '^latency:' "$dir/$route.$round.err" && return
    done
    echo "  $route, round $round: no result; glyphcam said:" >&2
    sed 's/^/    /' "$dir/$route.$round.err" >&2
}

# grab ROUTE ROUND: camera to grabber on that route, without a window
# (bench/handover.cpp); the latencies in $dir/ROUTE.ROUND.grab.ms.
grab() {
    local route=$1 round=$2 preload=""
    [[ $route == v4l2 ]] && preload="$build/tests/camera/libemucam.so"
    # shellcheck disable=SC2046
    timeout 120 env $(session_env "$dir/pw") XDG_CONFIG_HOME="$dir/xdg" \
        EMUCAM_CONFIG="$dir/emucam.conf" GLYPHCAM_LATENCY_OUT="$dir/$route.$round.grab.ms" \
        LD_PRELOAD="$preload" "$build/bench/bench_handover" "$route" "$frames" "$warmup" \
        >/dev/null 2>"$dir/$route.$round.grab.err" </dev/null ||
        sed "s/^/  $route, round $round, without a window: /" "$dir/$route.$round.grab.err" >&2
}

# The median of the numbers on standard input, or "-".
median() {
    sort -g | awk '{ v[NR] = $1 } END {
        if (!NR) { printf "-"; exit }
        m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf((m >= 100 || m <= -100) ? "%.0f" : "%.3g", m) }'
}
# The median of one run's latencies (KIND "" the window's, ".grab" without).
run_median() {
    [[ -s "$dir/$1.$2${3:-}.ms" ]] && median <"$dir/$1.$2${3:-}.ms" || echo -
}
# The mean of one run's latencies without a window (whole milliseconds
# each: the mean sees differences the median cannot).
run_mean() {
    [[ -s "$dir/$1.$2.grab.ms" ]] || return 0
    awk '{ s += $1 } END { if (NR) print s / NR }' "$dir/$1.$2.grab.ms"
}
# Median, p90, p99, max and mean of every latency of a route (KIND as
# above), all rounds pooled.
pooled() {
    local files=()
    for ((r = 1; r <= rounds; r++)); do
        [[ -s "$dir/$1.$r${2:-}.ms" ]] && files+=("$dir/$1.$r${2:-}.ms")
    done
    ((${#files[@]})) || { echo "no result"; return; }
    cat "${files[@]}" | sort -n | awk '
        function at(q,  i) { i = int(q * NR) + 1; return v[i > NR ? NR : i] }
        { v[NR] = $1; s += $1 }
        END {
            printf "median %d ms, p90 %d ms, p99 %d ms, max %d ms, mean %.1f ms (%d frames)\n",
                at(0.5), at(0.9), at(0.99), v[NR], s / NR, NR }'
}
# cpu ROUTE ROUND THREADS...: microseconds a camera frame of those threads (or
# "process NAME"s) together in one run, or nothing.
cpu() {
    local route=$1 round=$2
    shift 2
    local what
    for what in "$@"; do
        sed -n "s/^cpu: $what \([0-9.]*\) us\/frame$/\1/p" "$dir/$route.$round.err" 2>/dev/null
    done | awk '{ s += $1; n++ } END { if (n) print s }'
}
# The median over the rounds of cpu ROUTE - THREADS...
cpu_median() {
    local route=$1 r
    shift
    for ((r = 1; r <= rounds; r++)); do cpu "$route" "$r" "$@"; done | median
}
# ratio KIND: PipeWire over Video4Linux within each round, the median of those.
ratio() {
    local r a b
    for ((r = 1; r <= rounds; r++)); do
        case $1 in
        latency) a=$(run_median pipewire "$r") b=$(run_median v4l2 "$r") ;;
        difference) a=$(run_median pipewire "$r") b=$(run_median v4l2 "$r") ;;
        grab) a=$(run_mean pipewire "$r") b=$(run_mean v4l2 "$r") ;;
        cpu) a=$(cpu pipewire "$r" "${pw_capture[@]}") b=$(cpu v4l2 "$r" "${v4l2_capture[@]}") ;;
        esac
        [[ -n "$a" && -n "$b" && "$a" != - && "$b" != - ]] || continue
        if [[ $1 == difference || $1 == grab ]]; then
            awk -v a="$a" -v b="$b" 'BEGIN { print a - b }'
        else
            awk -v a="$a" -v b="$b" 'BEGIN { if (b > 0) print a / b }'
        fi
    done | median
}

echo "camera-to-screen latency, 640x480 YUY2 at 30 fps: $rounds rounds of $frames frames" \
    "(after $warmup), each route once a round"
for ((r = 1; r <= rounds; r++)); do
    if ((r % 2)); then order="v4l2 pipewire"; else order="pipewire v4l2"; fi
    for route in $order; do
        run "$route" "$r"
        grab "$route" "$r"
    done
    echo "  round $r ($order): median v4l2 $(run_median v4l2 "$r") ms," \
        "pipewire $(run_median pipewire "$r") ms; without a window v4l2" \
        "$(run_median v4l2 "$r" .grab) ms, pipewire $(run_median pipewire "$r" .grab) ms"
done

# The capture threads of each route in glyphcam. Video4Linux: the worker.
# PipeWire: its loop (the worker, where frames are converted; the kernel
# keeps 15 characters of its name) and the context's data thread, which
# PipeWire leaves unnamed (so it has the program's name) and which wakes for
# each graph cycle and hands the frame to the loop.
v4l2_capture=("thread capture-v4l2")
pw_capture=("thread capture-pipewir" "thread glyphcam")
echo "camera to screen:"
echo "  v4l2:     $(pooled v4l2)"
echo "  pipewire: $(pooled pipewire)"
echo "camera to grabber, without a window:"
echo "  v4l2:     $(pooled v4l2 .grab)"
echo "  pipewire: $(pooled pipewire .grab)"
echo "CPU per camera frame, median of the rounds, in microseconds:"
echo "  v4l2:     capture worker $(cpu_median v4l2 "${v4l2_capture[@]}");" \
    "drawing thread $(cpu_median v4l2 'thread main');" \
    "the emulated camera, in glyphcam $(cpu_median v4l2 'thread emucam')"
echo "  pipewire: capture $(cpu_median pipewire "${pw_capture[@]}") (worker" \
    "$(cpu_median pipewire "${pw_capture[0]}"), data thread $(cpu_median pipewire "${pw_capture[1]}"));" \
    "drawing thread $(cpu_median pipewire 'thread main')"
echo "            daemon $(cpu_median pipewire 'process pipewire'), session manager" \
    "$(cpu_median pipewire 'process wireplumber') (together" \
    "$(cpu_median pipewire 'process pipewire' 'process wireplumber'));" \
    "the synthetic camera's process $(cpu_median pipewire 'process camera')"
echo "pipewire against v4l2, the median of each round's own: camera to screen, median" \
    "x$(ratio latency), $(ratio difference) ms apart (goal: within 5 ms); camera to" \
    "grabber, mean $(ratio grab) ms apart; capture CPU a frame x$(ratio cpu)"
