# The README's own commands and sketch, for the checks that run them as a
# user types them (sourced, from the top of the checkout):
# scripts/check-readme.sh, and scripts/check-deb.sh against the installed
# packages.
#
#   readme_blocks DIR        every fenced block of the sections "Install" and
#                            "Use the toolkit" of README.md, in order, as
#                            DIR/NN.LANG (```c++ as NN.cpp), each with
#                            DIR/NN.LANG.section naming its section
#   readme_sketch DIR OUT    the sketch of "Use the toolkit" from the blocks
#                            in DIR: its ```cmake block as OUT/CMakeLists.txt
#                            and its ```c++ block as the source file that the
#                            add_executable names; prints the program's name
#   readme_script DIR SECTION WHERE LOG
#                            prints a bash script of the section's ```sh
#                            blocks from DIR, run in the folder WHERE: one
#                            command at a time (a line, with the lines a
#                            trailing backslash joins to it), in one shell so
#                            that what it sets stays for the next, each
#                            timed; quiet when it works, every word it said
#                            (kept in the file LOG) when it does not
#   sketch_runs NAME LOG CMD...
#                            CMD, a sketch under timeout(1), must still be
#                            running when the time-out ends it (status 124);
#                            else what it said (kept in the file LOG) is
#                            printed and it fails

readme_blocks() {
    awk -v out="$1" '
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
}

readme_sketch() {
    local dir=$1 out=$2 cmake_blocks cpp_blocks program source
    mapfile -t cmake_blocks < <(ls "$dir"/*.cmake 2>/dev/null)
    mapfile -t cpp_blocks < <(ls "$dir"/*.cpp 2>/dev/null)
    if ((${#cmake_blocks[@]} != 1 || ${#cpp_blocks[@]} != 1)); then
        echo "README.md: \"Use the toolkit\" needs one \`\`\`cmake and one \`\`\`c++ block" >&2
        return 1
    fi
    # add_executable(NAME SOURCE)
    read -r program source < <(sed -n 's/^ *add_executable( *\([^ )]*\) \+\([^ )]*\).*/\1 \2/p' \
        "${cmake_blocks[0]}" | head -1)
    if [[ -z "${source:-}" ]]; then
        echo "README.md: the \`\`\`cmake block names no add_executable(NAME SOURCE)" >&2
        return 1
    fi
    mkdir -p "$out"
    cp "${cmake_blocks[0]}" "$out/CMakeLists.txt"
    cp "${cpp_blocks[0]}" "$out/$source"
    echo "$program"
}

readme_script() {
    local dir=$1 section=$2 where=$3 log=$4 block command
    echo 'set -euo pipefail'
    echo "cd '$where'"
    for block in "$dir"/*.sh; do
        [[ -e $block && $(cat "$block.section") == "$section" && -s $block ]] || continue
        awk '{ command = command $0 "\n" } !/\\$/ { printf "%s%c", command, 0; command = "" }' \
            "$block" >"$block.commands"
        while IFS= read -r -d '' command; do
            printf 'printf "%%s\\n" %q\n' "$(sed 's/^/$ /' <<<"${command%$'\n'}")"
            echo 'start=$SECONDS'
            echo "{ $command} >'$log' 2>&1 || { cat '$log'; exit 1; }"
            # A warning CMake gives about the README's project (as it does
            # for one without cmake_minimum_required or project) fails it too.
            echo "! grep -q '^CMake Warning' '$log' || { cat '$log'; exit 1; }"
            echo 'echo "  ($((SECONDS - start)) s)"'
        done <"$block.commands"
    done
}

sketch_runs() {
    local name=$1 log=$2 status=0
    shift 2
    "$@" >"$log" 2>&1 || status=$?
    if [[ $status -ne 124 ]]; then
        echo "FAILED: $name ended (status $status) instead of running:" >&2
        cat "$log" >&2
        return 1
    fi
    echo "ok: $name runs"
}
