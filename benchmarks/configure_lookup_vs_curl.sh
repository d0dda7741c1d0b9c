#!/usr/bin/env bash
# Times whole --cluster-id lookups of configure-pkcs11 (release build) against a local service that
# answers every request with a canned reply, beside curl posting the same request to it. Prints the
# median of many runs for each and the ratio, over HTTP and over HTTPS (TLS with a P-256 leaf of a
# test CA that both trust).   Usage: benchmarks/configure_lookup_vs_curl.sh [RUNS] [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-201}
build=${2:-$root/build-release}
tool="$build/tools/configure/configure-pkcs11"
if [ ! -x "$tool" ]; then
  BUILD_TARGET=configure bash "$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Release \
    "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG" >/dev/null
fi
command -v curl >/dev/null || { echo "curl is missing (bash scripts/setup.sh installs it)" >&2; exit 1; }

work=$(mktemp -d)
bash "$root/orv-kestro-http-client/tests/certs.sh" "$work/certs"
cat >"$work/server.py" <<'PY'
import http.server, socket, ssl, sys
REPLY = (b'{"Clusters":[{"ClusterId":"cluster-bench01","Hsms":[{"HsmId":"h1","EniIp":"10.0.0.5","State":"ACTIVE"},'
         b'{"HsmId":"h2","EniIp":"10.0.0.7","State":"ACTIVE"}]}]}')
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def setup(self):
        super().setup()
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    def do_POST(self):
        self.rfile.read(int(self.headers.get("content-length", "0")))
        # One write for the whole answer, so no client waits on a delayed acknowledgement.
        self.wfile.write(b"HTTP/1.1 200 OK\r\ncontent-type: application/x-vlr-json-1.1\r\n"
                         b"content-length: %d\r\n\r\n" % len(REPLY) + REPLY)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
if len(sys.argv) > 2:  # CERT KEY: the same service over TLS
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[2], sys.argv[3])
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
open(sys.argv[1], "w").write(str(server.server_address[1]))
server.serve_forever()
PY
python3 "$work/server.py" "$work/port" &
server=$!
python3 "$work/server.py" "$work/tls-port" "$work/certs/p256.pem" "$work/certs/p256.key" &
tls_server=$!
trap 'kill $server $tls_server 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 1 50); do [ -s "$work/port" ] && [ -s "$work/tls-port" ] && break; sleep 0.1; done

export HOME="$work" ORV_BRENN_METADATA_DISABLED=true ORV_ACCESS_KEY_ID=AKIDBENCH ORV_SECRET_ACCESS_KEY=benchsecret
# Only the test CA: an inherited SSL_CERT_DIR would add the system roots to every TLS configuration.
unset SSL_CERT_DIR
export SSL_CERT_FILE="$work/certs/ca.pem"
tool_call() { "$tool" -p "$work/t.cfg" --cluster-id cluster-bench01 --region us-north-1 --endpoint "$url"; }
curl_call() {
  curl -s -o /dev/null --cacert "$SSL_CERT_FILE" -X POST "$url/" -H "content-type: application/x-vlr-json-1.1" \
    -H "x-vlr-target: TovinApiService.DescribeClusters" --data '{"Filters":{"clusterIds":["cluster-bench01"]}}'
}

median_ms() {  # runs the named function RUNS times; prints the median in ms
  local fn=$1 times=() start end
  for _ in $(seq 1 "$runs"); do
    rm -f "$work/t.cfg"
    start=$(date +%s%N); "$fn"; end=$(date +%s%N)
    times+=($((end - start)))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {printf "%.3f", a[int((NR+1)/2)] / 1e6}'
}

echo "runs: $runs each (median of whole runs, loopback service with a canned reply)"
for scheme in http https; do
  port_file="$work/port"
  [ "$scheme" = https ] && port_file="$work/tls-port"
  url="$scheme://127.0.0.1:$(cat "$port_file")"
  rm -f "$work/t.cfg"
  tool_call  # the lookup must work before it is timed
  grep -q '"10.0.0.7"' "$work/t.cfg" || { echo "the $scheme lookup did not write the addresses" >&2; exit 1; }
  tool_ms=$(median_ms tool_call)
  curl_ms=$(median_ms curl_call)
  echo "$scheme configure-pkcs11 --cluster-id: ${tool_ms} ms"
  printf '%-34s %s ms\n' "$scheme curl POST:" "$curl_ms"
  awk -v s="$scheme" -v a="$tool_ms" -v b="$curl_ms" 'BEGIN {printf "%s ratio configure/curl: %.2f\n", s, a / b}'
done
