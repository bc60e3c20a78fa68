#!/usr/bin/env bash
# The README's commands on a new Debian 12 machine: in a fresh Debian root
# (scripts/lib/fresh-root.sh), as root and without sudo, with a copy of this
# checkout (its tracked files, as they are in the work tree), runs
#   scripts/run.sh            stopped with Ctrl-C (SIGINT) once glyphcam has
#                             run for 5 s on Xvfb, as there is no display;
#   scripts/check-readme.sh --as-written
#                             the blocks of "Install" (package.sh, apt-get
#                             install of the package, cmake --install into
#                             /usr/local and ~/.local) and "Use the toolkit",
#                             nothing redirected;
# and prints the time of each. It installs everything from nothing and
# builds twice, so it takes minutes and the network, and is not part of the
# test command. Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/fresh-root.sh
[[ $(id -u) -eq 0 ]] || { echo "scripts/check-readme-fresh-root.sh: needs root" >&2; exit 1; }
scripts/deps.sh --tests

work=$(mktemp -d "${TMPDIR:-/tmp}/glyphcam-fresh-XXXXXX")
cleanup() {
    if [[ -n "${app:-}" ]]; then kill -KILL -- "-$app" 2>/dev/null || true; fi
    leave_fresh_root "$work/root"
    rm -rf --one-file-system "$work"
}
trap cleanup EXIT
unpack_fresh_root "$work/root"
bind_dev "$work/root"
mkdir "$work/root/root/glyphcam"
git ls-files -z | tar --null -cf - -T - | tar -C "$work/root/root/glyphcam" -xf -
in_checkout() { in_root "$work/root" bash -c 'cd /root/glyphcam && "$@"' _ "$@"; }

echo "\$ scripts/run.sh"
start=$SECONDS
# Its own session, so that Ctrl-C can go to all of it as a terminal sends it.
export -f in_root
setsid bash -c 'in_root "$@"' _ "$work/root" bash -c 'cd /root/glyphcam && scripts/run.sh' \
    >"$work/run.log" 2>&1 &
app=$!
ran=0
while kill -0 "$app" 2>/dev/null; do
    if pgrep -s "$app" -f 'build/app/glyphcam' >/dev/null; then
        ran=$((ran + 1))
        ((ran < 50)) || break
    fi
    sleep 0.1
done
built=$((SECONDS - start))
kill -INT -- "-$app" 2>/dev/null || true
for _ in $(seq 100); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
# What of it is left (its X server), or all of it if Ctrl-C did not stop it.
kill -KILL -- "-$app" 2>/dev/null || true
status=0
wait "$app" || status=$?
app=
if ((ran < 50)); then
    echo "FAILED: glyphcam did not keep running (exit status $status):"
    tail -30 "$work/run.log"
    exit 1
fi
grep -F "Ctrl-C stops it" "$work/run.log"
echo "  ($built s to build and start it; stopped with Ctrl-C, exit status $status)"

in_checkout scripts/check-readme.sh --as-written
echo "-- the README's commands work as written on a fresh Debian 12 root ($SECONDS s)"
