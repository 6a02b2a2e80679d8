#!/usr/bin/env bash
# PHP through php8.2-fpm beside nginx (fastcgi_pass to the same kind of pool),
# in one run, with the shared side-by-side harness (../shared/bench): the
# hello-world page, a 20 KiB page, and 20 MiB uploads with the server's
# resident memory sampled while they run. Needs root. Usage:
#   bench/php.sh [--candidate BINARY] [--reps N] [--duration S] [other compare.sh options]
# BINARY defaults to build-release/torvane-web (a Release build).
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
REPO=$(cd "$HERE/.." && pwd)
HARNESS=${TORVANE_BENCH_HARNESS:-$REPO/../shared/bench}
CANDIDATE=$REPO/build-release/torvane-web
SCENARIOS="php php_20k php_upload_20m"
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
COPY=$(mktemp -d /tmp/torvane-php-bench.XXXXXX)
trap 'rm -rf "$COPY"' EXIT
cp -r "$HARNESS/." "$COPY/"
chmod -R u+w "$COPY"
cp "$HERE/php_scenarios.sh" "$COPY/lib/php_scenarios.sh"
echo '. "$LIB/php_scenarios.sh"' >>"$COPY/lib/scenarios.sh"
cp "$HERE/candidate_config.sh" "$COPY/lib/candidate_config.sh"
echo '. "$LIB/candidate_config.sh"' >>"$COPY/lib/scenarios.sh"

OUT=/tmp/bench-results/php-$(date +%Y%m%d-%H%M%S)
"$COPY/compare.sh" --candidate "$CANDIDATE" --servers nginx --scenarios "$SCENARIOS" --out "$OUT" "${ARGS[@]}"
echo
echo "## Uploads of 20 MiB (per server and repetition)"
awk -F'\t' '$2 == "php_upload_20m" { print "- " $1 " rep " $3 ": " $4 " = " $5 }' "$OUT/results.tsv"
