#!/usr/bin/env bash
# scripts/lib/sanitized-run.sh runs a program once, in the sanitizer
# environment, and its status is the run's: a leak checker that crashed at
# exit fails it like any report, and is never run again.
set -euo pipefail
launcher=$(cd "$(dirname "$0")/../.." && pwd)/scripts/lib/sanitized-run.sh
work=$(mktemp -d "${TMPDIR:-/tmp}/glyphcam-sanitized-test-XXXXXX")
trap 'rm -rf "$work"' EXIT

crash='==1==LeakSanitizer has encountered a fatal error.'
passed=$'[ RUN      ] A.b\n[       OK ] A.b\n[  PASSED  ] 1 test.'
failed_by_crash=$'[ RUN      ] A.b\nchild said: '"$crash"$'\n[  FAILED  ] A.b\n[  FAILED  ] A.b'
leak='ERROR: LeakSanitizer: detected memory leaks'

# A program that counts its runs, prints $2 to standard output and $3 to
# standard error and exits with $1; it also says whether it ran in the
# sanitizer environment.
program() {
    rm -f "$work/runs"
    cat >"$work/program" <<PROGRAM
#!/usr/bin/env bash
echo run >>"$work/runs"
[[ \$ASAN_OPTIONS == *exitcode=23* && \$LSAN_OPTIONS == *suppressions=* ]] && echo "environment set"
printf '%s\n' "\$1"; printf '%s\n' "\$2" >&2; exit $1
PROGRAM
    chmod +x "$work/program"
    args=("$2" "$3")
}

failures=0
# name | status, stdout, stderr of the program | want: status
check() {
    local name=$1 want_status=$5 status=0
    program "$2" "$3" "$4"
    "$launcher" "$work/program" "${args[@]}" >"$work/out" 2>"$work/err" || status=$?
    local runs
    runs=$(wc -l <"$work/runs")
    if [[ $status != "$want_status" || $runs != 1 ]]; then
        echo "FAILED: $name: status $status, $runs runs (want $want_status, 1)"
        failures=$((failures + 1))
    fi
    if ! grep -q "environment set" "$work/out" || ! diff -q <(printf '%s\n' "$4") "$work/err" >/dev/null; then
        echo "FAILED: $name: the program's output or environment was not passed on"
        cat "$work/out" "$work/err"
        failures=$((failures + 1))
    fi
}

check "crash at exit after passing" 23 "$passed" "$crash" 23
check "a case failed by a child's crash" 1 "$failed_by_crash" "" 1
check "a leak report" 23 "$passed" "$leak" 23
check "undefined behaviour" 1 "$passed" "x.cpp:3: runtime error: overflow" 1
check "a pass" 0 "$passed" "" 0
((failures == 0)) && echo "sanitized-run: every case as expected"
exit $((failures > 0))
