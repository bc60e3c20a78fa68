#!/usr/bin/env bash
# Builds the machine's own Mesa (Debian's source package of the installed
# libgl1-mesa-dri, software rasteriser and GLX only) with symbols, for
# profiling glyphcam's frames. Nothing in the product links it: programs use
# it only when run through bench/profile/with-mesa.sh.
#
#   bench/profile/mesa-build.sh [DIR]     (default: ../mesa-profile beside the checkout)
#
# About 10 minutes on 2 cores. Needs deb.debian.org for the source package;
# the apt lists for it are kept inside DIR, the system's sources are left alone.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
dir=$(realpath -m "${1:-$here/../mesa-profile}")
mkdir -p "$dir/lists/partial"
cd "$dir"

installed=$(dpkg-query -W -f='${Version}' libgl1-mesa-dri)
echo "installed Mesa: $installed"

SUDO=""
[[ $(id -u) -ne 0 ]] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
# The build tools for a software-only Mesa: LLVM for llvmpipe's JIT, the X
# and DRI3 protocol libraries GLX needs, and glvnd so the result is loaded
# the way the system's Mesa is.
$SUDO apt-get install -y -qq --no-install-recommends dpkg-dev meson ninja-build python3-mako \
    llvm-15-dev libdrm-dev libx11-dev libxext-dev libxfixes-dev libxcb-glx0-dev \
    libxcb-dri2-0-dev libxcb-dri3-dev libxcb-present-dev libxcb-sync-dev libxshmfence-dev \
    libxxf86vm-dev libxrandr-dev libx11-xcb-dev libexpat1-dev zlib1g-dev libzstd-dev bison \
    flex libelf-dev libglvnd-dev libxcb-randr0-dev libxcb-shm0-dev libxcb-xfixes0-dev \
    valgrind >/dev/null

cat >sources.list <<LIST
deb-src http://deb.debian.org/debian bookworm main
deb-src http://deb.debian.org/debian bookworm-updates main
deb-src http://deb.debian.org/debian-security bookworm-security main
LIST
apt_opts=(-o "Dir::Etc::SourceList=$dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
    -o "Dir::State::Lists=$dir/lists" -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=)
apt-get "${apt_opts[@]}" update -qq
available=$(apt-cache "${apt_opts[@]}" showsrc mesa | awk '/^Version:/ { print $2 }' | sort -V | tail -1)
echo "source package: mesa $available"
if [[ "$available" != "$installed" ]]; then
    # Only the newest revision is on the mirror; say so, since a profile of a
    # different revision is only as good as the difference is small.
    echo "note: the mirror has $available, the machine runs $installed; see debian/changelog in the source for the difference"
fi
if [[ ! -d "mesa-${available%%-*}" ]]; then
    apt-get "${apt_opts[@]}" source -qq "mesa=$available"
fi
src=$dir/mesa-${available%%-*}

# Debian's own compiler flags (-O2 -g and its hardening), so the code
# profiled is the code shipped, plus symbols.
export CFLAGS="$(dpkg-buildflags --get CFLAGS)" CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS)"
export CPPFLAGS="$(dpkg-buildflags --get CPPFLAGS)" LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
# Meson's generators want the system Python with mako, not another one first on the PATH.
export PATH=/usr/bin:$PATH
if [[ ! -f build/build.ninja ]]; then
    meson setup build "$src" --buildtype=plain --prefix="$dir/install" -Db_ndebug=true \
        -Dglvnd=true -Dshared-glapi=enabled -Dglx=dri -Dplatforms=x11 -Dgallium-drivers=swrast \
        -Dvulkan-drivers= -Ddri3=enabled -Dgbm=disabled -Degl=disabled -Dgles1=disabled \
        -Dgles2=enabled -Dllvm=enabled -Dosmesa=false -Dvalgrind=enabled -Dbuild-tests=false \
        -Dgallium-vdpau=disabled -Dgallium-va=disabled -Dgallium-xa=disabled \
        -Dgallium-opencl=disabled -Dgallium-nine=false -Dlmsensors=disabled -Dlibunwind=disabled \
        -Dzstd=enabled -Dsse2=true >meson-setup.log
fi
nice ninja -C build -j "$(nproc)" >build.log
ninja -C build install >install.log
echo "Mesa with symbols in $dir/install; run a program on it with bench/profile/with-mesa.sh"
