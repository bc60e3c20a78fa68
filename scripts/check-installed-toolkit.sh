#!/usr/bin/env bash
# Builds programs on the installed toolkit the way its users would, and runs
# them: installs the toolkit of BUILD_DIR into a temporary prefix, then
#   - configures the examples alone (examples/, out of this tree) with
#     find_package(glyphcam), and again with pkg-config, each example made
#     to end after a few frames by its build (GLYPHCAM_EXAMPLES_FRAME_LIMIT);
#   - builds a user's program (tests/package: the README's sketch and one
#     with globals named like the toolkit's state) with find_package, and
#     again with nothing but a compiler and pkg-config;
#   - runs each program for a few frames under Xvfb, the camera on the test
#     card: each must end with status 0 and print no sanitizer report;
#   - without --sanitize, also builds the user's program with this tree added
#     as a subdirectory, which must build the toolkit and nothing else, and
#     builds a copy of each example taken out of the tree as a sketch of
#     the README: its main.cpp alone in a folder, with the README's
#     CMakeLists.txt and commands (scripts/lib/readme.sh), the sketch's name
#     changed to the example's.
# With --sanitize the programs are built with AddressSanitizer and
# UndefinedBehaviorSanitizer (give it the sanitizer build's directory) and
# run through scripts/lib/sanitized-run.sh, as the sanitizer build's tests
# are.
#
#   scripts/check-installed-toolkit.sh BUILD_DIR [--sanitize]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "$1")
sanitize=${2:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/glyphcam-toolkit-XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

echo "-- install into $prefix"
cmake --install "$build" --prefix "$prefix" --component toolkit >/dev/null

cmake_flags=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo)
cxx_flags=()
launcher=()
if [[ "$sanitize" == --sanitize ]]; then
    # The program keeps Mesa's driver loaded to the end, as the sanitizer
    # build's own programs do, so the leak check sees only real leaks.
    cc -c -o "$work/keep_gl_driver.o" tests/sanitizers/keep_gl_driver.c
    san="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
    cmake_flags+=("-DCMAKE_CXX_FLAGS=$san" "-DCMAKE_EXE_LINKER_FLAGS=$san $work/keep_gl_driver.o")
    cxx_flags=($san "$work/keep_gl_driver.o")
    launcher=("$PWD/scripts/lib/sanitized-run.sh")
fi

configure() {  # source dir, build dir, extra arguments
    local src=$1 dir=$2
    shift 2
    if ! cmake -S "$src" -B "$dir" "${cmake_flags[@]}" "$@" >"$dir.log" 2>&1; then
        cat "$dir.log"
        return 1
    fi
    cmake --build "$dir" -j 2 >>"$dir.log" 2>&1 || { cat "$dir.log"; return 1; }
}

# Runs a program for a few frames; its output goes to $work/last.out. Any
# sanitizer report is a failure.
smoke() {
    local status=0
    GLYPHCAM_TESTCARD=1 GLYPHCAM_EXAMPLE_FRAMES=10 XDG_CONFIG_HOME="$work/config" \
        xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "${launcher[@]}" "$@" \
        >"$work/last.out" 2>"$work/last.err" || status=$?
    if [[ $status -ne 0 ]] || grep -qE "Sanitizer|runtime error" "$work/last.err"; then
        echo "FAILED: $* (status $status)"
        cat "$work/last.err"
        return 1
    fi
    echo "ok: $(basename "$1")"
}

# A sketch under its own name: its line on standard error begins with it,
# and its settings go to its own folder, not glyphcam's.
check_own_name() {
    rm -rf "$work/config"
    mkdir -p "$work/config/own_name"
    echo "not a key file [[[" >"$work/config/own_name/preferences.ini"
    smoke "$1"
    if [[ "$(cat "$work/last.out")" != *"stored 1"* ]] ||
        ! grep -q "^own_name: preferences file .*could not be read" "$work/last.err" ||
        ! grep -q "^\[settings\]" "$work/config/own_name/preferences.ini" ||
        [[ -e "$work/config/glyphcam" ]]; then
        echo "FAILED: $1 did not speak and store under its own name"
        cat "$work/last.out" "$work/last.err"
        ls -R "$work/config"
        return 1
    fi
}

check_globals() {
    smoke "$1"
    local want="7 11 13 17 19 4 1 window 320x240"
    if [[ "$(cat "$work/last.out")" != "$want" ]]; then
        echo "FAILED: $1 printed '$(cat "$work/last.out")', not '$want'"
        return 1
    fi
}

echo "-- examples and a user's program with find_package"
configure examples "$work/examples-cmake" "-DCMAKE_PREFIX_PATH=$prefix" \
    -DGLYPHCAM_EXAMPLES_FRAME_LIMIT=ON
configure tests/package "$work/package-cmake" "-DCMAKE_PREFIX_PATH=$prefix"
smoke "$work/examples-cmake/camera_example"
smoke "$work/examples-cmake/follow_example"
check_globals "$work/package-cmake/own_globals"
check_own_name "$work/package-cmake/own_name"

echo "-- examples and a user's program with pkg-config"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
configure examples "$work/examples-pkgconfig" -DGLYPHCAM_EXAMPLES_PKGCONFIG=ON \
    -DGLYPHCAM_EXAMPLES_FRAME_LIMIT=ON
read -r -a toolkit_flags <<<"$(pkg-config --cflags --libs glyphcam-toolkit)"
for program in hello own_globals own_name; do
    c++ -std=c++17 -Wall -Wextra -o "$work/$program" "tests/package/$program.cpp" \
        "${cxx_flags[@]}" "${toolkit_flags[@]}"
done
smoke "$work/examples-pkgconfig/camera_example"
smoke "$work/examples-pkgconfig/follow_example"
check_globals "$work/own_globals"
check_own_name "$work/own_name"
if [[ "$sanitize" != --sanitize ]]; then
    echo "-- a user's program with this tree as a subdirectory"
    configure tests/package "$work/package-subdir" "-DGLYPHCAM_SOURCE_DIR=$PWD"
    extra=$(cmake --build "$work/package-subdir" --target help |
        sed -n 's/^\([^/:]*\): phony$/\1/p' |
        grep -vxE "edit_cache|rebuild_cache|list_install_components|install|all|hello|own_globals|own_name|toolkit|libglyphcam-toolkit\.a|glyphcam_platform_objects" || true)
    if [[ -n "$extra" ]]; then
        echo "FAILED: the subdirectory build has targets beyond the toolkit: $extra"
        exit 1
    fi
    check_globals "$work/package-subdir/own_globals"

    echo "-- the examples copied out of the tree, built as the README builds a sketch"
    # The README's commands find the toolkit in ~/.local: here, the prefix.
    source scripts/lib/readme.sh
    mkdir "$work/blocks" "$work/home"
    ln -s "$prefix" "$work/home/.local"
    readme_blocks "$work/blocks"
    sketch=$(readme_sketch "$work/blocks" "$work/sketch")
    for example in camera follow; do
        dir=$work/copy-$example
        mkdir "$dir"
        cp "examples/$example/main.cpp" "$dir/$example.cpp"
        sed "s/\b$sketch\b/$example/g" "$work/sketch/CMakeLists.txt" >"$dir/CMakeLists.txt"
        readme_script "$work/blocks" "Use the toolkit" "$dir" "$dir.log" |
            sed "s/\b$sketch\b/$example/g" >"$dir.sh"
        if ! env -u PKG_CONFIG_PATH HOME="$work/home" bash "$dir.sh" >"$dir.out" 2>&1 ||
            [[ ! -x $dir/build/$example || ! -x $dir/$example ]]; then
            echo "FAILED: a copy of examples/$example did not build as the README's sketch:"
            cat "$dir.out"
            exit 1
        fi
        echo "ok: examples/$example, copied out of the tree"
    done
fi
echo "-- installed toolkit: all programs built and ran"
