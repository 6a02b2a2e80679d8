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
. "$HERE/side_by_side.sh"
side_by_side proxy "proxy proxy_100k" "$@"
python3 "$HERE/static_report.py" "$OUT/results.tsv" | tee "$OUT/proxy-summary.md"
