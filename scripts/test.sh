#!/usr/bin/env bash
# The test command: builds glyphcam and runs every test, in stages, each a
# build of its own (scripts/lib/build.sh) and what runs on it:
#   1. as built for use (build/): the tests, the README's commands
#      (scripts/check-readme.sh), and programs built on the installed toolkit
#      (scripts/check-installed-toolkit.sh);
#   2. with AddressSanitizer and UndefinedBehaviorSanitizer (build-sanitize/):
#      the tests and the programs on the installed toolkit again, any
#      sanitizer report, and a leak checker that could not run, failing the
#      run;
#   3. with ThreadSanitizer (build-tsan/): the suites where threads meet,
#      the capture worker's (capture), the emulated camera's under the real
#      program (camera_*) and PipeWire's (pipewire, and pipewire_window under
#      the real program), any report failing the run;
#   4. the fuzz targets, a few seconds each (build-fuzz/, clang, libFuzzer);
#   5. the Debian packages, the program's and the toolkit's, checked and
#      installed in a fresh Debian 12 root (scripts/check-deb.sh).
# Tests that need a window run under an Xvfb of the run's own. Each phase
# says how long it took.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/build.sh
scripts/deps.sh --tests

# Every temporary file of the run, of the tests and of the scripts alike, goes
# in one folder, removed at the end whether the run passes or not. A test
# that keeps its own files beside it does so in its build directory.
run_tmp=$(mktemp -d "${TMPDIR:-/tmp}/glyphcam-run-XXXXXX")
trap 'rm -rf --one-file-system "$run_tmp"' EXIT
# Open to other users, as /tmp is: tests that drop to another user must
# reach their own folders in it.
chmod 755 "$run_tmp"
export TMPDIR=$run_tmp

phase_start=$SECONDS
phase() {
    if [[ -n "${phase_name:-}" ]]; then
        echo "-- $phase_name: $((SECONDS - phase_start)) s"
    fi
    phase_name=$1
    phase_start=$SECONDS
    [[ -z $phase_name ]] || echo "== $phase_name"
}

run_tests() {
    local dir=$1
    # One display for the whole run, where the tests with a window take
    # turns (their RESOURCE_LOCK); the others run beside them. No reset when
    # the last client leaves, so that the next test never connects while
    # the server resets. The time-out only ends a test that hangs: the
    # longest, the sanitized camera_e2e, takes about 5 minutes on 2 cores
    # with both busy, and must still pass on a machine 5 times slower.
    xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp -noreset" \
        ctest --test-dir "$dir" --output-on-failure --timeout 3000 -j "$(nproc)"
}

# A build, its tests, and programs built on the toolkit it installs. More
# arguments go to scripts/check-installed-toolkit.sh.
stage() {
    local dir=$1 what=$2
    shift 2
    phase "build$what ($dir)"
    build "$dir"
    phase "tests$what"
    run_tests "$dir"
    phase "programs built on the installed toolkit$what"
    scripts/check-installed-toolkit.sh "$dir" "$@"
}

stage build ""
phase "the README's commands"
scripts/check-readme.sh build

# The sanitizer environment is set by the launcher of each sanitized test,
# and here too for the one test run without it (the preload's own).
source scripts/lib/sanitizers.sh
stage build-sanitize " with AddressSanitizer and UndefinedBehaviorSanitizer" --sanitize

phase "build with ThreadSanitizer (build-tsan)"
build build-tsan "${tsan_targets[@]}"
phase "capture, camera and PipeWire suites with ThreadSanitizer"
# A report makes the program fail with TSan's exit status (66); every test
# checks its programs' statuses (TSAN_OPTIONS, from scripts/lib/sanitizers.sh).
# The preload's own tests (camera_preload) are left out: they check which
# libc call reaches the emulated camera, and the sanitizer's interceptors
# stand in front of those calls in a ThreadSanitizer build; the preload runs
# under TSan in camera_e2e. The time-out, as above, only ends a test that
# hangs, ThreadSanitizer being slower still.
xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp -noreset" \
    ctest --test-dir build-tsan --output-on-failure --timeout 4500 -j "$(nproc)" \
    -R "$tsan_suites"

phase "fuzz targets, a few seconds each (clang, libFuzzer)"
build build-fuzz
ctest --test-dir build-fuzz --output-on-failure -j "$(nproc)"

phase "desktop entry, metadata and the Debian packages, installed in a fresh root"
scripts/check-deb.sh
phase ""
echo "== all passed in $SECONDS s"
