#!/usr/bin/env bash
# Builds glyphcam and starts it. Without a camera it starts on the test card;
# without a display, on a virtual one (Xvfb) that nobody sees.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/build.sh
scripts/deps.sh
build build glyphcam

if [[ -z "${GLYPHCAM_TESTCARD:-}" ]] && ! compgen -G "/dev/video*" >/dev/null; then
    echo "No camera found; starting with the test card (GLYPHCAM_TESTCARD=1)."
    export GLYPHCAM_TESTCARD=1
fi
if [[ -z "${DISPLAY:-}" ]]; then
    echo "No X display (DISPLAY is unset): glyphcam runs under Xvfb, where its window cannot be seen."
    echo "Ctrl-C stops it. To see what it draws, scripts/screenshot.sh writes docs/screenshot.png (glyphcam on the test card)."
    exec xvfb-run -a -s "-screen 0 1280x1024x24" build/app/glyphcam "$@"
fi
exec build/app/glyphcam "$@"
