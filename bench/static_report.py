#!/usr/bin/env python3
"""Summary of a bench/static.sh, bench/filters.sh or bench/proxy.sh run: per scenario the
medians of requests/s, requests per server CPU-second, throughput (of the
pages served, before any compression) and memory, for the candidate beside
nginx; for compressed pages also the server CPU per page and the size sent. Every ratio reads "1.00 or more is at least as good as nginx"
(for memory it is nginx's figure over the candidate's).

  static_report.py RESULTS.tsv
"""
import statistics
import sys
from collections import defaultdict

SIZES = {"static_1k": 1024, "static_100k": 102400, "h2_tls_1k": 1024, "h2_tls_100k": 102400,
         "static_10m": 10485760, "h2_tls_10m": 10485760, "gzip_100k": 102400,
         "proxy": 1024, "proxy_100k": 102400}
BASE, CANDIDATE = "nginx", "candidate"


def load(path):
    data = defaultdict(lambda: defaultdict(list))  # (server, scenario) -> metric -> values
    with open(path) as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) == 5 and parts[0] != "server":
                try:
                    data[(parts[0], parts[1])][parts[3]].append(float(parts[4]))
                except ValueError:
                    pass
    return data


def median(data, server, scenario, metric):
    values = data[(server, scenario)].get(metric)
    return statistics.median(values) if values else None


def figures(data, server, scenario):
    rps = median(data, server, scenario, "rps")
    cpu = median(data, server, scenario, "srv_cpu")
    out = {"rps": rps, "errors": max(data[(server, scenario)].get("errors", [0]))}
    out["per_cpu_s"] = rps / (cpu / 100) if rps and cpu else None
    out["mib_s"] = rps * SIZES[scenario] / 1048576 if rps else None
    before, peak = (median(data, server, scenario, m) for m in ("rss_before_kib", "rss_peak_kib"))
    out["rss_growth"] = peak - before if peak is not None and before is not None else None
    return out


def cell(value, base, higher_is_better=True, digits=0):
    if value is None:
        return "-"
    text = "{:,.{d}f}".format(value, d=digits)
    if base is None or value == 0 or base == 0:
        return text
    return "%s (%.2f)" % (text, value / base if higher_is_better else base / value)


def main(path):
    data = load(path)
    print("## Candidate beside nginx: medians (ratio, 1.00 or more = at least as good)\n")
    print("| scenario | server | req/s | req per server CPU-s | MiB/s | RSS growth during run KiB | errors |")
    print("|---|---|---|---|---|---|---|")
    for scenario in SIZES:
        if not data[(BASE, scenario)] and not data[(CANDIDATE, scenario)]:
            continue
        base = figures(data, BASE, scenario)
        for server in (BASE, CANDIDATE):
            f = figures(data, server, scenario)
            ref = base if server == CANDIDATE else {}
            print("| %s | %s | %s | %s | %s | %s | %d |" % (
                scenario, server, cell(f["rps"], ref.get("rps")), cell(f["per_cpu_s"], ref.get("per_cpu_s")),
                cell(f["mib_s"], ref.get("mib_s"), digits=1),
                cell(f["rss_growth"], ref.get("rss_growth"), higher_is_better=False), f["errors"]))
    for scenario in ("gzip_100k",):
        if not data[(CANDIDATE, scenario)]:
            continue
        cpu_ms = {}
        for server in (BASE, CANDIDATE):
            per_cpu_s = figures(data, server, scenario)["per_cpu_s"]
            cpu_ms[server] = 1000 / per_cpu_s if per_cpu_s else None
        sizes = {s: median(data, s, scenario, "gzip_bytes") for s in (BASE, CANDIDATE)}
        print("\n%s: server CPU per page nginx %s ms, candidate %s; bytes sent per page nginx %s, candidate %s" % (
            scenario, cell(cpu_ms[BASE], None, digits=3),
            cell(cpu_ms[CANDIDATE], cpu_ms[BASE], higher_is_better=False, digits=3),
            cell(sizes[BASE], None), cell(sizes[CANDIDATE], sizes[BASE], higher_is_better=False)))
    idle = {s: median(data, s, "mem", "rss_delta_kib") for s in (BASE, CANDIDATE)}
    if idle[CANDIDATE] is not None:
        print("\nIdle connections (mem, 2,000 keep-alive): RSS growth nginx %s KiB, candidate %s" % (
            cell(idle[BASE], None), cell(idle[CANDIDATE], idle[BASE], higher_is_better=False)))


if __name__ == "__main__":
    main(sys.argv[1])
