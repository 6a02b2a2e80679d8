#!/usr/bin/env bash
# The reverse proxy beside nginx's proxy_pass (upstream keep-alive), in one
# run, with the shared side-by-side harness (../shared/bench): a "proxy"
# domain forwarding to the harness's upstream nginx, 1 KiB and 100 KiB
# answers over HTTP/1.1 keep-alive. Needs root. Usage:
#   bench/proxy.sh [--candidate BINARY] [--reps N] [--duration S] [other compare.sh options]
# BINARY defaults to build-release/torvane-web (a Release build).
# Prints the harness's report and a summary with requests per server
# CPU-second and throughput, each as a ratio to nginx.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
REPO=$(cd "$HERE/.." && pwd)
HARNESS=${TORVANE_BENCH_HARNESS:-$REPO/../shared/bench}
CANDIDATE=$REPO/build-release/torvane-web
SCENARIOS="proxy proxy_100k"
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
COPY=$(mktemp -d /tmp/torvane-proxy-bench.XXXXXX)
trap 'rm -rf "$COPY"' EXIT
cp -r "$HARNESS/." "$COPY/"
chmod -R u+w "$COPY"
cp "$HERE/proxy_scenarios.sh" "$COPY/lib/proxy_scenarios.sh"
echo '. "$LIB/proxy_scenarios.sh"' >>"$COPY/lib/scenarios.sh"
cp "$HERE/candidate_config.sh" "$COPY/lib/candidate_config.sh"
echo '. "$LIB/candidate_config.sh"' >>"$COPY/lib/scenarios.sh"

OUT=/tmp/bench-results/proxy-$(date +%Y%m%d-%H%M%S)
"$COPY/compare.sh" --candidate "$CANDIDATE" --servers nginx --scenarios "$SCENARIOS" --out "$OUT" "${ARGS[@]}"
python3 "$HERE/static_report.py" "$OUT/results.tsv" | tee "$OUT/proxy-summary.md"
