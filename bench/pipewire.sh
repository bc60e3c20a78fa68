#!/usr/bin/env bash
# Start to first buffer swap of glyphcam, in one run: with no PipeWire
# daemon (its socket missing: the connection is refused), with a private
# daemon and session manager but no camera, and with a synthetic PipeWire
# camera that glyphcam opens before its first frame. The time is from just
# before glyphcam starts to the return of its first glutSwapBuffers
# (bench/first_swap_probe.cpp, preloaded). Needs a display (it runs itself
# under xvfb-run when DISPLAY is unset) and a build with tests and benchmarks.
# Usage: bench/pipewire.sh [BUILD_DIR] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-7}
if [[ -z "${DISPLAY:-}" ]]; then
    exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$0" "$build" "$runs"
fi
for f in "$build/app/glyphcam" "$build/bench/libfirst_swap_probe.so" \
    "$build/tests/pipewire/pw_camera"; do
    [[ -e "$f" ]] || { echo "missing $f: build glyphcam, first_swap_probe and pw_camera" >&2; exit 2; }
done
dir=$(mktemp -d)
source bench/lib/pipewire_session.sh
trap 'stop; rm -rf "$dir"' EXIT

# measure DIR: the median of $runs first swaps of glyphcam in session DIR.
measure() {
    local d=$1 times=() tries=0
    # A run that never swaps (the X server refused it) is tried again.
    while ((${#times[@]} < runs && tries < 3 * runs)); do
        tries=$((tries + 1))
        local line
        # shellcheck disable=SC2046
        line=$(env $(session_env "$d") XDG_CONFIG_HOME="$dir/xdg" \
            GLYPHCAM_START_NS="$(date +%s%N)" \
            LD_PRELOAD="$build/bench/libfirst_swap_probe.so" \
            timeout 60 "$build/app/glyphcam" 2>&1 >/dev/null </dev/null |
            sed -n 's/^first swap: \([0-9.]*\) ms$/\1/p')
        [[ -n "$line" ]] && times+=("$line")
    done
    if ((${#times[@]} == 0)); then
        echo "no result"
        return
    fi
    printf '%s\n' "${times[@]}" | sort -n | awk -v n="${#times[@]}" \
        -v t="$tries" '{ v[NR] = $1 } END { printf "median %.1f ms, min %.1f ms, max %.1f ms (%d runs of %d)\n", v[int((n + 1) / 2)], v[1], v[n], n, t }'
}

mkdir -p "$dir/none" && chmod 700 "$dir/none"
echo "no PipeWire daemon:             $(measure "$dir/none")"
start_daemon "$dir/pw"
echo "daemon, no camera:              $(measure "$dir/pw")"
# shellcheck disable=SC2046
env $(session_env "$dir/pw") "$build/tests/pipewire/pw_camera" bench.cam "Bench Camera" \
    YUY2 640x480 1 "$dir/control" >/dev/null 2>&1 &
pids+=($!)
sleep 1
echo "daemon, synthetic camera:       $(measure "$dir/pw")"
