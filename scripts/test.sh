#!/usr/bin/env bash
# Sets everything up and runs the whole test suite: the format check, the thread-sanitizer run, the
# optimised build of the crypto library and the TLS provider with their tests, an unoptimised build
# of both, and the ASan+UBSan build of everything with every test and the bounded fuzzing runs. Both
# main builds compile the benchmark programs of their packages (not run), so they cannot rot.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# ccache keys on paths relative to the checkout, so a fresh clone reuses an earlier build's results.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
bash scripts/setup.sh
jobs=$(nproc)
# Jobs of the two builds that run at once: the sanitizer tree one per processor and the others half
# the processors' worth. More cost more than they gain: two units sharing a processor thrash each
# other's caches and each takes a tenth more processor time, three a fifth (on two processors
# Ninja's default of three jobs beside the others' two gave a run a twentieth longer). Within that,
# the builds share the memory: a job takes up to 2 GB on average (the SDK's large units up to
# 2.5 GB), so the sanitizer tree gets two thirds and the others one third of the jobs the available
# memory holds, and each at least one.
clamp() { # value low high
  local v=$1
  ((v < $2)) && v=$2
  ((v > $3)) && v=$3
  echo "$v"
}
memory_jobs=$(awk '/^MemAvailable:/ { print int($2 / (2 * 1024 * 1024)) }' /proc/meminfo)
sanitizer_jobs=$(clamp $((memory_jobs * 2 / 3)) 1 $((jobs > 2 ? jobs : 2)))
other_jobs=$(clamp $((memory_jobs - sanitizer_jobs)) 1 $(((jobs + 1) / 2 > 2 ? (jobs + 1) / 2 : 2)))
# No test program takes more than a few minutes even on two cores; one that hangs fails after this
# many seconds instead of holding the run to the end of its time.
test_timeout=1200

echo "== format (clang-format, every tracked C++ file)"
bash scripts/format.sh --check

# The optimised and Debug trees hold the crypto packages only. Their outcome can depend on the
# optimiser (vector paths, constant-time code checked under valgrind, the emulated older processor);
# the thread-sanitizer tree's on thread interleavings, and it builds only the threaded tests. The SDK
# and the tool test logic, not code generation, and are built and tested in the sanitizer tree.
crypto_trees() {
  export CMAKE_BUILD_PARALLEL_LEVEL=$other_jobs
  # The thread-sanitizer tree first: its SDK libraries build one after another, and while the
  # sanitizer tree builds too, the processors that chain leaves idle are not lost. The optimised
  # tree's many tests keep every processor busy at the end.
  echo "== thread sanitizer (ORV-LC thread primitives and error queue; the SDK's threaded tests)"
  bash orv-lc/crypto/tests/tsan.sh build-tsan
  echo "== optimised build of the crypto packages and their tests"
  bash scripts/build.sh build -DCMAKE_BUILD_TYPE=Release -DORV_BUILD_BENCHMARKS=ON -DORV_CRYPTO_ONLY=ON \
    "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG"
  ctest --test-dir build --output-on-failure -j "$jobs" --timeout "$test_timeout"
  # The other trees build at -O2 or -Og; without optimisation inline assembly gets fewer free
  # registers, so a plain Debug tree of the crypto packages must be seen to compile too.
  echo "== unoptimised (Debug) build of the crypto packages"
  bash scripts/build.sh build-debug -DCMAKE_BUILD_TYPE=Debug -DORV_CRYPTO_ONLY=ON -DORV_BUILD_TESTS=OFF
}

# They build and run in the background while the sanitizer tree builds: that build is the longest
# phase, and its long units and links leave processors idle that the crypto trees fill. Their
# output is shown when they are done. (Monitor mode gives the background job a process group of its
# own, so that an early exit stops all of it.)
set -m
crypto_log=$(mktemp)
crypto_trees > "$crypto_log" 2>&1 &
crypto_pid=$!
trap 'kill -- -"$crypto_pid" 2>/dev/null || true; rm -f "$crypto_log"' EXIT

echo "== sanitizer build (ASan + UBSan, edge coverage); the crypto trees build and test meanwhile"
# One instrumented tree serves the tests and the fuzzers: the tests link callbacks that do nothing,
# the fuzz targets libFuzzer's runtime. -Og compiles a third faster than -O1 and keeps every check.
CMAKE_BUILD_PARALLEL_LEVEL=$sanitizer_jobs bash scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug \
  -DORV_SANITIZE=ON -DORV_BUILD_FUZZERS=ON -DORV_BUILD_BENCHMARKS=ON -DORV_FUZZ_MAX_SECONDS=5 \
  "-DCMAKE_CXX_FLAGS_DEBUG=-Og -g1" "-DCMAKE_C_FLAGS_DEBUG=-Og -g1"
echo "(${SECONDS}s)"

crypto_status=0
wait "$crypto_pid" || crypto_status=$?
cat "$crypto_log"
if ((crypto_status)); then
  echo "the crypto trees failed (status $crypto_status)" >&2
  exit "$crypto_status"
fi
echo "(${SECONDS}s)"

echo "== sanitizer tests and the bounded fuzzing runs (short smoke runs from the seed inputs)"
# Alone on the machine: some of these tests time peers on loopback.
ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout "$test_timeout"
echo "(${SECONDS}s)"
