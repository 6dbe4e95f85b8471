# shellcheck shell=bash
# Makes sure that build/trelvo, build/trelvo-devsim, build/trelvo-fleet and
# build/trelvo-report exist and are up to date with their sources. build/ is
# the "default" preset's folder, shared with scripts/test, so it is
# configured exactly as that preset says. Call these from the repository's
# top folder.

# Marks the moment of the last build made here. The programs themselves are
# not compared with the sources, because a change to a build file that does
# not alter them leaves them older than the sources for ever.
TRELVO_BUILD_STAMP=build/.programs-built

# Prints the first source or build file changed since the last build made
# here, if any.
trelvo_changed_input() {
    find CMakeLists.txt cmake driver image device platform fleet tools/devsim -type f \
        \( -name '*.cpp' -o -name '*.h' -o -name '*.in' -o -name '*.cmake' \
        -o -name CMakeLists.txt \) -newer "$TRELVO_BUILD_STAMP" -print -quit 2>/dev/null
}

# The build's output goes to this log, kept after the build and shown when it
# fails, so that a working build shows as one line.
TRELVO_BUILD_LOG=build/programs-build.log

ensure_build() {
    if [[ -x build/trelvo && -x build/trelvo-devsim && -x build/trelvo-fleet &&
        -x build/trelvo-report && -f $TRELVO_BUILD_STAMP &&
        -f build/CMakeCache.txt && -z $(trelvo_changed_input) ]]; then
        return 0
    fi
    # The programs alone need neither GoogleTest nor Python; a first
    # configuration without them leaves the tests out, and scripts/test,
    # which installs them, turns the tests on again.
    local configure=(cmake --preset default) without=""
    if [[ ! -f build/CMakeCache.txt ]] &&
        { [[ ! -f /usr/include/gtest/gtest.h ]] || ! command -v python3 >/dev/null 2>&1; }; then
        configure+=(-DBUILD_TESTING=OFF)
        without=", without the tests (GoogleTest or Python is missing; scripts/test installs them)"
    fi
    echo "Building trelvo, trelvo-devsim, trelvo-fleet and trelvo-report in build/$without (log: $TRELVO_BUILD_LOG)"
    mkdir -p build
    local stamp
    stamp=$(mktemp build/.programs-building.XXXXXX)
    if ! { [[ -f build/CMakeCache.txt ]] || "${configure[@]}"; } >"$TRELVO_BUILD_LOG" 2>&1 ||
        ! cmake --build --preset default -j "$(nproc 2>/dev/null || echo 2)" \
            --target trelvo trelvo-devsim trelvo-fleet trelvo-report >>"$TRELVO_BUILD_LOG" 2>&1; then
        rm -f "$stamp"
        cat "$TRELVO_BUILD_LOG" >&2
        echo "The build failed; its log is kept in $TRELVO_BUILD_LOG" >&2
        return 1
    fi
    # The stamp carries the time at which the build started, so that a file
    # saved while it ran still counts as changed next time.
    mv "$stamp" "$TRELVO_BUILD_STAMP"
}

# The image signature that this build of trelvo expects at offset 0x37.
build_rom_signature() {
    sed -n 's/^TRELVO_ROM_SIGNATURE:[A-Z]*=//p' build/CMakeCache.txt
}
