#!/usr/bin/env bash
# Builds and runs the benchmarks under their own Xvfb and prints the figures.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --bench
source scripts/lib/build.sh
build build
echo "== pixel conversion"
build/bench/bench_convert
xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" bash -c '
    set -e
    export XDG_CONFIG_HOME=$(mktemp -d)
    echo "== the view on the test card (bare: clear and swap only; unpaced; paced at 60 as shipped)"
    build/bench/bench_view bare 600 | sed "s/^/  /"
    build/bench/bench_view unpaced 300 | sed "s/^/  /"
    build/bench/bench_view paced 600 | sed "s/^/  /"
    echo "== runner and drawing path (frames: bare clear+swap, the view pattern unpaced, a trivial app paced at 60)"
    build/bench/bench_frames bare 300
    build/bench/bench_frames draw 200
    build/bench/bench_frames paced 300
    echo "== texture upload"
    build/bench/bench_texture
    MESA_EXTENSION_OVERRIDE=-GL_ARB_texture_rectangle build/bench/bench_texture
    echo "== camera path"
    build/bench/bench_grab
    echo "== camera-to-screen latency on an emulated camera"
    bench/latency.sh build
    echo "== Escape while the camera driver hangs"
    bench/escape.sh build
    echo "== camera-to-screen latency and capture CPU through PipeWire beside Video4Linux"
    bench/pipewire-latency.sh build
    echo "== capture threads'"'"' CPU a frame, four cameras on both ways"
    bench/capture-cost.sh - build
    echo "== the camera settings dialog"
    bench/settings-dialog.sh build
'
