# Shared by run.sh and replay.sh: the target list, the build directory and
# the configure/build step of the fuzz build (clang-14, ASan + UBSan).

FUZZ_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
FUZZ_TARGETS="parser stanza structs envelope resolver time"
FUZZ_BUILD=${FUZZ_BUILD:-$FUZZ_ROOT/build-fuzz}

# Longest input each target is given while fuzzing.
fuzz_max_len() {
    case "$1" in
        time) echo 64 ;;
        *) echo 4096 ;;
    esac
}

fuzz_build() {
    if [ ! -f "$FUZZ_BUILD/CMakeCache.txt" ]; then
        CC=${CC:-clang-14} CXX=${CXX:-clang++-14} cmake -S "$FUZZ_ROOT" -B "$FUZZ_BUILD" \
            -DTARVO_BUILD_FUZZ=ON -DTARVO_BUILD_TESTS=OFF -DTARVO_BUILD_TOOLS=OFF \
            -DTARVO_BUILD_EXAMPLES=OFF -DTARVO_SANITIZE=address,undefined >/dev/null || return 1
    fi
    cmake --build "$FUZZ_BUILD" -j"${FUZZ_JOBS:-2}" --target fuzz_all >/dev/null || return 1
}

# Sanitizer reports stop the run and keep a symbolised stack.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:symbolize=1}
# ubsan.supp lists known, reported faults of dependencies until they are
# mended; every other report halts.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1:symbolize=1:suppressions=$FUZZ_ROOT/fuzz/ubsan.supp}
