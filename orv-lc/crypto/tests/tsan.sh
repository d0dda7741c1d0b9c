#!/usr/bin/env bash
# Builds ORV-LC's thread-primitive and error-queue tests under ThreadSanitizer and runs them
# (once-initialisation and reference counts under many threads, per-thread queues, the per-thread
# random generator with its fork and exit paths), the key-object test whose threads create the
# first key-operation contexts of the process at once and share and release one key object, the
# AEAD test of one context shared by threads, the RSA signers that share one key's blinding
# pool, the first use of the three ML-KEM sets from sixteen threads, and the first use of the three
# ML-DSA sets from sixteen threads with one ML-DSA key signing from eight threads at once. Then the
# SDK's threaded tests: one HTTP client used by calls on several threads at once (both stacks,
# HTTP/1.1 and HTTP/2, TLS and plain, with cancellations), the retries of a TLS set-up made short
# of memory, the shared caches, once-cells and token bucket, the credential cells, and one service
# client shared by calls on several threads.
# Usage: orv-lc/crypto/tests/tsan.sh [build dir, default build-tsan]
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
dir=${1:-$root/build-tsan}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
# -Wno-tsan: Asio's fenced blocks use atomic_thread_fence,
# which the sanitizer does not model (it can only cost a false report, never hide one); GCC would
# say so again in every unit that includes them.
# -Og: the sanitizer sees every memory access at any level, and the SDK's units compile a sixth
# faster than at -O1. Every package is configured (the options are set again each time, so an older
# tree takes them up), but only the targets below are built: the SDK's threaded tests, programs of
# their own here, share the crypto packages' objects.
cmake -S "$root" -B "$dir" -G Ninja "${launcher[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_CRYPTO_ONLY=OFF \
  -DORV_THREAD_TEST_PROGRAMS=ON \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-Og -g1" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-Og -g1" \
  "-DCMAKE_C_FLAGS=-fsanitize=thread -Wno-tsan" "-DCMAKE_CXX_FLAGS=-fsanitize=thread -Wno-tsan" \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread >/dev/null
# Each test program has as long as scripts/test.sh gives every program under ctest: one that hangs
# is ended and fails the run instead of holding it to its end. --foreground keeps the program in
# this script's process group, so that whatever ends the script's group ends it too.
test_timeout=1200
# tsan.supp names the frames whose synchronisation the sanitizer cannot see, each with its reason.
run() { # program (under orv-lc/crypto, or a path in the tree) [arguments...]
  local status=0 program=$1
  [[ $program == */* ]] || program=orv-lc/crypto/$program
  TSAN_OPTIONS="halt_on_error=1 suppressions=$root/orv-lc/crypto/tests/tsan.supp" \
    timeout --foreground --kill-after=30 "$test_timeout" "$dir/$program" "${@:2}" || status=$?
  if ((status == 124 || status == 137)); then
    echo "$1 did not end within $test_timeout s" >&2
  fi
  return "$status"
}
# The SDK's threaded tests, one "target path-in-tree test-filter" line each; only these targets of
# the SDK are built. Their peers (a libssl server, nginx) are started by the tests themselves.
sdk_tests=(
  "orv_kestro_http_client_threads_test orv-kestro-http-client/orv_kestro_http_client_threads_test ClientOnThreads.*"
  "orv_kestro_http_client_tls_memory_test orv-kestro-http-client/orv_kestro_http_client_tls_memory_test OutOfMemory.*"
  "orv_kestro_runtime_threads_test orv-kestro-runtime/orv_kestro_runtime_threads_test SharedCacheThreads.*:TokenBucketThreads.*"
  "orv_config_threads_test orv-config/orv_config_threads_test CredentialCellThreads.*"
  "orv_sdk_quelt_threads_test orv-sdk-quelt/orv_sdk_quelt_threads_test QueltThreads.*"
)
# Every program in one build, so that the processors stay busy from one program's units to the
# next's.
tests=(orv_lc_thread_test orv_lc_err_test orv_lc_rand_test)
targets=("${tests[@]}" orv_lc_evp_test orv_lc_rsa_test orv_lc_aead_test orv_lc_mlkem_test orv_lc_mldsa_test)
for entry in "${sdk_tests[@]}"; do
  targets+=("${entry%% *}")
done
cmake --build "$dir" --target "${targets[@]}"
for t in "${tests[@]}"; do
  run "$t" --gtest_repeat=3 --gtest_brief=1
done
# Alone in its process, so that its threads are the first users of the method tables.
run orv_lc_evp_test --gtest_filter='EvpCtxThreads.*' --gtest_brief=1
# One general AEAD context sealing and opening from eight threads at once.
run orv_lc_aead_test --gtest_filter='*ManyThreads*' --gtest_repeat=3 --gtest_brief=1
# Concurrent signers on one RSA key: the blinding pool's lending, growth and return.
run orv_lc_rsa_test --gtest_filter='RsaBlinding.*' --gtest_brief=1
# Sixteen threads as the first users of the three ML-KEM sets and the KEM method.
run orv_lc_mlkem_test --gtest_filter='KemThreads.*' --gtest_brief=1
# Sixteen threads as the first users of the three ML-DSA sets and the PQDSA method; one key signing
# from eight threads at once.
run orv_lc_mldsa_test --gtest_filter='MldsaThreads.*' --gtest_brief=1
for entry in "${sdk_tests[@]}"; do
  read -r _ program filter <<< "$entry"
  run "$program" --gtest_filter="$filter" --gtest_brief=1
done
