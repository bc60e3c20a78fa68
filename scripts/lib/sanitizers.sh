# The environment of every run of a program built with AddressSanitizer and
# UndefinedBehaviorSanitizer (sourced): any report fails the run, with its
# own exit status (23) for AddressSanitizer and the leak checker. Leaks of
# the system's libraries that no program can free are suppressed
# (tests/sanitizers/lsan.supp). Under ThreadSanitizer a report makes the
# program fail with status 66 (every test checks its programs' statuses);
# GLib's own hand-overs between threads, which it cannot see, are
# suppressed (tests/sanitizers/tsan.supp).
sanitizers_checkout=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:exitcode=23"
export LSAN_OPTIONS="suppressions=$sanitizers_checkout/tests/sanitizers/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=0:exitcode=66:suppressions=$sanitizers_checkout/tests/sanitizers/tsan.supp"
