#!/usr/bin/env bash
# Makes docs/screenshot.png: glyphcam on the test card, under Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/build.sh
scripts/deps.sh --screenshot
build build glyphcam
config=$(mktemp -d)
trap 'rm -rf "$config"' EXIT
XDG_CONFIG_HOME="$config" GLYPHCAM_TESTCARD=1 xvfb-run -a -s "-screen 0 1280x1024x24" bash -c '
    build/app/glyphcam >/dev/null & pid=$!
    for _ in $(seq 50); do
        wid=$(xwininfo -root -tree | awk "/853x640/ {print \$1; exit}")
        [[ -n "$wid" ]] && break
        sleep 0.1
    done
    xdotool windowmove "$wid" 0 0
    sleep 1.5
    xwd -silent -id "$wid" | convert xwd:- docs/screenshot.png
    kill $pid
'
echo "wrote docs/screenshot.png"
