#!/usr/bin/env bash
# WordPress (Debian's package, on a private MariaDB) through php8.2-fpm
# beside nginx with its usual try_files configuration, in one run, with the
# shared side-by-side harness (../shared/bench): the front page and a post
# by its pretty permalink. Needs root. Usage:
#   bench/wordpress.sh [--candidate BINARY] [--reps N] [--duration S] [other compare.sh options]
# BINARY defaults to build-release/torvane-web (a Release build).
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
[ -d /usr/share/wordpress ] && command -v mariadbd >/dev/null ||
  { echo "WordPress and MariaDB are needed (scripts/setup.sh installs them)" >&2; exit 1; }
. "$HERE/side_by_side.sh"
side_by_side wordpress "wp_front wp_post" "$@"
