#!/usr/bin/env bash
# scripts/format.sh [--check]: formats every tracked C++ file with clang-format (the .clang-format
# files of the tree decide the style); --check changes nothing and fails on the first unformatted file.
# Either mode fails on a line longer than 110 characters, which clang-format leaves (see below).
set -euo pipefail
cd "$(dirname "$0")/.."
mode=(-i)
[ "${1:-}" = --check ] && mode=(--dry-run --Werror)
git ls-files -z -- '*.cpp' '*.hpp' '*.h' '*.c' '*.cc' | xargs -0 -r -P "$(nproc)" -n 32 clang-format "${mode[@]}"
# clang-format leaves comments (ReflowComments: false) and string literals as they are, and may leave
# a line of code past its limit when breaking it costs more, so the length is checked here: no
# tracked C++ line may be longer than 110 characters, except in a region a generator lays out
# (between "// clang-format off" and "// clang-format on"). Both modes fail on one, which has to be
# wrapped by hand.
git ls-files -z -- '*.cpp' '*.hpp' '*.h' '*.c' '*.cc' | python3 -c '
import sys
bad = 0
for path in filter(None, sys.stdin.buffer.read().split(b"\0")):
    off = False
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            text = line.rstrip("\n")
            if text.strip() in ("// clang-format off", "/* clang-format off */"):
                off = True
            elif text.strip() in ("// clang-format on", "/* clang-format on */"):
                off = False
            elif not off and len(text) > 110:
                print("%s:%d: %d characters (at most 110)" % (path.decode(), number, len(text)))
                bad += 1
sys.exit(1 if bad else 0)
'
