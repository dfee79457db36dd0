# Shared by run.sh and replay.sh: the target list, the build directory and
# the configure/build step of the fuzz build (clang-14, ASan + UBSan).

FUZZ_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
FUZZ_TARGETS="parser stanza structs envelope resolver registration time
    emulator_reader emulator_sender_api emulator_form emulator_envelope"
FUZZ_BUILD=${FUZZ_BUILD:-$FUZZ_ROOT/build-fuzz}

# Longest input each target is given while fuzzing.
fuzz_max_len() {
    case "$1" in
        time) echo 64 ;;
        *) echo 4096 ;;
    esac
}

fuzz_build() {
    local log
    log=$(mktemp "${TMPDIR:-/tmp}/tarvo-fuzz-build.XXXXXX")
    # The emulator_* targets need the emulator's library (TARVO_BUILD_TOOLS);
    # a build directory configured before they existed is configured again.
    if ! grep -qs '^TARVO_BUILD_TOOLS:BOOL=ON' "$FUZZ_BUILD/CMakeCache.txt"; then
        CC=${CC:-clang-14} CXX=${CXX:-clang++-14} cmake -S "$FUZZ_ROOT" -B "$FUZZ_BUILD" \
            -DTARVO_BUILD_FUZZ=ON -DTARVO_BUILD_TESTS=OFF -DTARVO_BUILD_TOOLS=ON \
            -DTARVO_BUILD_EXAMPLES=OFF -DTARVO_SANITIZE=address,undefined >"$log" 2>&1 ||
            { tail -n 40 "$log" >&2; rm -f "$log"; return 1; }
    fi
    cmake --build "$FUZZ_BUILD" -j"${FUZZ_JOBS:-2}" --target fuzz_all >"$log" 2>&1 ||
        { tail -n 40 "$log" >&2; rm -f "$log"; return 1; }
    rm -f "$log"
}

# Sanitizer reports stop the run and keep a symbolised stack. Options from
# the environment come first; the ones the scripts rely on are appended, so
# they win (ubsan.supp lists known, reported faults of dependencies until they
# are mended; every other report halts).
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}abort_on_error=1:detect_leaks=1:symbolize=1"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}print_stacktrace=1:symbolize=1:halt_on_error=1:suppressions=$FUZZ_ROOT/fuzz/ubsan.supp"
