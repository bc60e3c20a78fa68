#!/usr/bin/env bash
# scripts/lib/sanitized-run.sh runs a program once more only when every
# failure in its first run was the leak checker's own crash, and says so in
# one line; the output shown is the last run's.
set -euo pipefail
launcher=$(cd "$(dirname "$0")/../.." && pwd)/scripts/lib/sanitized-run.sh
work=$(mktemp -d "${TMPDIR:-/tmp}/glyphcam-retry-test-XXXXXX")
trap 'rm -rf "$work"' EXIT

crash='==1==LeakSanitizer has encountered a fatal error.'
passed=$'[ RUN      ] A.b\n[       OK ] A.b\n[  PASSED  ] 1 test.'
failed_by_crash=$'[ RUN      ] A.b\nchild said: '"$crash"$'\n[  FAILED  ] A.b\n[  FAILED  ] A.b'
failed_twice=$'[ RUN      ] A.b\nchild said: '"$crash"$'\n[  FAILED  ] A.b\n[ RUN      ] A.c\nExpected: 1\n[  FAILED  ] A.c'
unfinished=$'[ RUN      ] A.b\n'"$crash"
leak='ERROR: LeakSanitizer: detected memory leaks'

# A program whose first run prints $2 to standard output and $3 to standard
# error and exits with $1; every later run prints "second" and exits 0, or
# with $4 when given.
program() {
    rm -f "$work/ran"
    cat >"$work/program" <<PROGRAM
#!/usr/bin/env bash
if [[ -e "$work/ran" ]]; then echo second; exit ${4:-0}; fi
touch "$work/ran"
printf '%s\n' "\$1"; printf '%s\n' "\$2" >&2; exit $1
PROGRAM
    chmod +x "$work/program"
    args=("$2" "$3")
}

failures=0
# name | first run: status, stdout, stderr | later status | want: status, runs
check() {
    local name=$1 want_status=$6 want_runs=$7 status=0 notes=0
    program "$2" "$3" "$4" "$5"
    rm -f "$work/notes"
    GLYPHCAM_RETRY_NOTES=$work/notes "$launcher" "$work/program" "${args[@]}" \
        >"$work/out" 2>"$work/err" || status=$?
    [[ -f $work/notes ]] && notes=$(wc -l <"$work/notes")
    local runs=$((notes + 1))
    if [[ $status != "$want_status" || $runs != "$want_runs" ]]; then
        echo "FAILED: $name: status $status, $runs runs (want $want_status, $want_runs)"
        cat "$work/out" "$work/err"
        failures=$((failures + 1))
    fi
    if ((runs == 2)) && [[ $(cat "$work/out") != second ]]; then
        echo "FAILED: $name: the first run's output was shown"
        failures=$((failures + 1))
    fi
}

check "crash at exit after passing" 23 "$passed" "$crash" 0 0 2
check "a case failed by a child's crash" 1 "$failed_by_crash" "" 0 0 2
check "crash twice" 23 "$passed" "$crash" 23 23 2
check "crash with a leak report" 23 "$passed" "$crash"$'\n'"$leak" 0 23 1
check "crash with undefined behaviour" 1 "$passed" "x.cpp:3: runtime error: overflow"$'\n'"$crash" 0 1 1
check "crash and another failed case" 1 "$failed_twice" "" 0 1 1
check "a case that never finished" 23 "$unfinished" "" 0 23 1
check "a failure with no crash" 1 "$passed" "" 0 1 1
check "a pass" 0 "$passed" "" 0 0 1
((failures == 0)) && echo "sanitized-run: every case as expected"
exit $((failures > 0))
