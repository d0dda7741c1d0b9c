#!/usr/bin/env bash
# Times whole --cluster-id lookups of configure-pkcs11 (release build) against a local service that
# answers every request with a canned reply, beside curl posting the same request to it. Prints the
# median of many runs for each and the ratio.   Usage: benchmarks/configure_lookup_vs_curl.sh [RUNS] [BUILD_DIR]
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
python3 - "$work/port" <<'PY' &
import http.server, socket, sys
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
open(sys.argv[1], "w").write(str(server.server_address[1]))
server.serve_forever()
PY
server=$!
trap 'kill $server 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 1 50); do [ -s "$work/port" ] && break; sleep 0.1; done
url="http://127.0.0.1:$(cat "$work/port")"

export HOME="$work" ORV_BRENN_METADATA_DISABLED=true ORV_ACCESS_KEY_ID=AKIDBENCH ORV_SECRET_ACCESS_KEY=benchsecret
tool_call() { "$tool" -p "$work/t.cfg" --cluster-id cluster-bench01 --region us-north-1 --endpoint "$url"; }
curl_call() {
  curl -s -o /dev/null -X POST "$url/" -H "content-type: application/x-vlr-json-1.1" \
    -H "x-vlr-target: TovinApiService.DescribeClusters" --data '{"Filters":{"clusterIds":["cluster-bench01"]}}'
}

tool_call  # the lookup must work before it is timed
grep -q '"10.0.0.7"' "$work/t.cfg" || { echo "the lookup did not write the addresses" >&2; exit 1; }

median_ms() {  # runs the named function RUNS times; prints the median in ms
  local fn=$1 times=() start end
  for _ in $(seq 1 "$runs"); do
    rm -f "$work/t.cfg"
    start=$(date +%s%N); "$fn"; end=$(date +%s%N)
    times+=($((end - start)))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {printf "%.3f", a[int((NR+1)/2)] / 1e6}'
}

tool_ms=$(median_ms tool_call)
curl_ms=$(median_ms curl_call)
echo "runs: $runs each (median of whole runs, loopback service with a canned reply)"
echo "configure-pkcs11 --cluster-id: ${tool_ms} ms"
echo "curl POST:                     ${curl_ms} ms"
awk -v a="$tool_ms" -v b="$curl_ms" 'BEGIN {printf "ratio configure/curl: %.2f\n", a / b}'
