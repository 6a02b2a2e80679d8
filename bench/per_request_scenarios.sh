# shellcheck shell=bash
# Per-request costs that do not depend on how busy the machine is, added to
# the shared side-by-side harness by bench/per_request.sh (sourced after its
# lib/scenarios.sh, inside the namespace). Each scenario sends a fixed number
# of requests and divides what the server's processes did by it:
#   - system calls (strace -c on every thread of every server process),
#   - heap allocations (bench/alloc_counter.c, preloaded at start-up),
#   - instructions (only for the vg_* servers, run under callgrind).
# Requests go through h2load with a count, after a warm-up of a fifth of it.

PERREQ_N=${PERREQ_N:-20000}

perreq_url() {
  case $1 in
    perreq_static) echo "--h1 http://bench.test/1k.bin" ;;
    perreq_php) echo "--h1 http://bench.test/hello.php" ;;
    perreq_h2) echo "-m10 https://bench.test/1k.bin" ;;
    perreq_proxy) echo "--h1 http://proxy.test/1k.bin" ;;
  esac
}

perreq_load() { # SCENARIO COUNT
  # shellcheck disable=SC2046
  timeout 600 taskset -c "$LOAD_CPU" h2load -t1 -c8 -n "$2" $(perreq_url "$1") 2>&1
}

# The 8-byte allocation count the preloaded counter keeps in $ALLOC_COUNT_FILE.
alloc_count() { [ -f "$ALLOC_COUNT_FILE" ] && od -An -tu8 -N8 "$ALLOC_COUNT_FILE" | tr -d ' ' || echo 0; }

# CPU ticks (user + system) of every process under each PID given.
cpu_ticks() {
  local t=0 p f
  for p in $(for root in "$@"; do tree_pids "$root"; done); do
    f=$(cat "/proc/$p/stat" 2>/dev/null) || continue
    f=${f##*) }
    set -- $f
    t=$((t + ${12} + ${13}))
  done
  echo "$t"
}

# Microseconds of CPU per request from two tick counts.
ticks_per_req() { awk -v a="$1" -v b="$2" -v n="$3" -v hz="$(getconf CLK_TCK)" 'BEGIN{printf "%.1f", (b-a)*1e6/hz/n}'; }

# CPU per request of the server and, for PHP, of the php-fpm pool behind it,
# in a pass that nothing traces; then the pool's own system calls per
# request, so that what a server makes the pool do shows beside it.
perreq_cpu() {
  local srv=$1 scn=$2 rep=$3 n=$4 out=$5 s0 s1 f0 f1 spid
  s0=$(cpu_ticks "$SRV_PID"); f0=$(cpu_ticks "$FPM_PID")
  perreq_load "$scn" "$n" >"$out.cpu.txt"
  s1=$(cpu_ticks "$SRV_PID"); f1=$(cpu_ticks "$FPM_PID")
  record "$srv" "$scn" "$rep" cpu_us_per_req "$(ticks_per_req "$s0" "$s1" "$n")"
  [ "$scn" = perreq_php ] || return 0
  record "$srv" "$scn" "$rep" fpm_cpu_us_per_req "$(ticks_per_req "$f0" "$f1" "$n")"
  # Tracing slows the pool down many times over: a fifth of the requests
  # gives the same averages.
  local tids=() p t
  n=$((n / 5))
  for p in $(tree_pids "$FPM_PID"); do
    for t in /proc/"$p"/task/*; do tids+=(-p "${t##*/}"); done
  done
  strace -f -c -o "$out.fpm-strace.txt" "${tids[@]}" 2>/dev/null &
  spid=$!
  sleep 1
  perreq_load "$scn" "$n" >/dev/null
  sleep 0.5
  kill -INT "$spid"; wait "$spid" 2>/dev/null
  awk -v n="$n" '$NF=="total"{printf "%.2f\n", $4/n}' "$out.fpm-strace.txt" | {
    read -r v && record "$srv" "$scn" "$rep" fpm_syscalls_per_req "$v"; }
  awk -v n="$n" '$4 ~ /^[0-9]+$/ && $NF!="total" && $4/n >= 0.05 {printf "%s %.2f\n", $NF, $4/n}' \
    "$out.fpm-strace.txt" | while read -r call v; do record "$srv" "$scn" "$rep" "fpmcalls_$call" "$v"; done
}

# Asks the candidate's callgrind for a dump. Only its own processes are
# named: callgrind_control without a process id waits on every callgrind of
# the machine, a finished one of another run included.
perreq_dump_callgrind() {
  local p
  for p in $(tree_pids "$SRV_PID"); do callgrind_control -d "$p" >/dev/null 2>&1; done
}

perreq_run() {
  local srv=$1 scn=$2 rep=$3 n=$PERREQ_N out=$RAW/$1.$2.$3 tids t a0 a1 spid failed
  perreq_load "$scn" $((n / 5)) >"$out.warmup.txt"
  # Under callgrind the server is slow enough for a connection of the
  # warm-up to give up; the measured requests count what succeeded.
  if [[ $srv != vg_* ]] && ! grep -q "requests: $((n / 5)) total, $((n / 5)) started, $((n / 5)) done, $((n / 5)) succeeded" "$out.warmup.txt"; then
    log "  $scn: warm-up requests failed for $srv (see $out.warmup.txt); skipped"
    record "$srv" "$scn" "$rep" failed 1
    return 0
  fi
  if [[ $srv == vg_* ]]; then
    # Each dump holds what ran since the one before: the first ends the
    # warm-up, the second holds the measured requests.
    perreq_dump_callgrind
    sleep 1
    rm -f "$W"/run/callgrind.out.*.*
    perreq_load "$scn" "$n" >"$out.load.txt"
    perreq_dump_callgrind
    sleep 1
    local ir
    cp "$W"/run/callgrind.out.*.* "$RAW"/ 2>/dev/null || true
    ir=$(cat "$W"/run/callgrind.out.*.* 2>/dev/null | awk '/^totals:/{s+=$2} END{print s+0}')
    n=$(awk '/^requests:/{print $8}' "$out.load.txt")
    record "$srv" "$scn" "$rep" instructions_per_req "$(awk -v a="$ir" -v n="${n:-0}" 'BEGIN{if (n > 0) printf "%.0f", a/n}')"
  else
    perreq_cpu "$srv" "$scn" "$rep" "$n" "$out"
    tids=()
    for p in $(tree_pids "$SRV_PID"); do
      for t in /proc/"$p"/task/*; do tids+=(-p "${t##*/}"); done
    done
    if [ -n "${PERREQ_TRACE:-}" ]; then
      # A full trace of a few requests, to see which thread makes which call
      # (for PHP, the pool's workers too).
      local traced=("${tids[@]}")
      [ "$scn" = perreq_php ] && for p in $(tree_pids "$FPM_PID"); do traced+=(-p "$p"); done
      strace -f -tt -o "$out.trace.txt" "${traced[@]}" 2>/dev/null &
      spid=$!
      sleep 1
      perreq_load "$scn" 100 >/dev/null
      sleep 0.5
      kill -INT "$spid"; wait "$spid" 2>/dev/null
    fi
    a0=$(alloc_count)
    strace -f -c -o "$out.strace.txt" "${tids[@]}" 2>/dev/null &
    spid=$!
    sleep 1
    perreq_load "$scn" "$n" >"$out.load.txt"
    sleep 0.5
    kill -INT "$spid"; wait "$spid" 2>/dev/null
    a1=$(alloc_count)
    record "$srv" "$scn" "$rep" allocs_per_req "$(awk -v a="$a0" -v b="$a1" -v n="$n" 'BEGIN{printf "%.2f", (b-a)/n}')"
    # strace -c: "% time, seconds, usecs/call, calls, [errors,] syscall"
    awk -v n="$n" '$NF=="total"{printf "%.2f\n", $4/n}' "$out.strace.txt" | {
      read -r v && record "$srv" "$scn" "$rep" syscalls_per_req "$v"; }
    # Each call made at least once per twenty requests, for the summary.
    awk -v n="$n" '$4 ~ /^[0-9]+$/ && $NF!="total" && $4/n >= 0.05 {printf "%s %.2f\n", $NF, $4/n}' \
      "$out.strace.txt" | while read -r call v; do record "$srv" "$scn" "$rep" "calls_$call" "$v"; done
  fi
  failed=$(awk '/^requests:/{print $10+$12}' "$out.load.txt")
  [ "${failed:-1}" = 0 ] || log "  $scn: $srv had ${failed:-?} failed/errored requests"
  record "$srv" "$scn" "$rep" errors "${failed:-$n}"
  if [[ $srv == ht_* ]]; then
    for p in $(tree_pids "$SRV_PID"); do
      [ "$(cat /proc/$p/comm 2>/dev/null)" = "$(basename "$CANDIDATE" | cut -c1-15)" ] && kill -TERM "$p"
    done
    sleep 8
  fi
}

scn_perreq_static() { perreq_run "$1" perreq_static "$2"; }
scn_perreq_php() { perreq_run "$1" perreq_php "$2"; }
scn_perreq_h2() { perreq_run "$1" perreq_h2 "$2"; }
scn_perreq_proxy() { perreq_run "$1" perreq_proxy "$2"; }

# Every server starts with the allocation counter preloaded (its children
# inherit it). Only the server: the tools the scenarios run are not counted.
ALLOC_COUNT_FILE=/run/torvane-bench-alloc.count  # the namespace's own /run
for start in $(declare -F | awk '$3 ~ /^srv_.*_start$/{print $3}'); do
  eval "plain_$(declare -f "$start")"
  eval "$start() { : >\"\$ALLOC_COUNT_FILE\"; LD_PRELOAD=$ALLOC_COUNTER ALLOC_COUNT_FILE=\$ALLOC_COUNT_FILE plain_$start \"\$@\"; }"
done

# The same servers under callgrind, for instructions per request. Names are
# written out in every dump, so each part reads alone in callgrind_annotate.
srv_vg_candidate_logs() { srv_candidate_logs; }
srv_vg_candidate_start() {
  (cd "$W/run" && taskset -c "$SERVER_CPU" valgrind --tool=callgrind --trace-children=yes --compress-strings=no \
    --callgrind-out-file="$W/run/callgrind.out.%p" "$CANDIDATE" \
    >"$W/logs/candidate-stdout.log" 2>"$W/logs/candidate-stderr.log") &
  SRV_PID=$!
}

# The candidate under heaptrack, for where its allocations come from
# (heaptrack_print on the file it leaves in the raw results).
srv_ht_candidate_logs() { srv_candidate_logs; }
srv_ht_candidate_start() {
  (cd "$W/run" && taskset -c "$SERVER_CPU" heaptrack -o "$RAW/heaptrack.candidate" "$CANDIDATE" \
    >"$W/logs/candidate-stdout.log" 2>"$W/logs/candidate-stderr.log") &
  SRV_PID=$!
}
