#!/usr/bin/env bash
# HTTP/2 over TLS beside nginx and h2o, in one run of the shared side-by-side
# harness (../shared/bench/compare.sh): a 1 KiB file with h2load -c 32 -m 10,
# and the rate of full TLS handshakes (a new connection for every request,
# each handshake choosing its certificate). The server is pinned to CPU 0,
# the load to CPU 1. Prints requests/s, requests per server CPU-second and
# the ratios of both to each peer. Run as root.
#
# Then the HTTP layer alone (bench/http2_server.cpp, 1 KiB from memory), with
# the same load and pinning, to tell its cost from the request pipeline's.
#
#   bench/http2.sh [BINARY] [compare.sh options...]
#   bench/http2.sh build-release-h2/torvane-web --reps 5
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BINARY=${1:-$ROOT/build-release-h2/torvane-web}
shift || true
COMPARE=${COMPARE:-$ROOT/../shared/bench/compare.sh}

LAYER=$ROOT/build-release-h2/bench/http2_bench_server
if [ ! -x "$BINARY" ] || [ ! -x "$LAYER" ]; then
  export CCACHE_NOHASHDIR=1 CCACHE_BASEDIR=$ROOT
  cmake -S "$ROOT" -B "$ROOT/build-release-h2" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTORVANE_TESTS=ON >/dev/null
  ninja -C "$ROOT/build-release-h2" torvane-web http2_bench_server
  [ -x "$BINARY" ] || BINARY=$ROOT/build-release-h2/torvane-web
fi

# The handshake scenario, handed to the harness as an exported function: it
# runs inside the harness's namespace with its helpers (check_get, cpu_snap,
# cpu_record, record, log) and settings. "Connection: close" makes h2load
# open a new connection, with a full handshake, for every request.
scn_tls_handshake() {
  local srv=$1 rep=$2 url=https://bench.test/1k.bin out=$RAW/$1.tls_handshake.$2.txt before after start end rps bad
  check_get "$srv" tls_handshake "$url" 1024 --http1.1 || return 0
  before=$(cpu_snap "$SRV_PID")
  start=$(date +%s.%N)
  # A count, not a duration: h2load does not reconnect in its timed mode.
  timeout 120 taskset -c "$LOAD_CPU" \
    h2load --h1 -t1 -c32 -n "${HANDSHAKES:-20000}" -H 'Connection: close' "$url" >"$out" 2>&1
  end=$(date +%s.%N)
  after=$(cpu_snap "$SRV_PID")
  rps=$(sed -n 's/^finished in .*, \([0-9.]*\) req\/s.*/\1/p' "$out")
  bad=$(awk '/^requests:/{f=$10} /^status codes:/{n=$5+$7+$9} END{print f+n}' "$out")
  record "$srv" tls_handshake "$rep" rps "${rps:-0}"
  record "$srv" tls_handshake "$rep" errors "${bad:-0}"
  cpu_record "$srv" tls_handshake "$rep" "$before" "$after" "$(awk -v a="$start" -v b="$end" 'BEGIN{print b-a}')"
  log "  tls_handshake: ${rps:-?} new connections/s, errors ${bad:-?}"
}
export -f scn_tls_handshake

OUT=${OUT:-/tmp/bench-results/http2-$(date +%Y%m%d-%H%M%S)}
"$COMPARE" --candidate "$BINARY" --servers "nginx h2o" --scenarios "h2_tls_1k tls_handshake" --out "$OUT" "$@"

# Requests per server CPU-second (req/s divided by the share of a core the
# server used), medians over the repetitions, and the ratios to each peer.
/usr/bin/python3 - "$OUT/results.tsv" <<'EOF'
import collections, statistics, sys
data = collections.defaultdict(lambda: collections.defaultdict(list))
for line in open(sys.argv[1]):
    parts = line.rstrip("\n").split("\t")
    if len(parts) == 5:
        srv, scn, _rep, metric, value = parts
        try:
            data[(scn, srv)][metric].append(float(value))
        except ValueError:
            continue  # the column names
def med(scn, srv, m):
    v = data[(scn, srv)].get(m)
    return statistics.median(v) if v else None
def per_cpu(scn, srv):
    rps, cpu = data[(scn, srv)].get("rps"), data[(scn, srv)].get("srv_cpu")
    if not rps or not cpu:
        return None
    return statistics.median(r / (c / 100) for r, c in zip(rps, cpu) if c > 0)
print("\n| scenario | server | req/s | server CPU % | req per CPU-s | ratio req/s vs nginx, h2o | ratio per CPU-s vs nginx, h2o |")
print("|---|---|---|---|---|---|---|")
for scn in ("h2_tls_1k", "tls_handshake"):
    for srv in ("candidate", "nginx", "h2o"):
        rps, cpu, eff = med(scn, srv, "rps"), med(scn, srv, "srv_cpu"), per_cpu(scn, srv)
        if rps is None:
            print("| %s | %s | failed | | | | |" % (scn, srv))
            continue
        ratios, eff_ratios = [], []
        for peer in ("nginx", "h2o"):
            prps, peff = med(scn, peer, "rps"), per_cpu(scn, peer)
            ratios.append("%.2f" % (rps / prps) if prps else "-")
            eff_ratios.append("%.2f" % (eff / peff) if eff and peff else "-")
        print("| %s | %s | %.0f | %.0f | %.0f | %s | %s |" % (scn, srv, rps, cpu or 0, eff or 0,
                                                              ", ".join(ratios), ", ".join(eff_ratios)))
EOF

# The HTTP layer alone, on a loopback port, same pinning and load.
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$WORK/key.pem" -out "$WORK/cert.pem" \
  -subj /CN=bench.test -days 1 2>/dev/null
PORT=${LAYER_PORT:-18443}
taskset -c 0 "$LAYER" "$PORT" "$WORK/cert.pem" "$WORK/key.pem" &
PID=$!
sleep 0.5
ticks() { awk '{print $14 + $15}' "/proc/$PID/stat"; }
t0=$(ticks); s0=$(date +%s.%N)
taskset -c 1 h2load -t1 -c32 -m10 -D 8 --warm-up-time=1 "https://127.0.0.1:$PORT/" >"$WORK/h2load.txt" 2>&1
t1=$(ticks); s1=$(date +%s.%N)
kill "$PID"; wait "$PID" 2>/dev/null || true
rps=$(sed -n 's/^finished in .*, \([0-9.]*\) req\/s.*/\1/p' "$WORK/h2load.txt")
awk -v r="$rps" -v a="$t0" -v b="$t1" -v h="$(getconf CLK_TCK)" -v x="$s0" -v y="$s1" 'BEGIN {
  cpu = (b - a) / h / (y - x)
  printf "\nHTTP layer alone (1 KiB from memory, h2load -c32 -m10): %.0f req/s, server CPU %.0f %%, %.0f req per CPU-s\n", r, 100 * cpu, r / cpu }'
