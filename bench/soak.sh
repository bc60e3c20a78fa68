#!/usr/bin/env bash
# Soak and memory checks of the view on the test card, under their own Xvfb:
#   bench/soak.sh            100,000 frames unpaced: resident memory, descriptors, allocations
#   bench/soak.sh valgrind   300 frames under valgrind memcheck
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --bench
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target bench_soak bench_view_plain
export XDG_CONFIG_HOME=$(mktemp -d)
if [[ "${1:-}" == "valgrind" ]]; then
    # llvmpipe's JIT code is Mesa's; the suppressions name only Mesa and X.
    exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" \
        valgrind --tool=memcheck --keep-debuginfo=yes --error-exitcode=9 --leak-check=full --errors-for-leak-kinds=definite \
        --suppressions=tests/sanitizers/valgrind.supp --num-callers=30 \
        build/bench/bench_view_plain unpaced 240
fi
exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" build/bench/bench_soak "${1:-100000}"
