#!/usr/bin/env bash
# scripts/format.sh [--check]: formats every tracked C++ file with clang-format (the .clang-format
# files of the tree decide the style); --check changes nothing and fails on the first unformatted file.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=(-i)
[ "${1:-}" = --check ] && mode=(--dry-run --Werror)
git ls-files -z -- '*.cpp' '*.hpp' '*.h' '*.c' '*.cc' | xargs -0 -r -P "$(nproc)" -n 32 clang-format "${mode[@]}"
