#!/usr/bin/env bash
# scripts/build.sh DIR [cmake options...]: configures and builds one build tree with Ninja. CMake
# configures afresh (no cached option survives) when the tree is new or its options changed since
# the last call; they are kept in DIR/.orv-options. BUILD_TARGET=name builds only that target.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# ccache keys on paths relative to the checkout, so a fresh clone reuses an earlier build's results.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
dir=$1; shift
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
options=$(printf '%s\n' "$@")
if [ ! -f "$dir/build.ninja" ] || [ "$(cat "$dir/.orv-options" 2>/dev/null)" != "$options" ]; then
  cmake --fresh -S "$root" -B "$dir" -G Ninja "${launcher[@]}" "$@" >/dev/null
  printf '%s' "$options" > "$dir/.orv-options"
fi
cmake --build "$dir" ${BUILD_TARGET:+--target "$BUILD_TARGET"}
