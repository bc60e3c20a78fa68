# The environment of every run of a program built with AddressSanitizer and
# UndefinedBehaviorSanitizer (sourced): any report fails the run, with its
# own exit status (23) for AddressSanitizer and the leak checker. Leaks of
# the system's libraries that no program can free are suppressed
# (tests/sanitizers/lsan.supp). Under ThreadSanitizer a report makes the
# program fail with status 66 (every test checks its programs' statuses);
# GLib's own hand-overs between threads, which it cannot see, are
# suppressed (tests/sanitizers/tsan.supp).
#
# intercept_tls_get_addr=0, for both: the runtimes of GCC 12 (Debian 12's)
# guess where a dynamic TLS block (a dlopen'ed library's thread-locals:
# libpipewire and its modules, GTK) begins and ends from two words in front
# of it, a layout glibc left in 2.25. About one block in 256 lands where the
# guess is taken, and the range then read is garbage: at exit the leak
# checker's tracer dies on it ("Tracer caught signal 11", "LeakSanitizer
# has encountered a fatal error", exit status 23), and ThreadSanitizer,
# which clears that range's shadow, can spend minutes on it. Seen once each
# in the PipeWire window suite, at glyphcam's exit after a PipeWire camera
# came and was shown. Without the interception the leak checker does not
# take dynamic TLS blocks as roots, which no report here has needed.
sanitizers_checkout=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:exitcode=23:intercept_tls_get_addr=0"
export LSAN_OPTIONS="suppressions=$sanitizers_checkout/tests/sanitizers/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=0:exitcode=66:intercept_tls_get_addr=0:suppressions=$sanitizers_checkout/tests/sanitizers/tsan.supp"
