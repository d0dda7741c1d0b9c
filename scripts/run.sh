#!/usr/bin/env bash
# Sets everything up, builds the tool and runs it: scripts/run.sh [NAME] [ARGS...]
# With no arguments it creates /tmp/keyvora-demo.cfg for the PKCS #11 client and prints it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG" >/dev/null
bin="$root/build/tools/configure"
if [ $# -eq 0 ]; then
  rm -f /tmp/keyvora-demo.cfg
  "$bin/configure-pkcs11" -p /tmp/keyvora-demo.cfg -a 10.0.0.1 10.0.0.2
  cat /tmp/keyvora-demo.cfg; echo
else
  name=$1; shift
  exec "$bin/$name" "$@"
fi
