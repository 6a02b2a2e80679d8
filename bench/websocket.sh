#!/usr/bin/env bash
# WebSocket pass-through beside nginx in one run: round trips per second (64
# clients, each sending a small frame and waiting for its echo) and the
# memory each idle WebSocket costs (RSS with 1,000 open, minus RSS before),
# through torvane-web (an .htaccess ProxyPass rule) and through nginx
# (proxy_pass with the Upgrade and Connection headers), to the same echo
# upstream. bench/websocket_load.cpp is both the upstream and the clients.
# Each server runs alone on CPU 0, the upstream and the clients on CPU 1;
# everything happens in a private mount and network namespace. Run as root.
#
#   bench/websocket.sh [REPS]          (default 3; figures are medians)
#
# BUILD names the build directory (default build-release, made when its
# binaries are missing); CONNS, SECONDS_EACH and IDLE change the load.
#
# The machine is shared: compare the servers' ratios within one run, and
# prefer round trips per server CPU-second when the clients' core is busy.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build-release}
REPS=${1:-3}
CONNS=${CONNS:-64}
SECONDS_EACH=${SECONDS_EACH:-8}
IDLE=${IDLE:-1000}
UPSTREAM_PORT=9001

if [ "${WS_BENCH_INNER:-}" != 1 ]; then
  if [ ! -x "$BUILD/torvane-web" ] || [ ! -x "$BUILD/bench/websocket_load" ]; then
    export CCACHE_NOHASHDIR=1 CCACHE_BASEDIR=$ROOT
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTORVANE_TESTS=ON >/dev/null
    ninja -C "$BUILD" -j2 -l3 torvane-web websocket_load >/dev/null
  fi
  export WS_BENCH_INNER=1 BUILD REPS
  exec unshare -mn --propagation private "$0" "$@"
fi

# ---- inside the namespace ------------------------------------------------------
ip link set lo up
W=$(mktemp -d /tmp/ws-bench.XXXXXX)
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; umount /home 2>/dev/null || true; rm -rf "$W"' EXIT
mkdir -p "$W/home" "$W/logs" "$W/tmp"
mount --bind "$W/home" /home
mount -t tmpfs tmpfs /run
ulimit -n 20000
LOAD=$BUILD/bench/websocket_load

# torvane-web: one site whose rule passes /ws through to the upstream.
mkdir -p /home/root/torvane/{config,users,certs,acme-challenges} /home/wsuser/site
echo '{"fail2ban_retrieval": 1000000000}' >/home/root/torvane/config/serverconfig.json
echo "ProxyPass /ws ws://127.0.0.1:$UPSTREAM_PORT/echo" >/home/wsuser/site/.htaccess
sqlite3 /home/root/torvane/config/torvane-web.db \
  "CREATE TABLE domain (bucket TEXT, domain TEXT, value TEXT, parent_domain TEXT, owner TEXT, PRIMARY KEY(bucket, domain));
   INSERT INTO domain VALUES ('Domains', 'ws.test', '{\"domain\":\"ws.test\",\"app_path\":\"site\"}', '', 'wsuser');"

cat >"$W/nginx.conf" <<CONF
user root;
worker_processes 1;
worker_rlimit_nofile 20000;
pid $W/nginx.pid;
error_log $W/logs/nginx-error.log warn;
daemon off;
events { worker_connections 10000; }
http {
  access_log off;
  client_body_temp_path $W/tmp/body;
  proxy_temp_path $W/tmp/proxy;
  fastcgi_temp_path $W/tmp/fastcgi;
  uwsgi_temp_path $W/tmp/uwsgi;
  scgi_temp_path $W/tmp/scgi;
  server {
    listen 80;
    server_name ws.test;
    location /ws {
      proxy_pass http://127.0.0.1:$UPSTREAM_PORT/echo;
      proxy_http_version 1.1;
      proxy_set_header Upgrade \$http_upgrade;
      proxy_set_header Connection "upgrade";
      proxy_set_header Host \$host;
      proxy_read_timeout 1h;
    }
  }
}
CONF

start_torvane() { (cd / && exec taskset -c 0 "$BUILD/torvane-web" >"$W/logs/torvane.log" 2>&1) & SRV_PID=$!; }
start_nginx() { taskset -c 0 nginx -p "$W/" -c "$W/nginx.conf" & SRV_PID=$!; }

wait_port() {
  for _ in $(seq 200); do
    (exec 3<>/dev/tcp/127.0.0.1/80) 2>/dev/null && return 0
    sleep 0.05
  done
  echo "server did not open port 80" >&2
  return 1
}

# The process and its descendants.
tree() { echo "$1"; for c in $(cat /proc/"$1"/task/*/children 2>/dev/null); do tree "$c"; done; }
cpu_ticks() { local t=0 p; for p in $(tree "$1"); do t=$((t + $(awk '{print $14 + $15}' /proc/"$p"/stat))); done; echo $t; }
rss_kib() { local t=0 p; for p in $(tree "$1"); do t=$((t + $(awk '/^VmRSS:/{print $2}' /proc/"$p"/status))); done; echo $t; }

taskset -c 1 "$LOAD" echo $UPSTREAM_PORT >"$W/logs/upstream.log" 2>&1 &
sleep 0.3
RESULTS=$W/results.tsv
HZ=$(getconf CLK_TCK)
for rep in $(seq "$REPS"); do
  for srv in torvane nginx; do
    "start_$srv"
    wait_port
    # Memory first, on the fresh server: RSS with IDLE idle WebSockets open.
    before=$(rss_kib "$SRV_PID")
    coproc HOLD { taskset -c 1 "$LOAD" hold 80 ws.test /ws "$IDLE"; }
    read -r held_line <&"${HOLD[0]}"
    sleep 0.5
    after=$(rss_kib "$SRV_PID")
    exec {HOLD[1]}>&-
    wait "$HOLD_PID" || true
    printf '%s\t%s\tidle_kib_per_ws\t%s\n' "$srv" "$rep" "$(awk -v a="$after" -v b="$before" -v n="$IDLE" 'BEGIN{printf "%.1f", (a-b)/n}')" >>"$RESULTS"
    echo "$srv rep $rep: $held_line, RSS $before -> $after KiB" >&2
    # Warm-up, then the measured run.
    taskset -c 1 "$LOAD" load 80 ws.test /ws "$CONNS" 1 >/dev/null
    c0=$(cpu_ticks "$SRV_PID")
    out=$(taskset -c 1 "$LOAD" load 80 ws.test /ws "$CONNS" "$SECONDS_EACH")
    c1=$(cpu_ticks "$SRV_PID")
    read -r _ trips _ secs _ failed <<<"$out"
    cpu=$(awk -v d=$((c1 - c0)) -v hz="$HZ" -v s="$secs" 'BEGIN{printf "%.1f", 100 * d / hz / s}')
    printf '%s\t%s\trt_per_s\t%s\n' "$srv" "$rep" "$(awk -v t="$trips" -v s="$secs" 'BEGIN{printf "%.0f", t/s}')" >>"$RESULTS"
    printf '%s\t%s\tsrv_cpu\t%s\n' "$srv" "$rep" "$cpu" >>"$RESULTS"
    echo "$srv rep $rep: $out, server CPU $cpu %" >&2
    kill "$SRV_PID"; wait "$SRV_PID" 2>/dev/null || true
    sleep 0.3
  done
done

/usr/bin/python3 - "$RESULTS" <<'EOF'
import collections, statistics, sys
data = collections.defaultdict(lambda: collections.defaultdict(list))
for line in open(sys.argv[1]):
    srv, _rep, metric, value = line.split("\t")
    data[srv][metric].append(float(value))
def med(srv, metric):
    return statistics.median(data[srv][metric])
def per_cpu(srv):
    return statistics.median(r / (c / 100) for r, c in zip(data[srv]["rt_per_s"], data[srv]["srv_cpu"]) if c > 0)
print("| server | round trips/s | server CPU % | round trips per CPU-s | KiB per idle WebSocket |")
print("|---|---|---|---|---|")
for srv in ("torvane", "nginx"):
    print("| %s | %.0f | %.1f | %.0f | %.1f |" % (srv, med(srv, "rt_per_s"), med(srv, "srv_cpu"), per_cpu(srv),
                                            med(srv, "idle_kib_per_ws")))
print("\nratios torvane / nginx: round trips/s %.2f, per CPU-s %.2f, memory per idle WebSocket %.2f" % (
    med("torvane", "rt_per_s") / med("nginx", "rt_per_s"), per_cpu("torvane") / per_cpu("nginx"),
    med("torvane", "idle_kib_per_ws") / med("nginx", "idle_kib_per_ws")))
EOF
