#!/usr/bin/env bash
# The cost of the stages every request passes whatever it asks for, end to
# end on static 1 KiB, in one run on the shared harness (../shared/bench):
# the address blocker counting the client against a whitelisted client, and
# activity-log forwarding with the log service down, up and hanging; nginx
# serves as the common reference. Needs root. Usage:
#   bench/stages.sh [--candidate BINARY] [--reps N] [--duration S] [other compare.sh options]
# BINARY defaults to build-release/torvane-web (a Release build).
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/side_by_side.sh"
side_by_side stages static_1k --servers "nginx cand_whitelist cand_logup cand_loghang" "$@"
echo
echo "## Requests per server CPU-second (median of repetitions; x = over the candidate as it runs by default)"
awk -F'\t' 'NR > 1 && ($4 == "rps" || $4 == "srv_cpu") { v[$1 SUBSEP $2 SUBSEP $3 SUBSEP $4] = $5; k[$1 SUBSEP $2 SUBSEP $3] = 1 }
  END { for (x in k) { if (v[x SUBSEP "srv_cpu"] > 0) print x SUBSEP v[x SUBSEP "rps"] * 100 / v[x SUBSEP "srv_cpu"] } }' \
  "$OUT/results.tsv" | tr '\034' '\t' | sort | python3 -c '
import statistics, sys
from collections import defaultdict
per = defaultdict(list)
for line in sys.stdin:
    srv, scn, rep, value = line.rstrip("\n").split("\t")
    per[(scn, srv)].append(float(value))
for scn in sorted({s for s, _ in per}):
    base = statistics.median(per[(scn, "candidate")]) if per.get((scn, "candidate")) else None
    print("\n| %s | req per CPU-s | x candidate |\n|---|---|---|" % scn)
    for (s, srv), values in sorted(per.items()):
        if s == scn:
            m = statistics.median(values)
            print("| %s | %.0f | %s |" % (srv, m, "%.3f" % (m / base) if base else "-"))
'
