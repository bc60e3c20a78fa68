#!/usr/bin/env bash
# Checks what a user installs: the desktop entry and AppStream metadata are
# validated, the Debian package is built and checked with lintian, its
# dependencies must name no build-only package, and then it is installed with
# apt-get into a fresh Debian 12 root (debootstrap, minimal variant) where
# `glyphcam --version`, `--list-cameras` and `--test-card` run, the last on
# an Xvfb display of this machine that the root reaches through its abstract
# socket.
#
# The fresh root is made once (about a minute and 200 MB here) and kept as
# build-deb/fresh-root.tar; each run unpacks a new copy. It needs root and
# the network (the Debian mirror). Without them the package is instead
# unpacked with dpkg --root and its program checked with ldd, and the run
# says so.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --tests

deb=$(scripts/package.sh | tail -1)
echo "== desktop entry and metadata"
desktop-file-validate packaging/glyphcam.desktop
# The id stays "glyphcam", the name of the program, its desktop entry and its
# window class: the project has no domain of its own for a reverse-DNS id.
appstreamcli validate --no-net --override=cid-desktopapp-is-not-rdns=info \
    packaging/glyphcam.metainfo.xml

echo "== package $(basename "$deb")"
lintian --fail-on error "$deb" 2>&1 | grep -v 'running with root privileges' || true
lintian --fail-on error "$deb" >/dev/null 2>&1 || { echo "lintian found errors"; exit 1; }
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
if grep -Eq '(-dev\b|\bcmake\b|\bninja|\bgcc\b|\bg\+\+|build-essential|googletest|libgtest|xdotool|xvfb)' \
    <<<"$depends"; then
    echo "the package depends on a build-only package"
    exit 1
fi

work=$(mktemp -d /tmp/glyphcam-deb-XXXXXX)
cleanup() {
    if [[ -n "${xvfb_pid:-}" ]]; then kill "$xvfb_pid" 2>/dev/null || true; fi
    if mountpoint -q "$work/root/proc" 2>/dev/null; then umount "$work/root/proc"; fi
    rm -rf "$work"
}
trap cleanup EXIT

fallback() {
    echo "== no fresh root ($1): dpkg --root and ldd instead"
    mkdir -p "$work/dpkg/var/lib/dpkg/info" "$work/dpkg/var/lib/dpkg/updates"
    touch "$work/dpkg/var/lib/dpkg/status"
    dpkg --root="$work/dpkg" --force-depends --force-script-chrootless -i "$deb" >/dev/null 2>&1
    if ldd "$work/dpkg/usr/bin/glyphcam" | grep -q 'not found'; then
        ldd "$work/dpkg/usr/bin/glyphcam"
        exit 1
    fi
    "$work/dpkg/usr/bin/glyphcam" --version
    echo "installed with dpkg --root, every library found"
    exit 0
}

root_tar=build-deb/fresh-root.tar
[[ $(id -u) -eq 0 ]] || fallback "not root"
if [[ ! -f $root_tar ]]; then
    echo "== making a fresh Debian 12 root (once)"
    if ! debootstrap --variant=minbase bookworm "$work/make" http://deb.debian.org/debian \
        >"$work/debootstrap.log" 2>&1; then
        tail -5 "$work/debootstrap.log"
        fallback "debootstrap failed"
    fi
    tar -C "$work/make" -cf "$root_tar" .
    rm -rf "$work/make"
fi
echo "== install into a fresh Debian 12 root"
mkdir "$work/root"
tar -C "$work/root" -xf "$root_tar"
cp /etc/resolv.conf "$work/root/etc/resolv.conf"
cp "$deb" "$work/root/tmp/"
mount -t proc proc "$work/root/proc"
in_root() { chroot "$work/root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root "$@"; }
in_root apt-get update -qq
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "/tmp/$(basename "$deb")" >"$work/apt.log" 2>&1 || { tail -20 "$work/apt.log"; exit 1; }
echo "installed: $(in_root dpkg-query -W -f='${Package} ${Version}' glyphcam)"
in_root glyphcam --version
in_root glyphcam --list-cameras --test-card

# A display for it: the root shares this machine's network namespace, so
# the X server's abstract socket is reachable from inside.
Xvfb -displayfd 1 -nolisten tcp -screen 0 1280x1024x24 >"$work/display" 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.1; done
display=":$(head -1 "$work/display")"
in_root env DISPLAY="$display" glyphcam --test-card >"$work/out" 2>"$work/err" &
app=$!
window=$(DISPLAY=$display timeout 20 xdotool search --sync --onlyvisible --class Glyphcam | head -1)
DISPLAY=$display xdotool windowmove "$window" 0 0 mousemove 400 300
sleep 1
DISPLAY=$display xdotool key Escape
status=0
wait "$app" || status=$?
echo "glyphcam --test-card in the fresh root: window $window, exit status $status," \
    "printed: $(cat "$work/out")"
[[ $status -eq 0 && $(cat "$work/out") == "No camera settings to load " ]] || {
    cat "$work/err"
    exit 1
}
echo "the package installs and runs in a fresh Debian 12 root"
