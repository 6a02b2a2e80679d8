#!/usr/bin/env bash
# The HTTP layer beside nginx, in one run on this machine: each server on
# CPU 0, wrk on CPU 1, both logging every request to a file, 1 KiB answers
# over HTTP/1.1 keep-alive. Repetitions are interleaved so that drifts of a
# noisy machine hit both alike.
#
#   bench/http_layer.sh [--reps N] [--duration S] [--conns N] [--idle N]
#
# Reports per server: requests/s, requests per server CPU-second (utime +
# stime from /proc/PID/stat), resident memory added by N idle keep-alive
# connections, and our figures as ratios to nginx's (medians).
set -euo pipefail

REPS=3
DURATION=8
WARMUP=2
WRK_CONNS=64
IDLE_CONNS=2000
while [ $# -gt 0 ]; do
  case $1 in
    --reps) REPS=$2; shift 2 ;;
    --duration) DURATION=$2; shift 2 ;;
    --conns) WRK_CONNS=$2; shift 2 ;;
    --idle) IDLE_CONNS=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$ROOT/build-release
HOLDCONNS=${HOLDCONNS:-$ROOT/../shared/bench/lib/holdconns.py}
OUR_PORT=18480
NGINX_PORT=18481
SERVER_CPU=0
LOAD_CPU=1

missing=()
command -v wrk >/dev/null || missing+=(wrk)
command -v nginx >/dev/null || missing+=(nginx)
if [ ${#missing[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null
fi

export CCACHE_NOHASHDIR=1 CCACHE_BASEDIR=$ROOT
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$BUILD" -j2 http_layer_bench >/dev/null
BENCH=$BUILD/bench/http_layer_bench

ulimit -n 20000
W=$(mktemp -d /tmp/http-layer-bench.XXXXXX)
chmod 755 "$W"
mkdir -p "$W/www" "$W/logs" "$W/tmp"
head -c 1024 /dev/zero | tr '\0' x >"$W/www/1k.bin"
chmod 644 "$W/www/1k.bin"
RESULTS=$W/results.tsv
: >"$RESULTS"

cat >"$W/nginx.conf" <<CONF
worker_processes 1;
worker_rlimit_nofile 20000;
pid $W/nginx.pid;
error_log $W/logs/nginx-error.log warn;
daemon off;
events { worker_connections 10000; }
http {
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  access_log $W/logs/nginx-access.log combined;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 65;
  keepalive_requests 1000000;
  client_body_temp_path $W/tmp/body;
  proxy_temp_path $W/tmp/proxy;
  fastcgi_temp_path $W/tmp/fastcgi;
  uwsgi_temp_path $W/tmp/uwsgi;
  scgi_temp_path $W/tmp/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $W/www;
  }
}
CONF

SRV_PID=
cleanup() {
  [ -n "$SRV_PID" ] && kill "$SRV_PID" 2>/dev/null && wait "$SRV_PID" 2>/dev/null
  rm -rf "$W"
}
trap cleanup EXIT

# The process and its children (nginx's worker).
tree_pids() { echo "$1"; pgrep -P "$1" || true; }
rss_kib() {
  local t=0 p v
  for p in $(tree_pids "$1"); do
    v=$(awk '/^VmRSS:/{print $2}' "/proc/$p/status" 2>/dev/null || echo 0)
    t=$((t + ${v:-0}))
  done
  echo "$t"
}
cpu_ticks() {
  local t=0 p f
  for p in $(tree_pids "$1"); do
    f=$(cat "/proc/$p/stat" 2>/dev/null) || continue
    f=${f##*) }
    set -- $f
    t=$((t + ${12} + ${13}))
  done
  echo "$t"
}
record() { printf '%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" >>"$RESULTS"; }

start_server() {
  case $1 in
    torvane)
      taskset -c $SERVER_CPU "$BENCH" $OUR_PORT 2>"$W/logs/torvane-access.log" &
      SRV_PID=$! PORT=$OUR_PORT ;;
    nginx)
      taskset -c $SERVER_CPU nginx -p "$W/" -c "$W/nginx.conf" -e "$W/logs/nginx-error.log" &
      SRV_PID=$! PORT=$NGINX_PORT ;;
  esac
  local i
  for ((i = 0; i < 100; i++)); do
    curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$PORT/1k.bin" && return 0
    sleep 0.1
  done
  echo "$1 did not start" >&2
  exit 1
}
stop_server() {
  kill "$SRV_PID" 2>/dev/null || true
  wait "$SRV_PID" 2>/dev/null || true
  SRV_PID=
}

measure_memory() {
  local srv=$1 rep=$2 ready=$W/hold.ready before after hpid ok i
  sleep 0.5
  before=$(rss_kib "$SRV_PID")
  rm -f "$ready"
  taskset -c $LOAD_CPU python3 "$HOLDCONNS" --port "$PORT" --host-header bench.test --path /1k.bin \
    --count "$IDLE_CONNS" --hold 60 --ready-file "$ready" >"$W/hold.$srv.$rep.txt" 2>&1 &
  hpid=$!
  for ((i = 0; i < 600; i++)); do [ -s "$ready" ] && break; sleep 0.1; done
  sleep 1
  after=$(rss_kib "$SRV_PID")
  ok=$(sed -n 's/.*ok=\([0-9]*\).*/\1/p' "$ready" 2>/dev/null || true)
  kill "$hpid" 2>/dev/null || true
  wait "$hpid" 2>/dev/null || true
  record "$srv" "$rep" mem_kib $((after - before))
  record "$srv" "$rep" idle_ok "${ok:-0}"
  echo "  $srv: ${ok:-0} idle connections add $((after - before)) KiB (from $before KiB)"
}

measure_throughput() {
  local srv=$1 rep=$2 out=$W/wrk.$srv.$rep.txt t0 t1 rps reqs hz
  timeout $((WARMUP + 20)) taskset -c $LOAD_CPU wrk -t1 -c"$WRK_CONNS" -d"${WARMUP}s" \
    -H 'Host: bench.test' "http://127.0.0.1:$PORT/1k.bin" >/dev/null 2>&1
  t0=$(cpu_ticks "$SRV_PID")
  timeout $((DURATION + 30)) taskset -c $LOAD_CPU wrk -t1 -c"$WRK_CONNS" -d"${DURATION}s" \
    -H 'Host: bench.test' "http://127.0.0.1:$PORT/1k.bin" >"$out" 2>&1
  t1=$(cpu_ticks "$SRV_PID")
  hz=$(getconf CLK_TCK)
  rps=$(awk '/^Requests\/sec:/{print $2}' "$out")
  reqs=$(awk '/requests in/{print $1}' "$out")
  record "$srv" "$rep" rps "$rps"
  record "$srv" "$rep" req_per_cpu_s "$(awk -v r="$reqs" -v t=$((t1 - t0)) -v h="$hz" 'BEGIN{printf "%.0f", t ? r*h/t : 0}')"
  record "$srv" "$rep" errors "$(awk '/Non-2xx|Socket errors/{n++} END{print n+0}' "$out")"
  echo "  $srv: $rps req/s, $reqs requests on $(( (t1 - t0) )) CPU ticks"
}

for ((rep = 1; rep <= REPS; rep++)); do
  echo "repetition $rep"
  for srv in torvane nginx; do
    : >"$W/logs/$srv-access.log" 2>/dev/null || true
    start_server "$srv"
    measure_memory "$srv" "$rep"
    measure_throughput "$srv" "$rep"
    stop_server
    record "$srv" "$rep" log_lines "$(wc -l <"$W/logs/$srv-access.log")"
  done
done

python3 - "$RESULTS" "$IDLE_CONNS" <<'PY'
import sys, statistics, collections
rows = collections.defaultdict(list)
for line in open(sys.argv[1]):
    srv, rep, metric, value = line.rstrip("\n").split("\t")
    rows[(srv, metric)].append(float(value))
idle = int(sys.argv[2])
med = lambda s, m: statistics.median(rows[(s, m)]) if rows[(s, m)] else 0.0
print()
print("| server | req/s (median) | req per CPU-s | KiB for %d idle conns | bytes per idle conn | log lines ok |" % idle)
print("|---|---|---|---|---|---|")
for s in ("torvane", "nginx"):
    print("| %s | %.0f | %.0f | %.0f | %.0f | %s |" % (s, med(s, "rps"), med(s, "req_per_cpu_s"), med(s, "mem_kib"),
          med(s, "mem_kib") * 1024 / idle, "yes" if min(rows[(s, "log_lines")] or [0]) > 0 else "NO"))
    print("|   all reps | %s | %s | %s | | |" % (" ".join("%.0f" % v for v in rows[(s, "rps")]),
          " ".join("%.0f" % v for v in rows[(s, "req_per_cpu_s")]), " ".join("%.0f" % v for v in rows[(s, "mem_kib")])))
ratio = lambda m: med("torvane", m) / med("nginx", m) if med("nginx", m) else float("nan")
print()
print("ratio torvane/nginx: req/s %.2f, req per CPU-s %.2f, idle memory %.2f" % (ratio("rps"), ratio("req_per_cpu_s"), ratio("mem_kib")))
PY
