#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the benchmarks need.
set -euo pipefail
packages=(
  build-essential cmake ninja-build ccache lld pkg-config python3
  libboost1.81-dev libcli11-dev nlohmann-json3-dev libre2-dev libidn2-dev zlib1g-dev libfmt-dev
  libssl-dev libssl-doc libnghttp2-dev openssl
  libgtest-dev libgmock-dev libbenchmark-dev
  libclang-rt-14-dev valgrind jq curl python3-cryptography-vectors qemu-user clang-format tinyproxy nginx python3-h2 iproute2
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""; [ "$(id -u)" = 0 ] || sudo=sudo
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
