#!/usr/bin/env bash
# Times whole runs of configure-pkcs11 against jq making the same edit to a realistic file (one
# cluster with 50 servers, options, a proxy map, logging) and writing it back. Prints the median of
# many runs for each and the ratio.   Usage: benchmarks/configure_vs_jq.sh [RUNS] [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-301}
build=${2:-$root/build}
tool="$build/tools/configure/configure-pkcs11"
if [ ! -x "$tool" ]; then
  bash "$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
command -v jq >/dev/null || { echo "jq is missing (bash scripts/setup.sh installs it)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The realistic file: 50 servers, per-cluster options and retries, a proxy map, file logging.
{
  printf '{\n  "clusters": [\n    {\n      "type": "hsm1",\n      "cluster": {\n'
  printf '        "client_cert_path": "/opt/keyvora/etc/client.crt",\n        "client_key_path": "/opt/keyvora/etc/client.key",\n'
  printf '        "hsm_ca_file": "/opt/keyvora/etc/customerCA.crt",\n        "cluster_id": "cluster-bench01",\n        "servers": [\n'
  for i in $(seq 1 50); do
    sep=","; [ "$i" = 50 ] && sep=""
    printf '          {\n            "hostname": "10.0.%d.%d",\n            "port": 2223,\n            "enable": true\n          }%s\n' $((i / 250)) $((i % 250)) "$sep"
  done
  printf '        ],\n        "options": {\n          "disable_key_availability_check": false,\n          "validate_key_at_init": true,\n'
  printf '          "client_execution_timeout_in_seconds": 30,\n          "pkcs_aes_key_wrap_mapping": {\n            "CKM_AES_KEY_WRAP": "NO_PADDING"\n          },\n'
  printf '          "initial_connection_max_retries": 5\n        },\n        "retries": {\n          "default": {\n            "mode": "standard"\n          }\n        },\n'
  printf '        "proxy_hostnames": {\n          "proxy_type": "strict",\n          "proxy_map": [\n'
  for i in $(seq 1 10); do
    sep=","; [ "$i" = 10 ] && sep=""
    printf '            {\n              "hsm_hostname": "10.0.0.%d",\n              "proxy_hostname": "proxy%d.example:3128"\n            }%s\n' "$i" "$i" "$sep"
  done
  printf '          ]\n        }\n      }\n    }\n  ],\n  "options": {\n    "validate_cluster_connection_at_init": true\n  },\n'
  printf '  "logging": {\n    "log_type": "file",\n    "log_file": "/opt/keyvora/run/keyvora-pkcs11.log",\n    "log_level": "info",\n    "log_interval": "daily"\n  }\n}'
} > "$work/base.cfg"

# The edit: a new HSM CA file, key availability check disabled, log level debug.
tool_edit() { "$tool" -p "$1" --hsm-ca-cert /opt/keyvora/etc/newCA.crt --disable-key-availability-check --log-level debug; }
jq_edit() {
  jq --indent 2 '.clusters[0].cluster.hsm_ca_file = "/opt/keyvora/etc/newCA.crt"
      | .clusters[0].cluster.options.disable_key_availability_check = true
      | .logging.log_level = "debug"' "$1" > "$1.tmp" && mv "$1.tmp" "$1"
}

# Both must produce the same document.
cp "$work/base.cfg" "$work/a.cfg"; cp "$work/base.cfg" "$work/b.cfg"
tool_edit "$work/a.cfg"; jq_edit "$work/b.cfg"
if ! diff <(jq -S . "$work/a.cfg") <(jq -S . "$work/b.cfg") >/dev/null; then
  echo "the two edits differ" >&2; exit 1
fi

median_ms() {  # runs the named function on a fresh copy RUNS times; prints the median in ms
  local fn=$1 times=() start end
  for _ in $(seq 1 "$runs"); do
    cp "$work/base.cfg" "$work/t.cfg"
    start=$(date +%s%N); "$fn" "$work/t.cfg"; end=$(date +%s%N)
    times+=($((end - start)))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {printf "%.3f", a[int((NR+1)/2)] / 1e6}'
}

tool_ms=$(median_ms tool_edit)
jq_ms=$(median_ms jq_edit)
echo "file: $(wc -c < "$work/base.cfg") bytes, 50 servers; runs: $runs each (median of whole runs)"
echo "configure-pkcs11: ${tool_ms} ms"
echo "jq + mv:          ${jq_ms} ms"
awk -v a="$tool_ms" -v b="$jq_ms" 'BEGIN {printf "ratio configure/jq: %.2f\n", a / b}'
