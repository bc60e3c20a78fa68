# Build directories and the flags each is configured with, for every script
# that builds (sourced, from the top of the checkout). A directory is always
# configured the same way, whichever script builds it, so that going from
# scripts/run.sh to scripts/test.sh and back never reconfigures and rebuilds
# it.
#
#   build           RelWithDebInfo, warnings are errors: run.sh, screenshot.sh,
#                   the test command's first stage, the benchmarks
#   build-sanitize  AddressSanitizer and UndefinedBehaviorSanitizer (test.sh)
#   build-tsan      ThreadSanitizer: the suites where threads meet (test.sh)
#   build-fuzz      clang, libFuzzer and the fuzz targets alone (test.sh)
#   build-deb       Release with Debian's hardening flags, the program alone
#                   (package.sh)
#
#   configure DIR [CMAKE ARGUMENTS...]   configure DIR with its flags
#   build DIR [TARGETS...]               configure DIR, then build it (or
#                                        only TARGETS), on every core

# Prints the flags of one build directory, one a line.
build_flags() {
    printf '%s\n' -G Ninja
    compiler_cache
    case $1 in
    build)
        printf '%s\n' -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGLYPHCAM_WERROR=ON
        ;;
    build-sanitize)
        # Line tables only (-g1): what the sanitizers' reports need
        # (function, file and line of every frame), in less compile and link
        # time than full debug information (capture_test.cpp sanitized: 67 s
        # with -g, 51 s with -g1). The tests' own sources go down to -O1
        # (tests/CMakeLists.txt). The examples are left out: the test command
        # builds them sanitized on the installed toolkit.
        printf '%s\n' -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGLYPHCAM_WERROR=ON \
            -DGLYPHCAM_SANITIZE=ON -DGLYPHCAM_BENCH=OFF -DGLYPHCAM_EXAMPLES=OFF \
            "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
            "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
        ;;
    build-tsan)
        # ThreadSanitizer, with line tables as above; the test command builds
        # and runs only the suites where threads meet.
        printf '%s\n' -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGLYPHCAM_WERROR=ON \
            -DGLYPHCAM_TSAN=ON -DGLYPHCAM_BENCH=OFF -DGLYPHCAM_EXAMPLES=OFF \
            "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
            "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
        ;;
    build-fuzz)
        # Only what the fuzz targets link: the program and the examples would
        # be built again with clang for nothing.
        printf '%s\n' -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGLYPHCAM_WERROR=ON \
            -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DGLYPHCAM_FUZZ=ON \
            -DGLYPHCAM_PROGRAM=OFF -DGLYPHCAM_EXAMPLES=OFF -DGLYPHCAM_TESTS=OFF \
            -DGLYPHCAM_BENCH=OFF
        ;;
    build-deb)
        local cppflags
        export DEB_BUILD_MAINT_OPTIONS=hardening=+all
        cppflags=$(dpkg-buildflags --get CPPFLAGS)
        # The toolkit's archive, pkg-config file and CMake package go in
        # Debian's multiarch library folder (/usr/lib/x86_64-linux-gnu),
        # where pkg-config finds them for a cross build too.
        printf '%s\n' -DCMAKE_BUILD_TYPE=Release -DGLYPHCAM_TESTS=OFF -DGLYPHCAM_BENCH=OFF \
            -DGLYPHCAM_EXAMPLES=OFF \
            "-DCMAKE_INSTALL_LIBDIR=lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)" \
            "-DCMAKE_C_FLAGS=$(dpkg-buildflags --get CFLAGS) $cppflags" \
            "-DCMAKE_CXX_FLAGS=$(dpkg-buildflags --get CXXFLAGS) $cppflags" \
            "-DCMAKE_EXE_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)"
        ;;
    *)
        echo "scripts/lib/build.sh: no such build directory: $1" >&2
        return 1
        ;;
    esac
}

# The test command builds four directories, and CI builds them from a fresh
# clone each time: through ccache, a clone of a tree already built compiles
# only what changed. Paths are taken relative to the checkout (base_dir) and
# the working directory is left out of the hash (hash_dir), so that clones in
# other places share the cache; debug information then names the sources
# relative to the build directory, which is what the sanitizers' reports
# show. Without ccache, the compiler is run directly.
compiler_cache() {
    command -v ccache >/dev/null || return 0
    local launcher="env;CCACHE_BASEDIR=$PWD;CCACHE_NOHASHDIR=1;ccache"
    printf '%s\n' "-DCMAKE_C_COMPILER_LAUNCHER=$launcher" "-DCMAKE_CXX_COMPILER_LAUNCHER=$launcher"
}

# ThreadSanitizer's build holds the suites where threads meet, and only
# those: their programs, and the ctest names that run them.
tsan_targets=(capture_tests emulator_tests camera_e2e_tests pipewire_tests pipewire_window_tests)
tsan_suites='^(capture|camera_e2e|camera_e2e_faults|camera_emulator|pipewire|pipewire_window)$'

configure() {
    local dir=$1 flags log
    shift
    flags=$(build_flags "$dir") || return 1
    mapfile -t flags <<<"$flags"
    mkdir -p "$dir"
    # Quiet when it works; everything it said when it does not.
    log=$dir/configure.log
    if ! cmake -S . -B "$dir" "${flags[@]}" "$@" >"$log" 2>&1; then
        cat "$log" >&2
        return 1
    fi
}

build() {
    local dir=$1
    shift
    configure "$dir" || return 1
    if (($# > 0)); then
        cmake --build "$dir" -j "$(nproc)" --target "$@"
    else
        cmake --build "$dir" -j "$(nproc)"
    fi
}
