#!/usr/bin/env bash
# gzip'd static text beside nginx with "gzip on" at the same zlib level (6),
# in one run, with the shared side-by-side harness (../shared/bench): a
# 100 KiB text page over HTTP/1.1 keep-alive, every answer compressed afresh.
# Needs root. Usage:
#   bench/filters.sh [--candidate BINARY] [--reps N] [--duration S] [other compare.sh options]
# BINARY defaults to build-release/torvane-web (a Release build).
# Prints the harness's report and a summary with requests per server
# CPU-second and server CPU per page, each beside nginx.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
REPO=$(cd "$HERE/.." && pwd)
HARNESS=${TORVANE_BENCH_HARNESS:-$REPO/../shared/bench}
CANDIDATE=$REPO/build-release/torvane-web
ARGS=()
while [ $# -gt 0 ]; do
  case $1 in
    --candidate) CANDIDATE=$2; shift 2 ;;
    *) ARGS+=("$1"); shift ;;
  esac
done
[ -x "$CANDIDATE" ] || { echo "no candidate binary at $CANDIDATE (build Release first)" >&2; exit 1; }
[ -x "$HARNESS/compare.sh" ] || { echo "harness not found at $HARNESS" >&2; exit 1; }
command -v nginx >/dev/null || { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq nginx; }

# A private copy of the harness: our scenario added, nginx's gzip switched on
# at level 6 (its own default is 1) for the page's type.
COPY=$(mktemp -d /tmp/torvane-filters-bench.XXXXXX)
trap 'rm -rf "$COPY"' EXIT
cp -r "$HARNESS/." "$COPY/"
chmod -R u+w "$COPY"
cp "$HERE/filters_scenarios.sh" "$COPY/lib/filters_scenarios.sh"
echo '. "$LIB/filters_scenarios.sh"' >>"$COPY/lib/scenarios.sh"
sed -i 's/^  sendfile on;$/  sendfile on;\n  gzip on;\n  gzip_comp_level 6;\n  gzip_types text\/plain;/' "$COPY/lib/servers.sh"
grep -q 'gzip_comp_level 6' "$COPY/lib/servers.sh" || { echo "could not switch on nginx's gzip" >&2; exit 1; }

OUT=/tmp/bench-results/filters-$(date +%Y%m%d-%H%M%S)
"$COPY/compare.sh" --candidate "$CANDIDATE" --servers nginx --scenarios gzip_100k --out "$OUT" "${ARGS[@]}"
python3 "$HERE/static_report.py" "$OUT/results.tsv" | tee "$OUT/filters-summary.md"
