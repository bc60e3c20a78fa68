#!/usr/bin/env bash
# The camera settings dialog's costs: the first dialog on screen and the
# memory it adds, later dialogs (bench_dialog), and start to first buffer
# swap of glyphcam with --settings unused, against a reference glyphcam
# (another checkout's, say main's) in the same run, alternating, on the
# test card (bench/first_swap_probe.cpp, preloaded). Needs a display (runs
# itself under xvfb-run when DISPLAY is unset) and a build with benchmarks.
# Usage: bench/settings-dialog.sh [BUILD_DIR] [REFERENCE_GLYPHCAM] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
reference=${2:-}
runs=${3:-9}
if [[ -z "${DISPLAY:-}" ]]; then
    exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$0" "$build" "$reference" "$runs"
fi
for f in "$build/app/glyphcam" "$build/bench/libfirst_swap_probe.so" "$build/bench/bench_dialog"; do
    [[ -e "$f" ]] || { echo "missing $f: build glyphcam, first_swap_probe and bench_dialog" >&2; exit 2; }
done
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

echo "== settings dialogs over a window, on the test card"
XDG_CONFIG_HOME="$dir/xdg" "$build/bench/bench_dialog" 5 </dev/null | sed 's/^/  /'

# first_swap BINARY: ms from start to the first swap; a run that never
# swaps (the X server refused it) is tried again, up to three times.
first_swap() {
    local line="" tries=0
    while [[ -z "$line" ]] && ((tries++ < 3)); do
        line=$(env XDG_CONFIG_HOME="$dir/xdg" GLYPHCAM_START_NS="$(date +%s%N)" \
            LD_PRELOAD="$build/bench/libfirst_swap_probe.so" \
            timeout 60 "$1" --test-card --camera "Test Card" 2>&1 >/dev/null </dev/null |
            sed -n 's/^first swap: \([0-9.]*\) ms$/\1/p' || true)
    done
    [[ -n "$line" ]] && echo "$line"
    return 0
}
summary() {
    sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) { print "no result"; exit }
        printf "median %.1f ms, min %.1f ms, max %.1f ms (%d runs)\n", v[int((NR + 1) / 2)], v[1], v[NR], NR }'
}
echo "== start to first swap, --settings unused"
: >"$dir/this"
: >"$dir/reference"
for ((i = 0; i < runs; i++)); do
    first_swap "$build/app/glyphcam" >>"$dir/this"
    [[ -n "$reference" ]] && first_swap "$reference" >>"$dir/reference"
done
echo "  this build:  $(summary <"$dir/this")"
[[ -n "$reference" ]] && echo "  reference:   $(summary <"$dir/reference")"
exit 0
