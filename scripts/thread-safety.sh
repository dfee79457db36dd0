#!/usr/bin/env bash
# The library's locking rules checked by the compiler: clang-14's
# thread-safety analysis (src/util/thread_annotations.h) over every source of
# tarvo_core, with warnings as errors. First a probe shows that the check
# bites: small programs that break one rule each (a guarded member read
# without its lock, a function that needs a lock called without it, one that
# must not hold a lock called with it) must fail with the analysis' text, and
# the same rules kept must compile. A check that silently checks nothing
# fails too.
#   scripts/thread-safety.sh
# BUILD_DIR (default build-thread-safety) and JOBS (default nproc) override
# the defaults; CXX and CC name the compilers (default clang++-14, clang-14).
set -euo pipefail
cd "$(dirname "$0")/.."
# clang-14 comes with the fuzz targets' packages.
scripts/deps.sh --fuzz
build="${BUILD_DIR:-build-thread-safety}"
jobs="${JOBS:-$(nproc)}"
cxx="${CXX:-clang++-14}"
cc="${CC:-clang-14}"
flags=(-Wthread-safety -Wthread-safety-beta -Werror)

probe_dir="$(mktemp -d)"
trap 'rm -rf "$probe_dir"' EXIT

# The probe: one translation unit per case, each the frame below with one
# body. A case named ok_* must compile; any other must fail with its text.
frame() {
  cat <<EOF
#include <condition_variable>
#include "util/thread_annotations.h"
struct Box {
    tarvo::Mutex m_mutex;
    std::condition_variable m_changed;
    int m_value GUARDED_BY(m_mutex) = 0;
    void bump() REQUIRES(m_mutex) { ++m_value; }
    void locked() EXCLUDES(m_mutex) { tarvo::MutexLock lock(m_mutex); }
    int run();
};
int Box::run() {
$1
}
EOF
}
cases=(
  "ok_lock|tarvo::MutexLock lock(m_mutex); bump(); return m_value;"
  "ok_relock|tarvo::MutexLock lock(m_mutex); lock.unlock(); locked(); lock.lock(); return m_value;"
  "ok_wait|tarvo::MutexLock lock(m_mutex); m_changed.wait(lock.native(), [this] { m_mutex.assertHeld(); return m_value > 0; }); return m_value;"
  "ok_unlock|tarvo::MutexLock lock(m_mutex); { tarvo::MutexUnlock unlocked(m_mutex); locked(); } return m_value;"
  "requires holding mutex 'm_mutex'|return m_value;"
  "requires holding mutex 'm_mutex'|tarvo::MutexLock lock(m_mutex); tarvo::MutexUnlock unlocked(m_mutex); return m_value;"
  "requires holding mutex 'm_mutex'|tarvo::MutexLock lock(m_mutex); lock.unlock(); return m_value;"
  "calling function 'bump' requires holding mutex 'm_mutex'|bump(); return 0;"
  "cannot call function 'locked' while mutex 'm_mutex' is held|tarvo::MutexLock lock(m_mutex); locked(); return 0;"
)
status=0
n=0
for entry in "${cases[@]}"; do
  expect="${entry%%|*}"
  body="${entry#*|}"
  n=$((n + 1))
  file="$probe_dir/case$n.cpp"
  frame "$body" >"$file"
  if "$cxx" -std=c++17 -fsyntax-only "${flags[@]}" -Isrc "$file" 2>"$file.err"; then
    if [[ "$expect" != ok_* ]]; then
      echo "thread-safety.sh: probe $n compiled, but it breaks a rule ('$expect' expected): $body" >&2
      status=1
    fi
  elif [[ "$expect" == ok_* ]] || ! grep -qF "$expect" "$file.err"; then
    echo "thread-safety.sh: probe $n ($expect) failed unexpectedly: $body" >&2
    cat "$file.err" >&2
    status=1
  fi
done
if [[ $status -ne 0 ]]; then exit "$status"; fi
echo "thread-safety.sh: probe: ${#cases[@]} cases as expected"

# The library itself: its object files only (no tests, tools or examples).
CC="$cc" CXX="$cxx" cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug \
  -DTARVO_BUILD_TESTS=OFF -DTARVO_BUILD_TOOLS=OFF -DTARVO_BUILD_EXAMPLES=OFF \
  -DTARVO_BUILD_BENCH=OFF -DTARVO_BUILD_FUZZ=OFF -DTARVO_SANITIZE= \
  -DCMAKE_CXX_FLAGS="${flags[*]}" >/dev/null
cmake --build "$build" -j"$jobs" --target tarvo_core
echo "thread-safety.sh: tarvo_core builds with ${flags[*]}"
