#!/usr/bin/env bash
# The test command as CI runs it, on a new Debian 12 machine: a clean clone
# of this checkout's committed HEAD in a fresh Debian root
# (scripts/lib/fresh-root.sh), run as root with CI=true, no terminal and
# nothing installed but the minimal system, so that a missing install step
# or a cache of this machine's cannot hide. Everything is built from
# nothing (no compiler cache), so it takes far longer than on a machine that
# has built before: about an hour on 2 cores. Not part of the test command;
# needs root and the network.
#
#   scripts/check-ci-fresh-root.sh [LOG]
#
# LOG (default: the root's own, removed at the end) keeps the run's output.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/fresh-root.sh
[[ $(id -u) -eq 0 ]] || { echo "scripts/check-ci-fresh-root.sh: needs root" >&2; exit 1; }
log=${1:-}
command -v debootstrap >/dev/null || scripts/deps.sh --tests

work=$(mktemp -d "${TMPDIR:-/tmp}/glyphcam-ci-root-XXXXXX")
cleanup() {
    leave_fresh_root "$work/root"
    if mountpoint -q "$work/root"; then umount "$work/root" || umount -l "$work/root"; fi
    rm -rf --one-file-system "$work"
}
trap cleanup EXIT
# A mount of its own, so that inside it / is a mount point, as on a
# machine: the checks that work in a mount namespace of their own (unshare
# changes the propagation of /) run there instead of being skipped.
mkdir "$work/root"
mount --bind "$work/root" "$work/root"
unpack_fresh_root "$work/root"
bind_dev "$work/root"
git clone -q --no-hardlinks "$PWD" "$work/root/root/glyphcam"
echo "== CI=true .ci/run in a fresh Debian 12 root, on $(git rev-parse --short HEAD)"
status=0
# Its own session: no controlling terminal, as CI has none.
setsid bash -c 'source scripts/lib/fresh-root.sh && in_root "$1" env CI=true \
    bash -c "cd /root/glyphcam && .ci/run" </dev/null' _ "$work/root" \
    >"${log:-$work/ci.log}" 2>&1 || status=$?
grep -E '^(== |-- )' "${log:-$work/ci.log}" || true
if ((status != 0)); then
    tail -60 "${log:-$work/ci.log}"
    echo "FAILED: .ci/run ended with status $status after $SECONDS s"
    exit 1
fi
echo "-- .ci/run passed in a fresh Debian 12 root in $SECONDS s"
