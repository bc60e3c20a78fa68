# Whether this machine lets the test command's scripts mount (sourced). A
# container whose root has no right to mount (a plain `docker run`, without
# CAP_SYS_ADMIN) refuses unshare --mount and mount with "Operation not
# permitted", and a chroot whose root is not a mount point refuses a private
# mount namespace; there the steps that need mounts are skipped with one
# line each and everything else runs.
#
#   mount_refusal              nothing, and success, where a mount namespace
#                              of our own with a bind mount in it can be
#                              made; else the error, and failure
#   say_skipped WHAT WHY HOW   the one line for a step skipped

mount_refusal() {
    local dir out map=()
    dir=$(mktemp -d "${TMPDIR:-/tmp}/glyphcam-mount-XXXXXX") || return 1
    [[ $(id -u) -eq 0 ]] || map=(--map-root-user)
    out=$(unshare "${map[@]}" --mount --propagation private mount --bind "$dir" "$dir" 2>&1)
    local status=$?
    rmdir "$dir"
    ((status == 0)) && return 0
    echo "${out##*$'\n'}"
    return 1
}

say_skipped() {
    echo "skipped: $1 ($2); $3"
}
