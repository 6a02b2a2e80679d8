#!/usr/bin/env bash
# The server's standing against its fastest peers, in one run of the shared
# side-by-side harness (../shared/bench): static 1 KiB and 100 KiB over
# HTTP/1.1 keep-alive, 1 KiB over TLS + HTTP/2, the PHP hello page through
# php-fpm, and the memory of idle keep-alive connections, beside nginx and
# h2o. Prints, per row, requests per server CPU-second (memory: bytes per
# idle connection) for each server and ours over the best peer's. Run as root.
#   bench/all.sh [--candidate BINARY] [--servers "nginx h2o"] [compare.sh options, e.g. --reps 3]
# BINARY defaults to build-rel/torvane-web (a Release build).
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
REPO=$(cd "$HERE/.." && pwd)
HARNESS=${TORVANE_BENCH_HARNESS:-$REPO/../shared/bench}
CANDIDATE=$REPO/build-rel/torvane-web
SERVERS="nginx h2o"
ARGS=()
while [ $# -gt 0 ]; do
  case $1 in
    --candidate) CANDIDATE=$2; shift 2 ;;
    --servers) SERVERS=$2; shift 2 ;;
    *) ARGS+=("$1"); shift ;;
  esac
done
[ -x "$CANDIDATE" ] || { echo "no candidate binary at $CANDIDATE (build Release first)" >&2; exit 1; }
[ -x "$HARNESS/compare.sh" ] || { echo "harness not found at $HARNESS" >&2; exit 1; }

# A private copy of the harness with the candidate's configuration: the
# address blocker's threshold raised above the load generator's one address.
COPY=$(mktemp -d /tmp/torvane-all-bench.XXXXXX)
trap 'rm -rf "$COPY"' EXIT
cp -r "$HARNESS/." "$COPY/"
chmod -R u+w "$COPY"
cp "$HERE/candidate_config.sh" "$COPY/lib/candidate_config.sh"
echo '. "$LIB/candidate_config.sh"' >>"$COPY/lib/scenarios.sh"

OUT=/tmp/bench-results/all-$(date +%Y%m%d-%H%M%S)
"$COPY/compare.sh" --candidate "$CANDIDATE" --servers "$SERVERS" \
  --scenarios "mem static_1k static_100k h2_tls_1k php" --out "$OUT" "${ARGS[@]}"
echo
python3 "$HERE/all_report.py" "$OUT/results.tsv" | tee "$OUT/all-summary.md"
echo "machine load at the end: $(uptime)"
