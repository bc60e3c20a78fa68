#!/usr/bin/env bash
# Camera-to-screen latency of glyphcam on an emulated camera: the camera
# stamps each frame's capture time into its picture, and at each buffer swap
# a probe decodes which frame is about to be shown. Also the longest frame
# while glyphcam reconnects to a camera whose driver blocks 3 s in S_FMT and
# in STREAMON. Needs a display (run it under xvfb-run) and a build with tests
# and benchmarks.
# Usage: bench/latency.sh [BUILD_DIR] [FRAMES]
set -euo pipefail
build=${1:-build}
frames=${2:-300}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

# run CONFIG [COMMANDS...]: glyphcam on the cameras of CONFIG; each command
# ("SECONDS LINE") goes to the emulator's control channel after that many
# seconds. Prints the probe's line.
run() {
    printf 'control = %s/control\n%s\n' "$dir" "$1" >"$dir/config"
    shift
    rm -f "$dir/control"
    # The preload goes on glyphcam itself: a wrapper such as timeout would
    # take the emulated camera for itself.
    timeout 120 env XDG_CONFIG_HOME="$dir/xdg" EMUCAM_CONFIG="$dir/config" \
        GLYPHCAM_LATENCY_FRAMES="$frames" \
        LD_PRELOAD="$build/tests/camera/libemucam.so:$build/bench/liblatency_probe.so" \
        "$build/app/glyphcam" 2>"$dir/err" >/dev/null </dev/null &
    local pid=$! waited=0
    for command in "$@"; do
        read -r at line <<<"$command"
        sleep $((at - waited))
        waited=$at
        echo "$line" >"$dir/control"
    done
    wait $pid || true
    grep '^latency:' "$dir/err" || echo "no result"
}

for camera in "YUYV 640x480 30" "MJPEG 640x480 30" "MJPEG 1280x720 30" "YUYV 640x480 15"; do
    read -r fourcc size fps <<<"$camera"
    period=$((1000 / fps))
    echo "$fourcc $size at $fps fps (period $period ms; goal: median <= $((period + 16)) ms, p99 <= $((2 * period)) ms)"
    echo "  $(run "$(printf '[camera]\nformat = %s %s\nfps = %s' "$fourcc" "$size" "$fps")")"
done

echo "YUYV 640x480 at 30 fps, unplugged at 3 s and replugged with a driver that blocks 3 s in S_FMT and STREAMON"
echo "  $(run "$(printf '[camera]\nformat = YUYV 640x480')" "3 unplug 0" \
    "3 set 0 slow = S_FMT:3000 STREAMON:3000" "4 replug 0")"
