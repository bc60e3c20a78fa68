#!/usr/bin/env bash
# Soak and memory checks of the view on the test card, under their own Xvfb:
#   bench/soak.sh            100,000 frames unpaced: resident memory, descriptors, allocations
#   bench/soak.sh valgrind   300 frames under valgrind memcheck
#   bench/soak.sh valgrind-app [seconds]
#                            glyphcam itself on the test card under valgrind
#                            memcheck for 20 seconds (or as given), then
#                            Escape; the exit status is valgrind's (9 on an
#                            error)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --bench
source scripts/lib/build.sh
build build bench_soak bench_view_plain glyphcam
export XDG_CONFIG_HOME=$(mktemp -d)
if [[ "${1:-}" == "valgrind-app" ]]; then
    export SOAK_SECONDS=${2:-20} GLYPHCAM_TESTCARD=1
    exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" bash -c '
        valgrind --tool=memcheck --keep-debuginfo=yes --error-exitcode=9 --leak-check=full \
            --errors-for-leak-kinds=definite --suppressions=tests/sanitizers/valgrind.supp \
            --num-callers=30 build/app/glyphcam &
        pid=$!
        window=""
        for _ in $(seq 600); do
            window=$(xwininfo -root -tree | awk "/ 853x640/ { print \$1; exit }")
            [[ -n "$window" ]] && break
            sleep 0.5
        done
        sleep "$SOAK_SECONDS"
        # The pointer inside the window, so that the key reaches it.
        xdotool windowmove "$window" 0 0 mousemove 100 100 key Escape
        wait $pid'
fi
if [[ "${1:-}" == "valgrind" ]]; then
    # llvmpipe's JIT code is Mesa's; the suppressions name only Mesa and X.
    exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" \
        valgrind --tool=memcheck --keep-debuginfo=yes --error-exitcode=9 --leak-check=full --errors-for-leak-kinds=definite \
        --suppressions=tests/sanitizers/valgrind.supp --num-callers=30 \
        build/bench/bench_view_plain unpaced 240
fi
exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" build/bench/bench_soak "${1:-100000}"
