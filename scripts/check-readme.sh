#!/usr/bin/env bash
# Runs the README's commands as they are written, so that an edit that breaks
# one fails the test command. From README.md it takes the fenced blocks of
# the sections "Install" and "Use the toolkit":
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
mkdir "$work/blocks" "$work/sketch"

# Every fenced block of the two sections, in order, as blocks/NN.LANG.
awk -v out="$work/blocks" '
    /^## / { section = substr($0, 4); next }
    /^```/ && !inside {
        lang = substr($0, 4)
        if (section == "Install" || section == "Use the toolkit") {
            inside = 1
            file = sprintf("%s/%02d.%s", out, ++n, lang == "c++" ? "cpp" : lang)
            printf "" > file
            where[file] = section
        }
        next
    }
    /^```/ && inside { inside = 0; close(file); next }
    inside { print > file }
    END { for (f in where) print where[f] > (f ".section") }
' README.md

mapfile -t cmake_blocks < <(ls "$work"/blocks/*.cmake 2>/dev/null)
mapfile -t cpp_blocks < <(ls "$work"/blocks/*.cpp 2>/dev/null)
if ((${#cmake_blocks[@]} != 1 || ${#cpp_blocks[@]} != 1)); then
    echo "README.md: \"Use the toolkit\" needs one \`\`\`cmake and one \`\`\`c++ block" >&2
    exit 1
fi
# add_executable(NAME SOURCE)
read -r program source < <(sed -n 's/^ *add_executable( *\([^ )]*\) \+\([^ )]*\).*/\1 \2/p' \
    "${cmake_blocks[0]}" | head -1)
if [[ -z "${source:-}" ]]; then
    echo "README.md: the \`\`\`cmake block names no add_executable(NAME SOURCE)" >&2
    exit 1
fi
cp "${cmake_blocks[0]}" "$work/sketch/CMakeLists.txt"
cp "${cpp_blocks[0]}" "$work/sketch/$source"

# A script of the shell blocks of one section, in order, each timed.
section_script() {
    local section=$1 dir=$2 block
    echo 'set -euo pipefail'
    echo "cd '$dir'"
    for block in "$work"/blocks/*.sh; do
        [[ $(cat "$block.section") == "$section" ]] || continue
        if ! $as_written; then
            # The package check builds and installs the package; the README's
            # build directory is the one given.
            sed -i -e '/scripts\/package\.sh/d' -e '/apt-get/d' "$block"
            sed -i "s#\(cmake --install\) build\b#\1 '$build'#" "$block"
        fi
        [[ -s $block ]] || continue
        # One command at a time (a line, with the lines a trailing backslash
        # joins to it), in one shell so that what it sets stays for the
        # next, each timed; quiet when it works, every word it said when it
        # does not.
        awk '{ command = command $0 "\n" } !/\\$/ { printf "%s%c", command, 0; command = "" }' \
            "$block" >"$block.commands"
        while IFS= read -r -d '' command; do
            printf 'printf "%%s\\n" %q\n' "$(sed 's/^/$ /' <<<"${command%$'\n'}")"
            echo 'start=$SECONDS'
            echo "{ $command} >'$work/command.log' 2>&1 || { cat '$work/command.log'; exit 1; }"
            # A warning CMake gives about the README's project (as it does
            # for one without cmake_minimum_required or project) fails it too.
            echo "! grep -q '^CMake Warning' '$work/command.log' || { cat '$work/command.log'; exit 1; }"
            echo 'echo "  ($((SECONDS - start)) s)"'
        done <"$block.commands"
    done
}
section_script Install "$checkout" >"$work/install.sh"
section_script "Use the toolkit" "$work/sketch" >"$work/sketch.sh"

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
    status=0
    xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" timeout 2 "$exe" \
        >"$work/out" 2>&1 || status=$?
    if [[ $status -ne 124 ]]; then
        echo "FAILED: ${exe#"$work/"} ended (status $status) instead of running:" >&2
        cat "$work/out" >&2
        exit 1
    fi
    echo "ok: ${exe#"$work/"} runs"
done
if ! $as_written; then
    [[ -f $work/usr-local/bin/glyphcam && -f $work/usr-local/share/icons/hicolor/48x48/apps/io.github.glyphcam.Glyphcam.png ]] || {
        echo "FAILED: cmake --install build --prefix /usr/local installed no program or icons" >&2
        exit 1
    }
fi
echo "-- README: every command ran as written"
