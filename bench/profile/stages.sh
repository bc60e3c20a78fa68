#!/usr/bin/env bash
# One frame of the view, split by stage and by function (callgrind).
#
#   bench/profile/with-mesa.sh bench/profile/stages.sh [FRAMES]
#
# Also honours BENCH_SMOOTH=1 (the view with smooth shading, for comparison).
set -euo pipefail
cd "$(dirname "$0")/../.."
frames=${1:-10}
out=$(mktemp -d)
KEEP=$out bench/instructions.sh "$frames" >/dev/null
file=$(grep -l "measured frames" "$out"/count.[0-9]* | head -1)
python3 bench/profile/stages.py "$file" "$frames"
echo "callgrind file: $file (callgrind_annotate, kcachegrind)"
