#!/usr/bin/env bash
# Checks the Debian packages a user installs: the desktop entry and AppStream
# metadata are validated, the packages are built (scripts/package.sh: the
# program's and the toolkit's, libglyphcam-toolkit-dev) and checked with
# lintian, the program's dependencies must name no build-only package,
# and then both are installed with apt-get into a fresh Debian 12 root
# (scripts/lib/fresh-root.sh), their dependencies from the mirror, where
#   - `glyphcam --version`, `--list-cameras` and `--test-card` run;
#   - the README's sketch is built on the toolkit's package with the
#     README's commands, with CMake and with pkg-config, and both programs
#     run for 2 s (scripts/lib/readme.sh);
# the programs with windows on an Xvfb display of this machine that the root
# reaches through its abstract socket.
#
# The fresh root is made once and kept as build-deb/fresh-root.tar; each run
# unpacks a new copy. It needs root and the network (the Debian mirror).
# Without them, or where mounts are refused (a container without the right
# to), the program's package is instead unpacked with dpkg --root and its
# program checked with ldd, and the run says so.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/fresh-root.sh
source scripts/lib/readme.sh
scripts/deps.sh --tests

# The program's package, then the toolkit's.
mapfile -t debs < <(scripts/package.sh | tail -2)
deb=${debs[0]}
dev_deb=${debs[1]}
echo "== desktop entry and metadata"
desktop-file-validate packaging/io.github.glyphcam.Glyphcam.desktop
# No warning passes: a reverse-DNS id, a licence, a launchable that exists.
appstreamcli validate --no-net packaging/io.github.glyphcam.Glyphcam.metainfo.xml

# The toolkit's package depends on development packages by design; the
# program's must not.
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
if grep -Eq '(-dev\b|\bcmake\b|\bninja|\bgcc\b|\bg\+\+|build-essential|googletest|libgtest|xdotool|xvfb)' \
    <<<"$depends"; then
    echo "the package depends on a build-only package"
    exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/glyphcam-deb-XXXXXX")
cleanup() {
    if [[ -n "${xvfb_pid:-}" ]]; then kill "$xvfb_pid" 2>/dev/null || true; fi
    leave_fresh_root "$work/root"
    rm -rf --one-file-system "$work"
}
trap cleanup EXIT

# lintian leaves its caches behind in TMPDIR: give it one we remove.
mkdir "$work/lintian"
for package in "$deb" "$dev_deb"; do
    echo "== package $(basename "$package")"
    status=0
    found=$(TMPDIR="$work/lintian" lintian --fail-on error "$package" 2>&1) || status=$?
    grep -v 'running with root privileges' <<<"$found" || true
    if ((status != 0)); then
        echo "lintian found errors"
        exit 1
    fi
done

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

[[ $(id -u) -eq 0 ]] || fallback "not root"
source scripts/lib/mounts.sh
if ! refusal=$(mount_refusal); then
    say_skipped "installing the package in a fresh Debian 12 root" \
        "it mounts /proc there, and this machine refuses mounts: $refusal" \
        "run scripts/check-deb.sh in a VM or in a container allowed to mount (docker run --privileged)"
    fallback "mounts refused"
fi
echo "== install into a fresh Debian 12 root"
unpack_fresh_root "$work/root" || fallback "no fresh root could be made"
cp "$deb" "$work/root/tmp/"
run_in_root() { in_root "$work/root" "$@"; }
run_in_root apt-get update -qq
run_in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "/tmp/$(basename "$deb")" >"$work/apt.log" 2>&1 || { tail -20 "$work/apt.log"; exit 1; }
echo "installed: $(run_in_root dpkg-query -W -f='${Package} ${Version}' glyphcam)"
run_in_root glyphcam --version
run_in_root glyphcam --list-cameras --test-card

# A display for it: the root shares this machine's network namespace, so
# the X server's abstract socket is reachable from inside.
Xvfb -displayfd 1 -nolisten tcp -screen 0 1280x1024x24 >"$work/display" 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.1; done
display=":$(head -1 "$work/display")"
run_in_root env DISPLAY="$display" glyphcam --test-card >"$work/out" 2>"$work/err" &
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

echo "== the README's sketch on the toolkit's package"
# With a compiler and CMake (and make, its default generator's tool), and
# no recommended package: whatever the sketch needs beyond them, the
# toolkit's package must depend on.
cp "$dev_deb" "$work/root/tmp/"
run_in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "/tmp/$(basename "$dev_deb")" g++ make cmake >"$work/apt.log" 2>&1 || {
    tail -20 "$work/apt.log"
    exit 1
}
echo "installed: $(run_in_root dpkg-query -W -f='${Package} ${Version}' libglyphcam-toolkit-dev)"
# The sketch and the commands of "Use the toolkit", as the README has them:
# in the root, its `~/.local` is empty, so they find the package or nothing.
mkdir "$work/blocks"
readme_blocks "$work/blocks"
program=$(readme_sketch "$work/blocks" "$work/root/root/sketch")
readme_script "$work/blocks" "Use the toolkit" /root/sketch /root/sketch.log >"$work/root/root/sketch.sh"
run_in_root bash /root/sketch.sh
for exe in "/root/sketch/build/$program" "/root/sketch/$program"; do
    sketch_runs "$exe in the fresh root" "$work/out" \
        run_in_root env DISPLAY="$display" timeout 2 "$exe"
done
echo "the packages install and run in a fresh Debian 12 root"
