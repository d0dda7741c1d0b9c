#!/usr/bin/env bash
# Sets everything up and runs the whole test suite: the format check, the optimised build of the
# crypto library and the TLS provider with their tests, the ASan+UBSan build of everything with
# every test and the bounded fuzzing runs, and the thread-sanitizer run. Both builds compile the
# benchmark programs of their packages (not run), so they cannot rot.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# ccache keys on paths relative to the checkout, so a fresh clone reuses an earlier build's results.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
bash scripts/setup.sh
jobs=$(nproc)

echo "== format (clang-format, every tracked C++ file)"
bash scripts/format.sh --check

echo "== optimised build of the crypto packages and their tests"
# Their outcome can depend on the optimiser (vector paths, constant-time code checked under
# valgrind, the emulated older processor). The SDK and the tool test logic, not code generation:
# they are built and tested in the sanitizer tree only.
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=Release -DORV_BUILD_BENCHMARKS=ON -DORV_CRYPTO_ONLY=ON \
  "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "(${SECONDS}s)"
echo "== sanitizer build (ASan + UBSan, edge coverage): the tests, then the bounded fuzzing runs"
# One instrumented tree serves both: the tests link callbacks that do nothing, the fuzz targets
# libFuzzer's runtime. -Og compiles a third faster than -O1 and keeps every check. The fuzz runs
# here are short smoke runs from the seed inputs.
bash scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DORV_SANITIZE=ON -DORV_BUILD_FUZZERS=ON \
  -DORV_BUILD_BENCHMARKS=ON -DORV_FUZZ_MAX_SECONDS=8 "-DCMAKE_CXX_FLAGS_DEBUG=-Og -g1" "-DCMAKE_C_FLAGS_DEBUG=-Og -g1"
ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "(${SECONDS}s)"
echo "== thread sanitizer (ORV-LC thread primitives and error queue)"
bash orv-lc/crypto/tests/tsan.sh build-tsan
echo "(${SECONDS}s)"
