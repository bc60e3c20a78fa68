#!/usr/bin/env bash
# What capturing costs glyphcam, camera by camera: the CPU of its capture
# threads (the Video4Linux worker; PipeWire's worker and data thread) per
# camera frame, for a 640x480 YUYV camera and MJPEG cameras of 640x480,
# 1280x720 and 1920x1080, each from the emulated Video4Linux camera and from
# our synthetic PipeWire camera, at 30 frames a second, or as many as the
# camera manages to encode (MJPEG 1080p: fewer). Per frame is per frame
# the camera made, each handed over as it is made, which glyphcam converts.
#
# Two builds in one run: BEFORE and AFTER (build directories of two
# checkouts, each with glyphcam, emucam and pw_camera built), in ROUNDS
# rounds that alternate which goes first, so that a machine that gets
# busier or quieter weighs on both alike. Each run: glyphcam in its window,
# 2 s to settle, then SECONDS measured from /proc/PID/task/*/stat. Printed:
# per camera and build the median over the rounds of milliseconds a second
# and a frame, and AFTER against BEFORE (the median of the rounds' ratios).
# Needs a display (runs itself under xvfb-run when DISPLAY is unset).
# Usage: bench/capture-cost.sh BEFORE AFTER [SECONDS] [ROUNDS]   (- build 8 3)
#   BEFORE "-": AFTER alone.
set -euo pipefail
cd "$(dirname "$0")/.."
before=${1:?usage: bench/capture-cost.sh BEFORE AFTER [SECONDS] [ROUNDS]}
after=${2:-build}
seconds=${3:-8}
rounds=${4:-3}
if [[ -z "${DISPLAY:-}" ]]; then
    exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp -noreset" "$0" "$before" "$after" \
        "$seconds" "$rounds"
fi
builds=()
[[ $before != - ]] && builds+=("$before")
builds+=("$after")
for b in "${builds[@]}"; do
    for f in "$b/app/glyphcam" "$b/tests/camera/libemucam.so" "$b/tests/pipewire/pw_camera"; do
        [[ -e "$f" ]] || {
            echo "missing $f: build glyphcam, emucam and pw_camera in $b" >&2
            exit 2
        }
    done
done
dir=$(mktemp -d)
source bench/lib/pipewire_session.sh
trap 'stop; if [[ -n "${KEEP:-}" ]]; then echo "kept in $dir"; else rm -rf "$dir"; fi' EXIT
start_daemon "$dir/pw"
ticks=$(getconf CLK_TCK)

# cpu_ms PID NAME...: user and system time of the threads of PID with those
# names, in ms. The drawing thread, named as the program is, is not one.
cpu_ms() {
    local pid=$1 total=0 t name stat
    shift
    for t in /proc/"$pid"/task/*; do
        [[ ${t##*/} == "$pid" ]] && continue
        name=$(cat "$t/comm" 2>/dev/null) || continue
        for n in "$@"; do
            if [[ $name == "$n" ]]; then
                stat=$(cat "$t/stat" 2>/dev/null) || continue
                stat=${stat##*) }
                read -r -a f <<<"$stat"
                total=$((total + f[11] + f[12]))
            fi
        done
    done
    echo $((total * 1000 / ticks))
}

# delivered ROUTE: how many frames the camera has sent so far (not its
# sequence number, which also counts frames lost while it fell behind).
delivered() {
    if [[ $1 == v4l2 ]]; then
        timeout 2 bash -c "echo 'status 0' >'$dir/control'" || true
        sleep 0.3
        # An older emulator says only the sequence number.
        awk '/status camera 0 delivered/ { n = ($9 == "made" ? $10 : $6) } END { print n + 0 }' \
            "$dir/log"
    else
        timeout 2 bash -c "echo status >'$dir/pw/control'" || true
        sleep 0.3
        awk '/status delivered/ { n = $3 } END { print n + 0 }' "$dir/camera.out"
    fi
}

# measure BUILD ROUTE FORMAT SIZE: "MS_A_SECOND MS_A_FRAME" of capture CPU,
# on standard output.
measure() {
    local build=$1 route=$2 format=$3 size=$4 preload="" pid a b threads camera_pid=""
    if [[ $route == v4l2 ]]; then
        # Each run's emulated camera starts from nothing.
        rm -rf "$dir/root" "$dir/control" "$dir/log"
        printf 'root = %s/root\ncontrol = %s/control\nlog = %s/log\n[camera]\nformat = %s %s\nfps = 30\n' \
            "$dir" "$dir" "$dir" "$format" "$size" >"$dir/emucam.conf"
        preload="$build/tests/camera/libemucam.so"
        threads=(capture-v4l2)
    else
        # shellcheck disable=SC2046
        env $(session_env "$dir/pw") "$build/tests/pipewire/pw_camera" cost.cam "Cost Camera" \
            "$format" "$size" 1 "$dir/pw/control" >"$dir/camera.out" 2>&1 &
        camera_pid=$!
        for _ in $(seq 500); do grep -q started "$dir/camera.out" && break; sleep 0.02; done
        sleep 1 # the node is announced to every client
        threads=(capture-pipewir glyphcam)
    fi
    # shellcheck disable=SC2046
    env $(session_env "$dir/pw") XDG_CONFIG_HOME="$dir/xdg" GLYPHCAM_CAPTURE="$route" \
        EMUCAM_CONFIG="$dir/emucam.conf" LD_PRELOAD="$preload" "$build/app/glyphcam" \
        </dev/null >/dev/null 2>"$dir/err" &
    pid=$!
    sleep 2
    fa=$(delivered "$route")
    a=$(cpu_ms "$pid" "${threads[@]}")
    sleep "$seconds"
    b=$(cpu_ms "$pid" "${threads[@]}")
    fb=$(delivered "$route")
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    if [[ -n $camera_pid ]]; then
        kill "$camera_pid" 2>/dev/null || true
        wait "$camera_pid" 2>/dev/null || true
    fi
    if grep -q . "$dir/err"; then
        sed "s/^/    ($route $format $size) /" "$dir/err" >&2
    fi
    awk -v d=$((b - a)) -v s="$seconds" -v n=$((fb - fa)) \
        'BEGIN { printf "%.1f %.2f", d / s, (n > 0 ? d / n : 0) }'
}

median() {
    sort -g | awk '{ v[NR] = $1 } END { if (!NR) { printf "-"; exit }
        printf "%.3g", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

cameras=("v4l2 YUYV 640x480" "v4l2 MJPG 640x480" "v4l2 MJPG 1280x720" "v4l2 MJPG 1920x1080"
    "pipewire YUY2 640x480" "pipewire MJPG 640x480" "pipewire MJPG 1280x720"
    "pipewire MJPG 1920x1080")
echo "capture threads' CPU, ms a frame (ms a second); medians of $rounds rounds of ${seconds} s"
for cam in "${cameras[@]}"; do
    read -r route format size <<<"$cam"
    declare -A got=() second=()
    ratios=()
    for r in $(seq "$rounds"); do
        order=("${builds[@]}")
        if ((r % 2 == 0 && ${#builds[@]} == 2)); then order=("${builds[1]}" "${builds[0]}"); fi
        for b in "${order[@]}"; do
            read -r ms frame <<<"$(measure "$b" "$route" "$format" "$size")"
            got[$b]+="$frame "
            second[$b]+="$ms "
        done
        if ((${#builds[@]} == 2)); then
            x=$(awk '{ print $NF }' <<<"${got[$before]}")
            y=$(awk '{ print $NF }' <<<"${got[$after]}")
            ratios+=("$(awk -v x="$x" -v y="$y" 'BEGIN { if (x > 0) printf "%.3f", y / x }')")
        fi
    done
    line="  $route $format $size:"
    for b in "${builds[@]}"; do
        line+=" $b $(tr ' ' '\n' <<<"${got[$b]}" | grep . | median)"
        line+=" ($(tr ' ' '\n' <<<"${second[$b]}" | grep . | median))"
    done
    if ((${#builds[@]} == 2)); then
        line+="; after/before x$(printf '%s\n' "${ratios[@]}" | grep . | median)"
    fi
    echo "$line"
    unset got second
done
