#!/usr/bin/env bash
# WordPress (Debian's package, on a private MariaDB) through php8.2-fpm
# beside nginx with its usual try_files configuration, in one run, with the
# shared side-by-side harness (../shared/bench): the front page and a post
# by its pretty permalink. Needs root. Usage:
#   bench/wordpress.sh [--candidate BINARY] [--reps N] [--duration S] [other compare.sh options]
# BINARY defaults to build-release/torvane-web (a Release build).
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
REPO=$(cd "$HERE/.." && pwd)
HARNESS=${TORVANE_BENCH_HARNESS:-$REPO/../shared/bench}
CANDIDATE=$REPO/build-release/torvane-web
SCENARIOS="wp_front wp_post"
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
[ -d /usr/share/wordpress ] && command -v mariadbd >/dev/null ||
  { echo "WordPress and MariaDB are needed (scripts/setup.sh installs them)" >&2; exit 1; }

# A private copy of the harness with our scenarios added to it.
COPY=$(mktemp -d /tmp/torvane-wp-bench.XXXXXX)
trap 'rm -rf "$COPY"' EXIT
cp -r "$HARNESS/." "$COPY/"
chmod -R u+w "$COPY"
cp "$HERE/candidate_config.sh" "$COPY/lib/candidate_config.sh"
echo '. "$LIB/candidate_config.sh"' >>"$COPY/lib/scenarios.sh"
cp "$HERE/wordpress_scenarios.sh" "$COPY/lib/wordpress_scenarios.sh"
echo '. "$LIB/wordpress_scenarios.sh"' >>"$COPY/lib/scenarios.sh"

OUT=/tmp/bench-results/wordpress-$(date +%Y%m%d-%H%M%S)
"$COPY/compare.sh" --candidate "$CANDIDATE" --servers nginx --scenarios "$SCENARIOS" --out "$OUT" "${ARGS[@]}"
