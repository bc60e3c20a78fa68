#!/usr/bin/env bash
# Runs the README's commands as they are written, so that an edit that breaks
# one fails the test command. From README.md it takes the fenced blocks of
# the sections "Install" and "Use the toolkit" (scripts/lib/readme.sh):
#   - ```sh blocks: their commands run in order, in one bash (set -e) for
#     each section: those of "Install" in the checkout, those of "Use the
#     toolkit" in a new empty folder;
#   - the ```cmake block is saved there as CMakeLists.txt, and the ```c++
#     block as the source file its add_executable names;
# then the program each way of building made (build/NAME with CMake, ./NAME
# with pkg-config) must start and still be running 2 s later, under Xvfb.
#
# The README's text stays what a user types; where its commands land is
# changed around them instead:
#   - HOME is a temporary folder, so ~/.local and $HOME/.local are in it;
#   - /usr/local is a temporary folder mounted over the real one, in a mount
#     namespace of this script's own (unshare), so the machine's /usr/local
#     is never written; the sketch is built with another, empty one, so it
#     finds the toolkit where the README installed it for it or not at all;
#   - `scripts/package.sh` and `apt-get` lines are left out: the package
#     check (scripts/check-deb.sh) builds and installs the package.
#
#   scripts/check-readme.sh [BUILD_DIR]
#   scripts/check-readme.sh --as-written
#
# BUILD_DIR (default build) must be built; the README's `build` names it.
# Where mounts are refused (a container without the right to), it says so in
# one line and ends with success, checking nothing.
# --as-written runs every line as it is, as root, with nothing redirected and
# nothing left out (apt-get's question answered yes): for a throwaway Debian
# root only (scripts/check-readme-fresh-root.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
checkout=$PWD

as_written=false
build=build
case ${1:-} in
--as-written) as_written=true ;;
"") ;;
*) build=$1 ;;
esac

# The redirection needs a mount namespace; where mounting is refused, this
# check is skipped, saying so, and the test command goes on.
source scripts/lib/mounts.sh
if ! $as_written && ! refusal=$(mount_refusal); then
    say_skipped "the README's commands" \
        "they run in a mount namespace of their own so that /usr/local is never written, and this machine refuses mounts: $refusal" \
        "run scripts/check-readme.sh in a VM or in a container allowed to mount (docker run --privileged)"
    exit 0
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/glyphcam-readme-XXXXXX")
trap 'rm -rf --one-file-system "$work"' EXIT
mkdir "$work/blocks"
source scripts/lib/readme.sh
readme_blocks "$work/blocks"
program=$(readme_sketch "$work/blocks" "$work/sketch")
if ! $as_written; then
    # The package check builds and installs the package; the README's build
    # directory is the one given.
    for block in "$work"/blocks/*.sh; do
        sed -i -e '/scripts\/package\.sh/d' -e '/apt-get/d' \
            -e "s#\(cmake --install\) build\b#\1 '$build'#" "$block"
    done
fi
readme_script "$work/blocks" Install "$checkout" "$work/command.log" >"$work/install.sh"
readme_script "$work/blocks" "Use the toolkit" "$work/sketch" "$work/command.log" >"$work/sketch.sh"

# Runs a script with HOME in the work folder and /usr/local replaced by
# another folder, for it alone.
redirected() {
    local usr_local=$1 script=$2 map=()
    mkdir -p "$usr_local" "$work/home"
    [[ $(id -u) -eq 0 ]] || map=(--map-root-user)
    HOME=$work/home unshare "${map[@]}" --mount --propagation private bash -c \
        'mount --bind "$1" /usr/local && bash "$2"' _ "$usr_local" "$script"
}
if $as_written; then
    bash "$work/install.sh" < <(yes)
    bash "$work/sketch.sh"
else
    redirected "$work/usr-local" "$work/install.sh"
    # An empty /usr/local: the sketch finds the toolkit where the README put
    # it for programs of your own, or not at all.
    redirected "$work/usr-local-empty" "$work/sketch.sh"
fi

# The sketch, built both ways, runs.
for exe in "$work/sketch/build/$program" "$work/sketch/$program"; do
    sketch_runs "${exe#"$work/"}" "$work/out" \
        xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" timeout 2 "$exe"
done
if ! $as_written; then
    [[ -f $work/usr-local/bin/glyphcam && -f $work/usr-local/share/icons/hicolor/48x48/apps/io.github.glyphcam.Glyphcam.png ]] || {
        echo "FAILED: cmake --install build --prefix /usr/local installed no program or icons" >&2
        exit 1
    }
fi
echo "-- README: every command ran as written"
