#!/usr/bin/env bash
# Instructions a frame, counted by callgrind: a figure that does not move with
# the machine's load, for judging a change to the frame path.
#
#   bench/instructions.sh [FRAMES]     (default 20 measured frames)
#
# Runs the view on the test card (a clock that steps one camera frame per
# drawn frame, so the pictures are the same on every run) and a frame that
# only clears and swaps. Each run warms up for 10 frames, then counts FRAMES.
# Extra environment (LIBGL_DRIVERS_PATH, LD_LIBRARY_PATH for a profiling build
# of Mesa) passes through. Set KEEP=DIR to keep the callgrind files there.
set -euo pipefail
cd "$(dirname "$0")/.."
frames=${1:-20}
scripts/deps.sh --bench
if [[ ! -x build/bench/bench_view_plain ]]; then
    source scripts/lib/build.sh
    build build bench_view_plain
fi
out=${KEEP:-$(mktemp -d)}
mkdir -p "$out"

count() {
    local mode=$1
    rm -f "$out/$mode".*
    XDG_CONFIG_HOME=$(mktemp -d) xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" valgrind --tool=callgrind --dump-instr=no \
        --callgrind-out-file="$out/$mode.%p" build/bench/bench_view_plain "$mode" "$frames" \
        >/dev/null 2>"$out/$mode.log"
    # The client request's dump holds exactly the measured frames.
    local file
    file=$(grep -l "measured frames" "$out/$mode".[0-9]* | head -1)
    local total
    total=$(awk '/^(summary|totals):/ { print $2; exit }' "$file")
    awk -v m="$mode" -v f="$frames" -v t="$total" \
        'BEGIN { printf "%-10s %d frames  %.2f million instructions a frame\n", m, f, t / f / 1e6 }'
}

count count
count count-bare
[[ -n "${KEEP:-}" ]] && echo "callgrind files in $out"
exit 0
