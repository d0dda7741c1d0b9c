#!/usr/bin/env bash
# Checks ORV-LC's symbol hygiene, so that the library links beside another libcrypto:
#  - every dynamic symbol the shared library defines and exports carries the link prefix;
#  - every global symbol of the static library is either prefixed or a C++ name in namespace orv_lc,
#    or a weak (vague-linkage) C++ instantiation that cannot clash with C names.
set -euo pipefail
shared=$1
static=$2
prefix=orv_lc_0_38_0_
status=0

# In a coverage-instrumented tree the library carries the idle coverage callbacks
# (__sanitizer_cov_*), which belong to the instrumentation, not to the library's interface.
bad=$(nm -D --defined-only "$shared" | awk '{print $NF}' | grep -v "^${prefix}" | grep -v "^__sanitizer_cov_" || true)
if [[ -n "$bad" ]]; then
  echo "exported without the prefix from $shared:"
  echo "$bad"
  status=1
fi
count=$(nm -D --defined-only "$shared" | awk '{print $NF}' | grep -c "^${prefix}" || true)
echo "exported prefixed symbols: $count"

# nm prints "address type name"; upper-case types are global. W/V/u are weak or unique (vague linkage,
# C++ instantiations), which cannot clash with C names. Other C++ names must be inside orv_lc.
raw=$(mktemp); dem=$(mktemp)
trap 'rm -f "$raw" "$dem"' EXIT
nm --defined-only "$static" 2>/dev/null >"$raw"
nm --defined-only -C "$static" 2>/dev/null >"$dem"
bad=$(paste -d '\t' "$raw" "$dem" | awk -F '\t' -v prefix="$prefix" '
  {
    split($1, r, " ")
    if (length(r) != 3 || r[2] !~ /^[A-Z]$/) next
    type = r[2]; name = r[3]
    if (index(name, prefix) == 1) next
    if (name ~ /^__odr_asan[.]/ || name ~ /^__asan_/ || name ~ /^__sancov/ || name ~ /^__sanitizer_cov_/) next  # instrumentation
    if (name ~ /^DW[.]ref[.]/) next  # hidden, weak unwinder personality reference made by the compiler
    if (name ~ /^_Z/) {
      if (type == "W" || type == "V" || type == "u") next
      d = $2; sub(/^[0-9a-f]+ [A-Za-z] /, "", d)
      if (d ~ /^orv_lc::/ || d ~ / for orv_lc::/) next
    }
    print type, name
  }')
if [[ -n "$bad" ]]; then
  echo "global symbols outside the prefix and namespace orv_lc in $static:"
  echo "$bad"
  status=1
fi
exit $status
