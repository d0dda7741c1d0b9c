#!/usr/bin/env bash
# Times whole --cluster-id lookups of configure-pkcs11 (release build) against a local service that
# answers every request with a canned reply, beside curl posting the same request to it. Everything
# runs in turn (each round: every row's tool, then its curl), so a change in the machine's load falls
# on both sides and on every row; each row prints both medians (wall clock) and their ratio. The service sets no-delay on its
# sockets, as nginx does. Rows:
#   http, system roots      plain HTTP; the tool reads the system's roots as it does by default
#   https, N roots          TLS (P-256 leaf of a test CA); SSL_CERT_FILE for the tool and --cacert
#                           for curl name one file: the system's bundle followed by the test CA
#   https, test CA          TLS; both trust the test CA alone
#   https, 1000 roots       as the second row with about 1,000 certificates (generated CAs added):
#                           the tool's CPU time (user + system, last column) should not grow with
#                           the number of roots
# Usage: benchmarks/configure_lookup_vs_curl.sh [RUNS] [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-25}
build=${2:-$root/build-release}
tool="$build/tools/configure/configure-pkcs11"
if [ ! -x "$tool" ]; then
  BUILD_TARGET=configure bash "$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Release \
    "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG" >/dev/null
fi
command -v curl >/dev/null || { echo "curl is missing (bash scripts/setup.sh installs it)" >&2; exit 1; }
system_bundle=/etc/ssl/certs/ca-certificates.crt
[ -r "$system_bundle" ] || { echo "no system CA bundle at $system_bundle (ca-certificates)" >&2; exit 1; }

work=$(mktemp -d)
bash "$root/orv-kestro-http-client/tests/certs.sh" "$work/certs"
cat "$system_bundle" "$work/certs/ca.pem" >"$work/system+ca.pem"
# About 1,000 certificates: the system's bundle, generated CAs, the test CA last.
openssl ecparam -name prime256v1 -genkey -noout -out "$work/gen.key" 2>/dev/null
have=$(grep -c 'BEGIN CERTIFICATE' "$work/system+ca.pem")
cp "$system_bundle" "$work/1000.pem"
for i in $(seq 1 $((1000 - have))); do
  openssl req -x509 -key "$work/gen.key" -subj "/O=Bench/CN=Generated CA $i" -days 30 \
    -addext basicConstraints=critical,CA:TRUE 2>/dev/null
done >>"$work/1000.pem"
cat "$work/certs/ca.pem" >>"$work/1000.pem"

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

# The timing loop: every round runs each row's tool and curl in turn, so a change in the machine's
# load falls on every row alike; wall clock of each whole run, and the tool's CPU time.
cat >"$work/time.py" <<'PY'
import os, resource, statistics, subprocess, sys, time
work, runs, tool = sys.argv[1], int(sys.argv[2]), sys.argv[3]
rows = [sys.argv[i:i + 4] for i in range(4, len(sys.argv), 4)]  # name url roots cacert ("-": none)
cfg = os.path.join(work, "t.cfg")

def commands(url, roots, cacert):
    env = dict(os.environ, HOME=work, ORV_BRENN_METADATA_DISABLED="true", ORV_ACCESS_KEY_ID="AKIDBENCH",
               ORV_SECRET_ACCESS_KEY="benchsecret")
    env.pop("SSL_CERT_DIR", None)
    env.pop("SSL_CERT_FILE", None)
    if roots != "-":
        env["SSL_CERT_FILE"] = roots
    tool_cmd = [tool, "-p", cfg, "--cluster-id", "cluster-bench01", "--region", "us-north-1", "--endpoint", url]
    curl_cmd = ["curl", "-s", "-o", "/dev/null", "-X", "POST", url + "/", "-H",
                "content-type: application/x-vlr-json-1.1", "-H", "x-vlr-target: TovinApiService.DescribeClusters",
                "--data", '{"Filters":{"clusterIds":["cluster-bench01"]}}']
    if cacert != "-":
        curl_cmd[1:1] = ["--cacert", cacert]
    return env, tool_cmd, curl_cmd

def timed(cmd, env):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    done = subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    if done.returncode != 0:
        sys.exit("%s failed: %s" % (cmd[0], done.stderr.decode(errors="replace")))
    return wall * 1e3, cpu * 1e3

def tool_run(env, cmd):
    if os.path.exists(cfg):
        os.remove(cfg)
    return timed(cmd, env)

setups = [commands(url, roots, cacert) for _, url, roots, cacert in rows]
for env, tool_cmd, _ in setups:  # each lookup must work before it is timed
    tool_run(env, tool_cmd)
    if '"10.0.0.7"' not in open(cfg).read():
        sys.exit("the lookup did not write the addresses")
results = [([], [], []) for _ in rows]
for _ in range(runs):
    for (env, tool_cmd, curl_cmd), (tool_wall, tool_cpu, curl_wall) in zip(setups, results):
        w, c = tool_run(env, tool_cmd)
        tool_wall.append(w)
        tool_cpu.append(c)
        curl_wall.append(timed(curl_cmd, env)[0])
print("%-22s %12s %12s %8s %14s" % ("row", "tool ms", "curl ms", "ratio", "tool cpu ms"))
for (name, _, _, _), (tool_wall, tool_cpu, curl_wall) in zip(rows, results):
    a, b, c = statistics.median(tool_wall), statistics.median(curl_wall), statistics.median(tool_cpu)
    print("%-22s %12.2f %12.2f %8.2f %14.2f" % (name, a, b, a / b, c))
PY

http_url="http://127.0.0.1:$(cat "$work/port")"
https_url="https://127.0.0.1:$(cat "$work/tls-port")"
echo "runs: $runs rounds, each row's tool and curl in turn (medians of whole runs, loopback service)"
grep -m1 'model name' /proc/cpuinfo || true
python3 "$work/time.py" "$work" "$runs" "$tool" \
  "http, system roots" "$http_url" - - \
  "https, $(grep -c 'BEGIN CERTIFICATE' "$work/system+ca.pem") roots" "$https_url" "$work/system+ca.pem" "$work/system+ca.pem" \
  "https, test CA" "$https_url" "$work/certs/ca.pem" "$work/certs/ca.pem" \
  "https, $(grep -c 'BEGIN CERTIFICATE' "$work/1000.pem") roots" "$https_url" "$work/1000.pem" "$work/1000.pem"
