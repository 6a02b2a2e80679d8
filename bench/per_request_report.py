#!/usr/bin/env python3
"""Table of a bench/per_request.sh run: per scenario and server, system
calls, heap allocations, instructions and CPU microseconds per request, and
the calls made at least once per twenty requests; for PHP, a second table
of what the php-fpm pool spent per request behind each server.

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
    print("| scenario | server | syscalls/req | allocations/req | instructions/req | CPU µs/req | errors | calls per request |")
    print("|---|---|---|---|---|---|---|---|")
    for (scenario, server), m in sorted(rows.items()):
        if "failed" in m:
            print("| %s | %s | failed | | | | | |" % (scenario, server))
            continue
        print("| %s | %s | %s | %s | %s | %s | %s | %s |" % (
            scenario, server, m.get("syscalls_per_req", "-"), m.get("allocs_per_req", "-"),
            m.get("instructions_per_req", "-"), m.get("cpu_us_per_req", "-"), m.get("errors", "-"),
            calls_of(m, "calls_")))
    pool = [(key, m) for key, m in sorted(rows.items()) if "fpm_cpu_us_per_req" in m]
    if pool:
        print()
        print("| scenario | behind server | php-fpm CPU µs/req | php-fpm syscalls/req | php-fpm calls per request |")
        print("|---|---|---|---|---|")
        for (scenario, server), m in pool:
            print("| %s | %s | %s | %s | %s |" % (
                scenario, server, m["fpm_cpu_us_per_req"], m.get("fpm_syscalls_per_req", "-"),
                calls_of(m, "fpmcalls_")))


def calls_of(metrics, prefix):
    calls = sorted(((float(v), k[len(prefix):]) for k, v in metrics.items() if k.startswith(prefix)), reverse=True)
    return ", ".join("%s %.2f" % (name, v) for v, name in calls)


if __name__ == "__main__":
    main(sys.argv[1])
