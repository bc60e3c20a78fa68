#!/usr/bin/env bash
# Exit 0 when LOG shows the leak checker itself crashing ("LeakSanitizer has
# encountered a fatal error") and no sanitizer report of any kind; 1 otherwise.
#
#   scripts/lsan_tracer_crash.sh LOG
#
# With this machine's GCC 12 sanitizer runtime and glibc 2.36, the leak
# checker's thread-suspending tracer sometimes reads a garbage dynamic-TLS
# range that Mesa's driver leaves and dies with SIGSEGV at exit (about 1 run
# in 20 of an OpenGL test; "Tracer caught signal 11", "DTLS … at 0x84d-…").
# Nothing was checked in such a run, so it may be run again; a leak report,
# an AddressSanitizer error or undefined behaviour never is.
log=$1
grep -q "LeakSanitizer has encountered a fatal error" "$log" || exit 1
if grep -qE "ERROR: AddressSanitizer|ERROR: LeakSanitizer: detected|runtime error:" "$log"; then
    exit 1
fi
exit 0
