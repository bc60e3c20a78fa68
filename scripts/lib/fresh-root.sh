# A fresh Debian 12 root to install and build in, as a user's new machine
# would be (sourced; needs root and the network).
#
#   fresh_root_tar        makes build-deb/fresh-root.tar once (debootstrap,
#                         minimal variant, from this machine's own Debian
#                         mirror: 2 to 3 minutes and 200 MB here), prints its path
#   unpack_fresh_root DIR a new copy of it in DIR, with /proc mounted and
#                         this machine's name servers
#   leave_fresh_root DIR  unmounts what unpack_fresh_root and bind_dev mounted
#   bind_dev DIR          this machine's /dev inside the root (for builds
#                         and programs that need more than a static /dev)
#   in_root DIR CMD...    runs CMD in it as root, with a clean environment
source "$(dirname "${BASH_SOURCE[0]}")/debian-mirror.sh"

fresh_root_tar() {
    local tar=build-deb/fresh-root.tar make mirror
    if [[ ! -f $tar ]]; then
        mirror=$(debian_mirror)
        echo "== making a fresh Debian 12 root from $mirror (once; kept as $tar)" >&2
        mkdir -p build-deb
        make=$(mktemp -d "${TMPDIR:-/tmp}/glyphcam-debootstrap-XXXXXX")
        if ! debootstrap --variant=minbase bookworm "$make/root" "$mirror" \
            >"$make/debootstrap.log" 2>&1; then
            tail -5 "$make/debootstrap.log" >&2
            rm -rf --one-file-system "$make"
            return 1
        fi
        tar -C "$make/root" -cf "$tar.part" . && mv "$tar.part" "$tar"
        rm -rf --one-file-system "$make"
    fi
    echo "$tar"
}

unpack_fresh_root() {
    local dir=$1 tar
    tar=$(fresh_root_tar) || return 1
    mkdir -p "$dir"
    tar -C "$dir" -xf "$tar"
    cp /etc/resolv.conf "$dir/etc/resolv.conf"
    mount -t proc proc "$dir/proc"
}

bind_dev() {
    mount --rbind /dev "$1/dev"
    mount --make-rslave "$1/dev"
}

leave_fresh_root() {
    local dir proc
    dir=$(realpath "$1" 2>/dev/null) || return 0
    # Whatever still runs in it (an X server a program left, an agent apt
    # started) would keep its mounts busy.
    for proc in /proc/[0-9]*; do
        [[ $(readlink "$proc/root" 2>/dev/null) == "$dir" ]] && kill -KILL "${proc#/proc/}" 2>/dev/null
    done
    # A mount still busy is detached all the same (lazily), so that removing
    # the root never reaches into this machine's /dev.
    if mountpoint -q "$dir/dev"; then umount -R "$dir/dev" || umount -R -l "$dir/dev"; fi
    if mountpoint -q "$dir/proc"; then umount "$dir/proc" || umount -l "$dir/proc"; fi
    return 0
}

in_root() {
    local dir=$1
    shift
    chroot "$dir" env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        HOME=/root LANG=C.UTF-8 "$@"
}
