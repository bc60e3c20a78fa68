#!/usr/bin/env bash
# Builds the Debian package of glyphcam: build-deb/packages/glyphcam_*.deb.
# A release build of the program alone (no tests, no benchmarks) with
# Debian's hardening flags, then CPack. Prints the package's path last.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
dir=build-deb
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags=$(dpkg-buildflags --get CPPFLAGS)
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DGLYPHCAM_TESTS=OFF -DGLYPHCAM_BENCH=OFF \
    -DCMAKE_C_FLAGS="$(dpkg-buildflags --get CFLAGS) $cppflags" \
    -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CXXFLAGS) $cppflags" \
    -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
cmake --build "$dir" -j "$(nproc)" --target glyphcam glyphcam_desktop_files >/dev/null
rm -f "$dir"/packages/glyphcam_*.deb
(cd "$dir" && cpack -G DEB >/dev/null 2>&1)
ls "$PWD/$dir"/packages/glyphcam_*.deb
