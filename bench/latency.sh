#!/usr/bin/env bash
# Camera-to-screen latency of glyphcam on an emulated camera: the camera
# stamps each frame's capture time into its picture, and at each buffer swap
# a probe decodes which frame is about to be shown. Needs a display (run it
# under xvfb-run) and a build with tests and benchmarks.
# Usage: bench/latency.sh [BUILD_DIR] [FRAMES]
set -euo pipefail
build=${1:-build}
frames=${2:-300}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
for camera in "YUYV 640x480 @30" "MJPEG 640x480 @30" "MJPEG 1280x720 @30" "YUYV 640x480 @15"; do
    read -r fourcc size fps <<<"$camera"
    cat >"$dir/config" <<CONF
[camera]
format = $fourcc $size
fps = ${fps#@}
CONF
    # The preload goes on glyphcam itself: a wrapper such as timeout would
    # take the emulated camera for itself.
    result=$(timeout 120 env XDG_CONFIG_HOME="$dir/xdg" EMUCAM_CONFIG="$dir/config" \
        GLYPHCAM_LATENCY_FRAMES="$frames" \
        LD_PRELOAD="$build/tests/camera/libemucam.so:$build/bench/liblatency_probe.so" \
        "$build/app/glyphcam" 2>&1 >/dev/null </dev/null | grep '^latency:' || true)
    period=$((1000 / ${fps#@}))
    echo "$fourcc $size at ${fps#@} fps (period $period ms; goal: median <= $((period + 16)) ms, p99 <= $((2 * period)) ms)"
    echo "  ${result:-no result}"
done
