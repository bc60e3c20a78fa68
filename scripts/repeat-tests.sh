#!/usr/bin/env bash
# Runs the suites that wait (on processes, windows, cameras, daemons) many
# times in a row, to find the faults that show once in thirty runs before a
# user does. Each run is the suite as the test command runs it; nothing is
# retried. At the end, one line per suite and build, and every failed test
# with the runs it failed in; the output of each failed run is kept.
#
#   scripts/repeat-tests.sh [--runs N] [--load] [--build DIR]... [SUITE...]
#
#   --runs N     runs of each suite (default 10)
#   --load       stress-ng --cpu 2 beside them, as on a busy machine
#   --build DIR  build, build-sanitize or build-tsan (default: build);
#                again for more than one. Each is built first (as the test
#                command builds it; nothing to do when it is up to date)
#   SUITE        ctest names (default: every suite that waits on something
#                it started)
#
# Exit status 0 when every run passed, 1 otherwise. The failed runs' output
# goes in repeat-logs/ of each build directory.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/build.sh

runs=10
load=0
builds=()
suites=()
while (($#)); do
    case $1 in
    --runs)
        runs=$2
        shift 2
        ;;
    --load)
        load=1
        shift
        ;;
    --build)
        builds+=("$2")
        shift 2
        ;;
    -h | --help)
        sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//'
        exit 0
        ;;
    -*)
        echo "repeat-tests.sh: unknown option $1 (--help lists them)" >&2
        exit 2
        ;;
    *)
        suites+=("$1")
        shift
        ;;
    esac
done
((${#builds[@]})) || builds=(build)
if ((${#suites[@]} == 0)); then
    suites=(process camera_e2e camera_e2e_faults pipewire pipewire_window settings_dialog
        gl grabber view capture)
fi

# The same Xvfb, sanitizer settings and temporary folder as the test command.
if [[ -z ${REPEAT_TESTS_INNER:-} ]]; then
    scripts/deps.sh --tests
    for b in "${builds[@]}"; do
        if [[ $b == build-tsan ]]; then
            build "$b" "${tsan_targets[@]}"
        else
            build "$b"
        fi
    done
    export REPEAT_TESTS_INNER=1
    run_tmp=$(mktemp -d "${TMPDIR:-/tmp}/glyphcam-repeat-XXXXXX")
    trap 'rm -rf --one-file-system "$run_tmp"' EXIT
    chmod 755 "$run_tmp"
    export TMPDIR=$run_tmp
    args=(--runs "$runs")
    ((load)) && args+=(--load)
    for b in "${builds[@]}"; do args+=(--build "$b"); done
    status=0
    xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp -noreset" \
        "$0" "${args[@]}" "${suites[@]}" || status=$?
    exit "$status"
fi

source scripts/lib/sanitizers.sh

stress_pid=
stop_load() {
    if [[ -n $stress_pid ]]; then
        kill -- "-$stress_pid" 2>/dev/null || kill "$stress_pid" 2>/dev/null || true
        wait "$stress_pid" 2>/dev/null || true
        stress_pid=
    fi
}
trap stop_load EXIT
if ((load)); then
    # Its own process group, so that its workers go with it.
    setsid stress-ng --cpu 2 --timeout 0 --quiet &
    stress_pid=$!
fi

# Which suites a build runs (the ThreadSanitizer build, only some).
has_suite() {
    [[ $1 != build-tsan ]] || [[ $2 =~ $tsan_suites ]] || return 1
    ctest --test-dir "$1" -N -R "^$2\$" 2>/dev/null | grep -q 'Total Tests: 1'
}

failed_any=0
summary=()
for dir in "${builds[@]}"; do
    logs=$dir/repeat-logs
    mkdir -p "$logs"
    for suite in "${suites[@]}"; do
        has_suite "$dir" "$suite" || continue
        # Only this run's failures are kept: an older log would read as one.
        rm -f "$logs/$suite"-*.log
        declare -A failures=()
        bad=0
        start=$SECONDS
        for ((i = 1; i <= runs; i++)); do
            out=$(ctest --test-dir "$dir" -R "^$suite\$" --output-on-failure --timeout 4500 2>&1) && continue
            bad=$((bad + 1))
            log=$logs/$suite-$i.log
            printf '%s\n' "$out" >"$log"
            # GoogleTest's failed tests; the dialog's Python ones; else (a
            # test program that crashed or hung) the test that was running.
            names=$(grep -oE '^\[  FAILED  \] [A-Za-z0-9_./]+' <<<"$out" | awk '{print $NF}' | sort -u || true)
            [[ -n $names ]] || names=$(grep -oE '^(FAIL|ERROR): [a-z0-9_]+' <<<"$out" | awk '{print $NF}' | sort -u || true)
            [[ -n $names ]] || names=$(grep -oE '^\[ RUN      \] [A-Za-z0-9_./]+' <<<"$out" | tail -n 1 | awk '{print $NF " (crashed or hung)"}' || true)
            [[ -n $names ]] || names="($suite)"
            while read -r t; do
                failures[$t]+="$i "
            done <<<"$names"
            echo "$dir $suite run $i of $runs: FAILED ($(tr '\n' ' ' <<<"$names")) -> $log"
        done
        load_word=quiet
        ((load)) && load_word="stress-ng --cpu 2"
        summary+=("$(printf '%-16s %-18s %-18s %3d runs %3d failed %5d s' \
            "$dir" "$suite" "$load_word" "$runs" "$bad" $((SECONDS - start)))")
        echo "${summary[-1]}"
        for t in "${!failures[@]}"; do
            summary+=("    $t failed in run(s) ${failures[$t]}")
        done
        ((bad == 0)) || failed_any=1
        unset failures
    done
done
stop_load
echo "== repeated"
printf '%s\n' "${summary[@]}"
exit "$failed_any"
