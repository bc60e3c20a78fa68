#!/usr/bin/env bash
# Installs what glyphcam needs to build, run and test on Debian 12.
# Idempotent and quiet: apt is only called when a package is missing.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config ccache
    freeglut3-dev libgl-dev libglu1-mesa-dev libglew-dev libx11-dev libxtst-dev
    libglib2.0-dev libudev-dev libjpeg62-turbo-dev libturbojpeg0-dev
    libpipewire-0.3-dev libspa-0.2-dev
    libgtest-dev libgmock-dev
    xvfb xauth xdotool x11-utils
    libgl1-mesa-dri
    librsvg2-bin
)
# dpkg-buildflags, and what CPack's dpkg-shlibdeps step runs.
package=(dpkg-dev file)
for set in "$@"; do
    case $set in
    --package)
        packages+=("${package[@]}")
        ;;
    --tests)
        # The test command builds the package too.
        packages+=("${package[@]}")
        # Sanitizer and fuzzer runtimes for the test command.
        packages+=(clang libclang-rt-14-dev)
        # Checks of the desktop entry, the metadata and the package, and a
        # fresh Debian root to install the package in.
        packages+=(desktop-file-utils appstream lintian debootstrap)
        # A private PipeWire session for the PipeWire camera tests, with the
        # camera portal and its permission store, and PipeWire's own V4L2
        # layer (pw-v4l2) to run glyphcam under.
        packages+=(pipewire pipewire-bin libspa-0.2-modules libpipewire-0.3-modules wireplumber
            dbus-daemon dbus-bin xdg-desktop-portal pipewire-v4l2)
        # The camera settings dialog (GTK 3, loaded at run time), driven
        # over the accessibility bus.
        packages+=(libgtk-3-0 at-spi2-core python3-pyatspi gir1.2-atspi-2.0)
        # The stacks of a program a test found stuck, in its failure report;
        # and the load that scripts/repeat-tests.sh --load puts beside them.
        packages+=(gdb stress-ng)
        ;;
    --bench)
        packages+=(linux-perf valgrind time python3)
        ;;
    --screenshot)
        packages+=(x11-apps imagemagick)
        ;;
    *)
        echo "usage: scripts/deps.sh [--package] [--tests] [--bench] [--screenshot]" >&2
        exit 2
        ;;
    esac
done

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done
(( ${#missing[@]} == 0 )) && exit 0

echo "Installing: ${missing[*]}"
SUDO=""
[[ $(id -u) -ne 0 ]] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
