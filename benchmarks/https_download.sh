#!/usr/bin/env bash
# Times a 256 MiB download from nginx over loopback HTTPS with our connector (the https_download
# driver, release build) beside `curl -o /dev/null`, over HTTP/1.1 (nginx without http2) and over
# HTTP/2 (nginx with http2; both clients offer h2). Both sides hold TLS 1.3 to one suite, by default
# TLS_AES_128_GCM_SHA256; a P-256 leaf of a test CA that both clients trust. Prints the median of
# RUNS downloads for each client and the ratio.
#   Usage: benchmarks/https_download.sh [RUNS] [BUILD_DIR]   (SUITE=TLS_AES_256_GCM_SHA384 to change)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-7}
build=${2:-$root/build-release}
suite=${SUITE:-TLS_AES_128_GCM_SHA256}
driver="$build/benchmarks/https_download"
if [ ! -x "$driver" ]; then
  BUILD_TARGET=https_download bash "$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Release \
    "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG" -DORV_BUILD_BENCHMARKS=ON >/dev/null
fi
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx" ] || { echo "nginx is missing (bash scripts/setup.sh installs it)" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is missing (bash scripts/setup.sh installs it)" >&2; exit 1; }

work=$(mktemp -d)
nginx_pids=()
trap 'for p in "${nginx_pids[@]}"; do kill "$p" 2>/dev/null; done; rm -rf "$work"' EXIT
bash "$root/orv-kestro-http-client/tests/certs.sh" "$work/certs" >/dev/null
size=$((256 * 1024 * 1024))
head -c "$size" /dev/urandom >"$work/blob"

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# listens PID PORT: whether process PID holds the socket listening on 127.0.0.1:PORT (no other
# socket listens there beside it).
listens() {
  local inode
  inode=$(awk -v a="$(printf '0100007F:%04X' "$2")" '$2 == a && $4 == "0A" {print $10; exit}' /proc/net/tcp)
  [ -n "$inode" ] && ls -l "/proc/$1/fd" 2>/dev/null | grep -qF "socket:[$inode]"
}

# start_nginx NAME LISTEN_FLAGS: one nginx serving the blob, listening on $port. The port was free
# a moment before nginx binds it: an nginx that ends instead (another process took the port) is
# started again on another.
start_nginx() {
  local dir="$work/$1" pid
  mkdir -p "$dir"
  for _ in 1 2 3 4 5 6 7 8; do
    port=$(free_port)
    cat >"$dir/nginx.conf" <<EOF
master_process off;
pid $dir/nginx.pid;
error_log $dir/error.log;
events {}
http {
  access_log $dir/access.log;
  sendfile on;
  server {
    listen 127.0.0.1:$port ssl $2;
    ssl_protocols TLSv1.3;
    ssl_conf_command Ciphersuites $suite;
    ssl_certificate $work/certs/p256.pem;
    ssl_certificate_key $work/certs/p256.key;
    root $work;
    location / { }
  }
}
EOF
    "$nginx" -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf" -g "daemon off;" >/dev/null 2>&1 &
    pid=$!
    nginx_pids+=("$pid")
    for _ in $(seq 1 300); do
      listens "$pid" "$port" && return 0
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -0 "$pid" 2>/dev/null && break
  done
  echo "nginx did not start: $(cat "$dir/error.log")" >&2
  exit 1
}

# Only the test CA: an inherited SSL_CERT_DIR would add the system roots to every TLS configuration.
unset SSL_CERT_DIR
export SSL_CERT_FILE="$work/certs/ca.pem"
ours_call() { "$driver" "$url" >"$work/ours.out"; }
curl_call() {
  curl -s -o /dev/null --cacert "$SSL_CERT_FILE" --tlsv1.3 --tls13-ciphers "$suite" "--$curl_version" "$url"
}

median_s() {  # runs the named function RUNS times; prints the median in seconds
  local fn=$1 times=() start end
  for _ in $(seq 1 "$runs"); do
    start=$(date +%s%N); "$fn"; end=$(date +%s%N)
    times+=($((end - start)))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {printf "%.3f", a[int((NR+1)/2)] / 1e9}'
}

echo "256 MiB over loopback HTTPS, TLS 1.3 $suite; median of $runs downloads each"
for row in http1.1 http2; do
  flags=""
  [ "$row" = http2 ] && flags=http2
  start_nginx "$row" "$flags"
  # By address: the name localhost may resolve to ::1 first, where nothing holds the port for nginx.
  url="https://127.0.0.1:$port/blob"
  curl_version=$row
  ours_call  # the download must work, and over the expected protocol, before it is timed
  [ "$(cat "$work/ours.out")" = "$size" ] || { echo "$row: the driver received $(cat "$work/ours.out") bytes" >&2; exit 1; }
  want="GET /blob HTTP/1.1"
  [ "$row" = http2 ] && want="GET /blob HTTP/2.0"
  grep -q "\"$want\"" "$work/$row/access.log" || { echo "$row: nginx did not log \"$want\"" >&2; exit 1; }
  ours_s=$(median_s ours_call)
  curl_s=$(median_s curl_call)
  printf '%-8s https_download: %s s   curl: %s s   ratio ours/curl: %s\n' "$row" "$ours_s" "$curl_s" \
    "$(awk -v a="$ours_s" -v b="$curl_s" 'BEGIN {printf "%.2f", a / b}')"
done
