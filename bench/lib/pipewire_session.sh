# shellcheck shell=bash
# A private PipeWire session for the benchmarks (sourced): its own session
# bus, daemon and session manager in a folder of its own, and whatever else a
# benchmark starts in it, all stopped by pid, newest first.
#
#   session_env DIR      the environment of the session in DIR, as NAME=VALUE words
#   start_daemon DIR     a session bus, PipeWire and WirePlumber in DIR
#   session_pid NAME     the pid of what start_daemon started (dbus, pipewire, wireplumber)
#   pids+=($!)           anything else started, to be stopped with the session
#   stop                 stops them all (call it from an EXIT trap)

pids=()
declare -A session_pids=()

stop() {
    # Ours only, by pid, newest first.
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        kill "${pids[i]}" 2>/dev/null || true
        wait "${pids[i]}" 2>/dev/null || true
    done
    pids=()
}

session_env() {
    echo "XDG_RUNTIME_DIR=$1 PIPEWIRE_RUNTIME_DIR=$1 XDG_STATE_HOME=$1/state"
    echo "XDG_CONFIG_HOME=$1/config XDG_DATA_HOME=$1/data XDG_CACHE_HOME=$1/cache"
    echo "DBUS_SESSION_BUS_ADDRESS=unix:path=$1/bus DBUS_SYSTEM_BUS_ADDRESS=unix:path=$1/none"
    echo "PIPEWIRE_LOG_SYSTEMD=false DISABLE_RTKIT=1"
}

start_daemon() {
    local d=$1
    mkdir -p "$d"/{state,config,data,cache}
    chmod 700 "$d"
    cat >"$d/bus.conf" <<CONF
<busconfig><type>session</type><listen>unix:path=$d/bus</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
<allow own="*"/></policy></busconfig>
CONF
    # shellcheck disable=SC2046
    env $(session_env "$d") /usr/bin/dbus-daemon --config-file="$d/bus.conf" --nofork \
        >/dev/null 2>&1 &
    pids+=($!)
    session_pids[dbus]=$!
    for _ in $(seq 500); do [[ -S "$d/bus" ]] && break; sleep 0.02; done
    # shellcheck disable=SC2046
    env $(session_env "$d") /usr/bin/pipewire >/dev/null 2>&1 &
    pids+=($!)
    session_pids[pipewire]=$!
    for _ in $(seq 500); do [[ -S "$d/pipewire-0" ]] && break; sleep 0.02; done
    # shellcheck disable=SC2046
    env $(session_env "$d") /usr/bin/wireplumber >/dev/null 2>&1 &
    pids+=($!)
    session_pids[wireplumber]=$!
    sleep 1  # the session manager's first pass
}

session_pid() {
    echo "${session_pids[$1]}"
}
