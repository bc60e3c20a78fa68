#!/usr/bin/env bash
# Builds glyphcam and runs every test twice: as built for use, and again with
# AddressSanitizer and UndefinedBehaviorSanitizer (any report fails the run).
# Each time it also installs the toolkit into a temporary prefix and builds
# and runs the examples and a user's program against it. Tests that need a
# window run under their own Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --tests

jobs=$(nproc)
configure_and_build() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGLYPHCAM_WERROR=ON "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
}

run_tests() {
    local dir=$1
    shift
    # One display for the whole run: the tests that look for a window by its
    # size run one at a time, so they never find another test's window.
    xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" \
        ctest --test-dir "$dir" --output-on-failure --timeout 600 "$@"
}

echo "== build"
configure_and_build build
echo "== tests"
run_tests build
echo "== programs built on the installed toolkit"
scripts/test_package.sh build

echo "== build with AddressSanitizer and UndefinedBehaviorSanitizer"
configure_and_build build-sanitize -DGLYPHCAM_SANITIZE=ON -DGLYPHCAM_BENCH=OFF
echo "== tests with sanitizers"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:exitcode=23"
export LSAN_OPTIONS="suppressions=$PWD/tests/sanitizers/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
if ! run_tests build-sanitize --output-log "$PWD/build-sanitize/ctest.log"; then
    # Only a failure in which the leak checker itself crashed, with no report
    # of any kind, earns one more run of the failed tests.
    scripts/lsan_tracer_crash.sh "$PWD/build-sanitize/ctest.log" || exit 1
    echo "== the leak checker crashed (not a report); the failed tests once more"
    xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" \
        ctest --test-dir build-sanitize --rerun-failed --output-on-failure --timeout 600
fi
echo "== programs built on the installed toolkit, with sanitizers"
scripts/test_package.sh build-sanitize --sanitize

echo "== fuzz targets, a few seconds each (clang, libFuzzer)"
configure_and_build build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DGLYPHCAM_FUZZ=ON -DGLYPHCAM_TESTS=OFF -DGLYPHCAM_BENCH=OFF
ctest --test-dir build-fuzz --output-on-failure

echo "== desktop entry, metadata and the Debian package, installed in a fresh root"
scripts/test-package.sh
