#!/usr/bin/env bash
# What the server does per request, in figures that do not depend on how
# busy the machine is: system calls, heap allocations and (with
# --instructions) instructions, for a 1 KiB file over HTTP/1.1 keep-alive,
# the PHP hello page through php-fpm, 1 KiB over TLS + HTTP/2 and (when
# asked for) 1 KiB through the reverse proxy to the harness's upstream, beside
# nginx and h2o in one run of the shared harness (../shared/bench). Each
# figure is a fixed number of requests (PERREQ_N, default 20000) divided
# into what every process and thread of the server did meanwhile. Run as root.
#   bench/per_request.sh [--candidate BINARY] [--servers "nginx h2o"] [--instructions] [--heaptrack]
#                        [--scenarios "perreq_static perreq_php perreq_h2 perreq_proxy"] [compare.sh options]
# BINARY defaults to build-rel/torvane-web (a Release build). --instructions
# also runs the candidate under callgrind (slow: use a smaller PERREQ_N);
# --heaptrack under heaptrack (heaptrack_print on raw/heaptrack.candidate.*).
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
REPO=$(cd "$HERE/.." && pwd)
HARNESS=${TORVANE_BENCH_HARNESS:-$REPO/../shared/bench}
CANDIDATE=$REPO/build-rel/torvane-web
SERVERS="nginx h2o"
SCENARIOS="perreq_static perreq_php perreq_h2"
ARGS=()
while [ $# -gt 0 ]; do
  case $1 in
    --candidate) CANDIDATE=$2; shift 2 ;;
    --servers) SERVERS=$2; shift 2 ;;
    --scenarios) SCENARIOS=$2; shift 2 ;;
    --instructions) SERVERS="$SERVERS vg_candidate"; shift ;;
    --heaptrack) SERVERS="$SERVERS ht_candidate"; shift ;;
    *) ARGS+=("$1"); shift ;;
  esac
done
[ -x "$CANDIDATE" ] || { echo "no candidate binary at $CANDIDATE (build Release first)" >&2; exit 1; }
[ -x "$HARNESS/compare.sh" ] || { echo "harness not found at $HARNESS" >&2; exit 1; }
tools=(strace h2load cc)
[[ $SERVERS == *vg_candidate* ]] && tools+=(valgrind)
[[ $SERVERS == *ht_candidate* ]] && tools+=(heaptrack)
for tool in "${tools[@]}"; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done

COPY=$(mktemp -d /tmp/torvane-per-request.XXXXXX)
trap 'rm -rf "$COPY"' EXIT
cp -r "$HARNESS/." "$COPY/"
chmod -R u+w "$COPY"
chmod 755 "$COPY"
cc -shared -fPIC -O2 -o "$COPY/alloc_counter.so" "$HERE/alloc_counter.c"
export ALLOC_COUNTER=$COPY/alloc_counter.so PERREQ_N=${PERREQ_N:-20000}
cp "$HERE/candidate_config.sh" "$COPY/lib/candidate_config.sh"
echo '. "$LIB/candidate_config.sh"' >>"$COPY/lib/scenarios.sh"
cp "$HERE/per_request_scenarios.sh" "$COPY/lib/per_request_scenarios.sh"
echo '. "$LIB/per_request_scenarios.sh"' >>"$COPY/lib/scenarios.sh"

mkdir -p /tmp/bench-results
OUT=/tmp/bench-results/per-request-$(date +%Y%m%d-%H%M%S)-$$
"$COPY/compare.sh" --candidate "$CANDIDATE" --servers "$SERVERS" --scenarios "$SCENARIOS" --reps 1 \
  --out "$OUT" "${ARGS[@]}" >"$OUT.log" 2>&1 || { tail -20 "$OUT.log" >&2; exit 1; }
python3 "$HERE/per_request_report.py" "$OUT/results.tsv" | tee "$OUT/per-request.md"
