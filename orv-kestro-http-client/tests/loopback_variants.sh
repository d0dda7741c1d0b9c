#!/usr/bin/env bash
# loopback_variants.sh VARIANT PROGRAM STRANGER [ARGS...]: runs the test program PROGRAM (with ARGS,
# such as a --gtest_filter) in a network namespace of its own whose loopback differs from the usual
# one, beside a stranger: STRANGER, a library preloaded into the program (tests/stranger.cpp) that
# takes loopback ports the program lets go before the children its tests start can bind them.
#
#   no-ipv6         lo without IPv6 (net.ipv6.conf.lo.disable_ipv6=1): there is no ::1
#   localhost-ipv6  a hosts file in which the name localhost names ::1 alone
#   localhost-both  a hosts file in which localhost names ::1, then 127.0.0.1
#
# The namespace starts empty and lo is brought up in it; the hosts file is bind-mounted over
# /etc/hosts in a mount namespace of the run's own, so nothing outside sees either. It needs root
# (unshare); the build registers it only where unshare works. A set-up step that fails fails the
# run (exit 1), naming the step; otherwise the exit status is the program's.
set -euo pipefail

usage() {
  echo "usage: $0 no-ipv6|localhost-ipv6|localhost-both PROGRAM STRANGER [ARGS...]" >&2
  exit 2
}

if [ "${1:-}" != --inside ]; then
  [ $# -ge 3 ] || usage
  case $1 in no-ipv6 | localhost-ipv6 | localhost-both) ;; *) usage ;; esac
  exec unshare --net --mount --propagation private bash "$0" --inside "$@"
fi

shift
variant=$1 program=$2 stranger=$3
shift 3
fail() {
  echo "loopback_variants.sh: $variant: $*" >&2
  exit 1
}
[ -x "$program" ] || fail "no test program $program"
[ -r "$stranger" ] || fail "no stranger library $stranger"

ip link set lo up || fail "lo cannot be brought up"
has_ipv6() { ip -6 address show dev lo 2>/dev/null | grep -q 'inet6 ::1/'; }
# The addresses the name localhost resolves to, in order, as getaddrinfo gives them.
localhost() { getent ahosts localhost | awk '$2 == "STREAM" { printf "%s%s", sep, $1; sep = " " }'; }

hosts=""
trap '[ -z "$hosts" ] || rm -f "$hosts"' EXIT
case $variant in
  no-ipv6)
    if [ -e /proc/sys/net/ipv6/conf/lo/disable_ipv6 ]; then
      echo 1 > /proc/sys/net/ipv6/conf/lo/disable_ipv6 || fail "IPv6 cannot be switched off on lo"
    fi
    ! has_ipv6 || fail "lo still has ::1"
    ;;
  localhost-ipv6 | localhost-both)
    has_ipv6 || fail "lo has no ::1 here, which this variant needs"
    hosts=$(mktemp)
    if [ "$variant" = localhost-ipv6 ]; then
      printf '::1 localhost\n' > "$hosts"
      want="::1"
    else
      printf '::1 localhost\n127.0.0.1 localhost\n' > "$hosts"
      want="::1 127.0.0.1"
    fi
    mount --bind "$hosts" /etc/hosts || fail "the hosts file cannot be mounted over /etc/hosts"
    got=$(localhost)
    [ "$got" = "$want" ] || fail "localhost resolves to \"$got\", not \"$want\""
    ;;
esac
echo "loopback_variants.sh: $variant: lo: $(ip -brief address show dev lo); localhost: $(localhost)"

# ASan must come first among the preloaded libraries of an instrumented program.
asan=$(ldd "$program" 2>/dev/null | awk '/libasan\.so/ { print $3; exit }')
status=0
LD_PRELOAD="${asan:+$asan }$stranger" "$program" "$@" || status=$?
exit "$status"
