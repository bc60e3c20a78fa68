#!/usr/bin/env bash
# What the desktop notifications cost at the start: start to first buffer
# swap of glyphcam with no camera (its "no camera found" line, which is also
# a notification), standard error to a pipe as from a desktop menu, in three
# settings alternating in one run: no session bus at all, a session bus with
# no notification service on it, and one with the tests' stand-in service
# (notify_service). The first two must not differ: a missing service costs
# nothing the user waits for. Needs a display (runs itself under xvfb-run
# when DISPLAY is unset) and a build with benchmarks and tests.
# Usage: bench/notices.sh [BUILD_DIR] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-9}
if [[ -z "${DISPLAY:-}" ]]; then
    exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$0" "$build" "$runs"
fi
for f in "$build/app/glyphcam" "$build/bench/libfirst_swap_probe.so" \
    "$build/tests/camera/libemucam.so" "$build/tests/pipewire/notify_service"; do
    [[ -e "$f" ]] || { echo "missing $f: build glyphcam, first_swap_probe, emucam and notify_service" >&2; exit 2; }
done
dir=$(mktemp -d)
bus_pid="" service_pid=""
cleanup() {
    local pid
    for pid in $service_pid $bus_pid; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$dir"
}
trap cleanup EXIT
mkdir -p "$dir/nobus" "$dir/run" "$dir/cams"
# One emulated camera, not plugged in: the program finds none.
printf 'root = %s\ncontrol = %s\nlog = %s\n[camera]\nplugged = 0\n' \
    "$dir/cams/root" "$dir/cams/control" "$dir/cams/log" >"$dir/cams/config"
cat >"$dir/bus.conf" <<CONF
<busconfig><type>session</type><listen>unix:path=$dir/run/bus</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
<allow own="*"/></policy></busconfig>
CONF
/usr/bin/dbus-daemon --config-file="$dir/bus.conf" --nofork 2>/dev/null &
bus_pid=$!
for ((i = 0; i < 500; i++)); do [[ -S "$dir/run/bus" ]] && break; sleep 0.02; done

# first_swap RUNTIME_DIR [BUS_ADDRESS]: ms from start to the first swap.
first_swap() {
    local line="" tries=0
    while [[ -z "$line" ]] && ((tries++ < 3)); do
        line=$(env -u DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR="$1" ${2:+DBUS_SESSION_BUS_ADDRESS=$2} \
            XDG_CONFIG_HOME="$dir/xdg" GLYPHCAM_CAPTURE=v4l2 EMUCAM_CONFIG="$dir/cams/config" \
            GLYPHCAM_START_NS="$(date +%s%N)" \
            LD_PRELOAD="$build/tests/camera/libemucam.so:$build/bench/libfirst_swap_probe.so" \
            timeout 60 "$build/app/glyphcam" 2>&1 >/dev/null </dev/null |
            sed -n 's/^first swap: \([0-9.]*\) ms$/\1/p' || true)
    done
    [[ -n "$line" ]] && echo "$line"
    return 0
}
summary() {
    sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) { print "no result"; exit }
        printf "median %.1f ms, min %.1f ms, max %.1f ms (%d runs)\n", v[int((NR + 1) / 2)], v[1], v[NR], NR }'
}
: >"$dir/nobus.ms"
: >"$dir/noservice.ms"
: >"$dir/service.ms"
address="unix:path=$dir/run/bus"
for ((i = 0; i < runs; i++)); do
    first_swap "$dir/nobus" >>"$dir/nobus.ms"
    first_swap "$dir/run" "$address" >>"$dir/noservice.ms"
done
DBUS_SESSION_BUS_ADDRESS="$address" "$build/tests/pipewire/notify_service" >"$dir/service.log" &
service_pid=$!
for ((i = 0; i < 500; i++)); do grep -q ready "$dir/service.log" && break; sleep 0.02; done
for ((i = 0; i < runs; i++)); do
    first_swap "$dir/run" "$address" >>"$dir/service.ms"
done
echo "== start to first swap, no camera (its line a notification)"
echo "  no session bus:               $(summary <"$dir/nobus.ms")"
echo "  bus, no notification service: $(summary <"$dir/noservice.ms")"
echo "  bus and a service:            $(summary <"$dir/service.ms")"
echo "  notifications shown: $(grep -c '^notify ' "$dir/service.log" || true)"
