#!/usr/bin/env bash
# Builds the test executables that hold concurrency tests (tests whose name
# contains "Concurrent") with ThreadSanitizer and runs those tests.
#   scripts/tsan.sh [extra ctest arguments]
# BUILD_DIR (default build-tsan), BUILD_TYPE (default Debug) and JOBS override
# the defaults. A race report fails the test that made it, and so the script.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD_DIR:-build-tsan}"
jobs="${JOBS:-$(nproc)}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-second_deadlock_stack=1}"

# The targets: every test folder with a Concurrent test, by the name its
# CMakeLists.txt gives to tarvo_test().
targets=()
for list in tests/*/CMakeLists.txt; do
  dir="$(dirname "$list")"
  if grep -qE '^(TEST|TEST_F|TEST_P)\([^)]*Concurrent' "$dir"/*.cpp 2>/dev/null; then
    name="$(sed -nE 's/^[[:space:]]*tarvo_test\(([A-Za-z0-9_]+).*/\1/p' "$list" | head -n 1)"
    if [[ -n "$name" ]]; then targets+=("$name"); fi
  fi
done
if [[ ${#targets[@]} -eq 0 ]]; then
  echo "tsan.sh: no Concurrent tests found" >&2
  exit 1
fi
echo "tsan.sh: ${targets[*]}"

# ThreadSanitizer refuses to start when the kernel randomises the address
# space more than it can map ("unexpected memory mapping"); without
# randomisation (setarch -R) it runs. Test discovery runs the executables at
# build time, so the build needs the same treatment. A few tries of a small
# program find out; a failure during the run itself is retried as well.
runner=()
mapping="unexpected memory mapping"
probe_dir="$(mktemp -d)"
trap 'rm -rf "$probe_dir"' EXIT
echo 'int main() { return 0; }' >"$probe_dir/probe.cpp"
if "${CXX:-c++}" -fsanitize=thread "$probe_dir/probe.cpp" -o "$probe_dir/probe" 2>/dev/null; then
  for _ in 1 2 3 4 5 6 7 8; do
    if ! "$probe_dir/probe" 2>"$probe_dir/err" && grep -q "$mapping" "$probe_dir/err"; then
      runner=(setarch "$(uname -m)" -R)
      echo "tsan.sh: address randomisation is too wide for ThreadSanitizer; running under ${runner[*]}"
      break
    fi
  done
fi

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Debug}" -DTARVO_SANITIZE=thread \
  -DTARVO_BUILD_BENCH=OFF -DTARVO_BUILD_EXAMPLES=OFF >/dev/null
if ! "${runner[@]}" cmake --build "$build" -j"$jobs" --target "${targets[@]}" 2>&1 | tee "$probe_dir/build.log"; then
  if [[ ${#runner[@]} -eq 0 ]] && grep -q "$mapping" "$probe_dir/build.log"; then
    runner=(setarch "$(uname -m)" -R)
    echo "tsan.sh: test discovery met the address randomisation; building again under ${runner[*]}"
    "${runner[@]}" cmake --build "$build" -j"$jobs" --target "${targets[@]}"
  else
    exit 1
  fi
fi

cd "$build"
status=0
"${runner[@]}" ctest -R Concurrent --output-on-failure -j"$jobs" "$@" 2>&1 | tee "$probe_dir/run.log" || status=$?
if [[ $status -ne 0 && ${#runner[@]} -eq 0 ]] && grep -q "$mapping" "$probe_dir/run.log"; then
  echo "tsan.sh: a test met the address randomisation; the failed ones again under setarch -R"
  status=0
  setarch "$(uname -m)" -R ctest --rerun-failed --output-on-failure "$@" || status=$?
fi
if [[ $status -eq 0 ]] && grep -q "WARNING: ThreadSanitizer" "$probe_dir/run.log"; then
  echo "tsan.sh: ThreadSanitizer reported a problem (see above)" >&2
  status=1
fi
exit "$status"
