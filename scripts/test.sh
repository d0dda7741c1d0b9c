#!/usr/bin/env bash
# Sets everything up and runs the whole test suite: the format check, the regular build (which also
# builds the benchmark programs, so they cannot rot), the ASan+UBSan build and the bounded fuzzing runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# ccache keys on paths relative to the checkout, so a fresh clone reuses an earlier build's results.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
bash scripts/setup.sh
jobs=$(nproc)

echo "== format (clang-format, every tracked C++ file)"
bash scripts/format.sh --check

echo "== regular build, with the benchmark programs (built, not run)"
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=Release -DORV_BUILD_BENCHMARKS=ON "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "(${SECONDS}s)"
echo "== sanitizer build (ASan + UBSan)"
bash scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DORV_SANITIZE=ON \
  "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1"
ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "(${SECONDS}s)"
echo "== thread sanitizer (ORV-LC thread primitives and error queue)"
bash orv-lc/crypto/tests/tsan.sh build-tsan

echo "(${SECONDS}s)"
echo "== fuzzers (libFuzzer, bounded)"
BUILD_TARGET=orv_fuzzers bash scripts/build.sh build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_BUILD_FUZZERS=ON -DORV_BUILD_TESTS=OFF
ctest --test-dir build-fuzz --output-on-failure -j "$jobs"
