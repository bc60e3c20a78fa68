#!/usr/bin/env bash
# Builds the Debian packages of glyphcam, both from one build:
#   build-deb/packages/glyphcam_*.deb                  the program
#   build-deb/packages/libglyphcam-toolkit-dev_*.deb   the toolkit for programs
#                                                      of one's own
# A release build of the program alone (no tests, no benchmarks) with
# Debian's hardening flags, then CPack. Prints the packages' absolute paths
# last, one a line, the program's first.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/build.sh
scripts/deps.sh --package
dir=build-deb
mkdir -p "$dir"
# Only the program: what it installs is built with it, the toolkit's
# archive among it.
build "$dir" glyphcam >"$dir/build.log" 2>&1 || { cat "$dir/build.log" >&2; exit 1; }
rm -f "$dir"/packages/*.deb
# Quiet when it works; when it does not, everything CPack said (a missing
# dpkg-shlibdeps or `file`, say) and its own log.
if ! (cd "$dir" && cpack -G DEB >cpack.log 2>&1); then
    cat "$dir/cpack.log" >&2
    cat "$dir"/_CPack_Packages/*/DEB/PreinstallOutput.log 2>/dev/null >&2 || true
    echo "scripts/package.sh: cpack failed (output above)" >&2
    exit 1
fi
ls "$PWD/$dir"/packages/glyphcam_*.deb "$PWD/$dir"/packages/libglyphcam-toolkit-dev_*.deb
