#!/usr/bin/env bash
# Static files beside nginx, in one run, with the shared side-by-side harness
# (../shared/bench): 1 KiB and 100 KiB over HTTP/1.1 keep-alive and over TLS
# HTTP/2, 10 MiB downloads over both, and the memory of idle connections.
# Needs root. Usage:
#   bench/static.sh [--candidate BINARY] [--reps N] [--duration S] [other compare.sh options]
# BINARY defaults to build-release/torvane-web (a Release build).
# Prints the harness's report and a summary with requests per server
# CPU-second, throughput and memory, each as a ratio to nginx.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
REPO=$(cd "$HERE/.." && pwd)
HARNESS=${TORVANE_BENCH_HARNESS:-$REPO/../shared/bench}
CANDIDATE=$REPO/build-release/torvane-web
SCENARIOS="mem static_1k static_100k h2_tls_1k h2_tls_100k static_10m h2_tls_10m"
ARGS=()
while [ $# -gt 0 ]; do
  case $1 in
    --candidate) CANDIDATE=$2; shift 2 ;;
    --scenarios) SCENARIOS=$2; shift 2 ;;
    *) ARGS+=("$1"); shift ;;
  esac
done
[ -x "$CANDIDATE" ] || { echo "no candidate binary at $CANDIDATE (build Release first)" >&2; exit 1; }
[ -x "$HARNESS/compare.sh" ] || { echo "harness not found at $HARNESS" >&2; exit 1; }

# A private copy of the harness with our scenarios added to it.
COPY=$(mktemp -d /tmp/torvane-static-bench.XXXXXX)
trap 'rm -rf "$COPY"' EXIT
cp -r "$HARNESS/." "$COPY/"
chmod -R u+w "$COPY"
cp "$HERE/static_scenarios.sh" "$COPY/lib/static_scenarios.sh"
echo '. "$LIB/static_scenarios.sh"' >>"$COPY/lib/scenarios.sh"
cp "$HERE/candidate_config.sh" "$COPY/lib/candidate_config.sh"
echo '. "$LIB/candidate_config.sh"' >>"$COPY/lib/scenarios.sh"

OUT=/tmp/bench-results/static-$(date +%Y%m%d-%H%M%S)
"$COPY/compare.sh" --candidate "$CANDIDATE" --servers nginx --scenarios "$SCENARIOS" --out "$OUT" "${ARGS[@]}"
python3 "$HERE/static_report.py" "$OUT/results.tsv" | tee "$OUT/static-summary.md"
