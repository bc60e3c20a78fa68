#!/usr/bin/env bash
# Builds glyphcam and starts it. Without a camera it starts on the test card.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target glyphcam

if [[ -z "${GLYPHCAM_TESTCARD:-}" ]] && ! compgen -G "/dev/video*" >/dev/null; then
    echo "No camera found; starting with the test card (GLYPHCAM_TESTCARD=1)."
    export GLYPHCAM_TESTCARD=1
fi
if [[ -z "${DISPLAY:-}" ]]; then
    echo "No X display (DISPLAY is unset): running under Xvfb, where the window cannot be seen."
    exec xvfb-run -a -s "-screen 0 1280x1024x24" build/app/glyphcam "$@"
fi
exec build/app/glyphcam "$@"
