#!/usr/bin/env bash
# Runs one program built with AddressSanitizer and UndefinedBehaviorSanitizer
# in the sanitizer environment (scripts/lib/sanitizers.sh: any report fails
# it), and runs it once more when its only failure was the leak checker itself
# crashing. The sanitizer and fuzz builds run each test through it (CMake
# sets it as the tests' launcher), and the test command runs the programs it
# builds on the installed toolkit through it.
#
#   scripts/lib/sanitized-run.sh PROGRAM [ARGUMENTS...]
#
# Why the second run: with this machine's GCC 12 sanitizer runtime and glibc
# 2.36, the leak checker's thread-suspending tracer sometimes reads a garbage
# dynamic-TLS range that Mesa's driver leaves and dies with SIGSEGV at exit
# (about 1 run in 20 of an OpenGL program: "Tracer caught signal 11", "DTLS …
# at 0x84d-…", "LeakSanitizer has encountered a fatal error"). Nothing was
# checked in such a run, so it may be run again. A run is retried only when
# every failure in it is that crash: a leak report, an AddressSanitizer error
# or undefined behaviour never is, nor a test case that failed for any other
# reason. The first run's output is dropped (what passes or fails is the
# second run, whose output is the one shown), and one line says why: on
# standard error, or appended to the file $GLYPHCAM_RETRY_NOTES when set
# (CTest would otherwise take the line for part of the test's output).
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/sanitizers.sh"

# Exit 0 when the output given (standard output, then standard error) shows
# the leak checker crashing and nothing else going wrong: no sanitizer
# report, and every GoogleTest case that failed has the crash in its own
# output (a child process it ran crashed so); a case that never finished is
# not explained by it.
only_the_tracer_crashed() {
    grep -q "LeakSanitizer has encountered a fatal error" "$@" || return 1
    ! grep -qE "ERROR: AddressSanitizer|ERROR: LeakSanitizer: detected|runtime error:" "$@" ||
        return 1
    cat "$@" | awk '
        /^\[ RUN      \]/ { running = 1; crashed = 0; next }
        running && /LeakSanitizer has encountered a fatal error/ { crashed = 1 }
        running && /^\[       OK \]/ { running = 0 }
        running && /^\[  FAILED  \]/ { running = 0; if (!crashed) other = 1 }
        END { exit (other || running) ? 1 : 0 }'
}

work=$(mktemp -d "${TMPDIR:-/tmp}/glyphcam-sanitized-XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
for attempt in 1 2; do
    # The program dies with this script (CTest's time-out kills the script).
    setpriv --pdeathsig KILL -- "$@" >"$work/out" 2>"$work/err"
    status=$?
    ((status != 0 && attempt == 1)) && only_the_tracer_crashed "$work/out" "$work/err" || break
    note="$(basename "$1"): the leak checker crashed at exit (a fault of the sanitizer runtime, not a report; nothing was checked), so it ran once more"
    if [[ -n "${GLYPHCAM_RETRY_NOTES:-}" ]]; then
        echo "$note" >>"$GLYPHCAM_RETRY_NOTES"
    else
        echo "$note" >&2
    fi
done
cat "$work/out"
cat "$work/err" >&2
exit "$status"
