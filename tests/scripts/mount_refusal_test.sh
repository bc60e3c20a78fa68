#!/usr/bin/env bash
# The test command's steps that need mounts decide from one probe
# (scripts/lib/mounts.sh) whether this machine lets them mount: with the
# right to mount taken away (CAP_SYS_ADMIN dropped, as in a container
# started without it), the probe says why and the README check skips in one
# line with success; as the machine is, the probe agrees with unshare
# itself, so nothing is skipped where mounting works.
set -euo pipefail
checkout=$(cd "$(dirname "$0")/../.." && pwd)
if [[ $(id -u) -ne 0 ]]; then
    echo "needs root: only root can drop a capability from its bounding set"
    exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/glyphcam-mount-test-XXXXXX")
trap 'rm -rf --one-file-system "$work"' EXIT
export TMPDIR=$work
failures=0
fail() {
    echo "FAILED: $*"
    failures=$((failures + 1))
}
no_mounts=(setpriv --inh-caps=-sys_admin --bounding-set=-sys_admin --)

# Without the right to mount: refused, with unshare's own reason.
status=0
why=$("${no_mounts[@]}" bash -c "source '$checkout/scripts/lib/mounts.sh'; mount_refusal") ||
    status=$?
[[ $status -ne 0 ]] || fail "the probe allowed mounts without CAP_SYS_ADMIN"
[[ $why == *"Operation not permitted"* ]] || fail "the probe's reason: '$why'"

# The README check there: one line, what, why and how, and success.
status=0
out=$("${no_mounts[@]}" "$checkout/scripts/check-readme.sh" 2>&1) || status=$?
[[ $status -eq 0 ]] || fail "check-readme.sh ended with $status without mounts: $out"
[[ $(wc -l <<<"$out") -eq 1 && $out == "skipped: the README's commands ("*"Operation not permitted"*"); run scripts/check-readme.sh in a VM or in a container allowed to mount"* ]] ||
    fail "check-readme.sh without mounts said: $out"

# As the machine is: the probe says what unshare does.
expected=0
unshare --mount --propagation private true 2>/dev/null || expected=1
status=0
why=$(bash -c "source '$checkout/scripts/lib/mounts.sh'; mount_refusal") || status=$?
[[ $status -eq $expected ]] || fail "the probe said $status ('$why'), unshare $expected"
[[ $status -ne 0 || -z $why ]] || fail "the probe allowed mounts and still said '$why'"

# Nothing of the probe's is left behind.
[[ -z $(ls -A "$work") ]] || fail "left in TMPDIR: $(ls -A "$work")"
((failures == 0)) && echo "mount refusal: decided as expected"
exit $((failures > 0))
