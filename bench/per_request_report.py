#!/usr/bin/env python3
"""Table of a bench/per_request.sh run: per scenario and server, system
calls, heap allocations and instructions per request, and the calls made at
least once per twenty requests.

  per_request_report.py RESULTS.tsv
"""
import sys
from collections import defaultdict


def main(path):
    rows = defaultdict(dict)  # (scenario, server) -> metric -> value
    with open(path) as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) != 5 or parts[0] == "server" or not parts[1].startswith("perreq_"):
                continue
            server, scenario, _, metric, value = parts
            server = server.removeprefix("vg_")  # the callgrind run fills the instructions column
            rows[(scenario, server)][metric] = value
    print("| scenario | server | syscalls/req | allocations/req | instructions/req | errors | calls per request |")
    print("|---|---|---|---|---|---|---|")
    for (scenario, server), m in sorted(rows.items()):
        calls = sorted(((float(v), k[6:]) for k, v in m.items() if k.startswith("calls_")), reverse=True)
        if "failed" in m:
            print("| %s | %s | failed | | | | |" % (scenario, server))
            continue
        print("| %s | %s | %s | %s | %s | %s | %s |" % (
            scenario, server, m.get("syscalls_per_req", "-"), m.get("allocs_per_req", "-"),
            m.get("instructions_per_req", "-"), m.get("errors", "-"),
            ", ".join("%s %.2f" % (name, v) for v, name in calls)))


if __name__ == "__main__":
    main(sys.argv[1])
