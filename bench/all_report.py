#!/usr/bin/env python3
"""Summary of a bench/all.sh run: per row, the medians of requests per server
CPU-second (for memory: bytes per idle keep-alive connection) of every
server, and the candidate's figure over the best peer's, so that 1.00 or
more means at least as good as the best of them.

  all_report.py RESULTS.tsv [IDLE_CONNECTIONS]
"""
import statistics
import sys
from collections import defaultdict

ROWS = [("static_1k", "static 1 KiB, HTTP/1.1 keep-alive"), ("static_100k", "static 100 KiB, HTTP/1.1"),
        ("h2_tls_1k", "1 KiB over TLS + HTTP/2"), ("php", "PHP hello (php-fpm on the same core)")]
CANDIDATE = "candidate"


def load(path):
    data = defaultdict(lambda: defaultdict(list))  # (server, scenario, metric) -> rep -> value
    with open(path) as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) != 5 or parts[0] == "server":
                continue
            try:
                data[(parts[0], parts[1], parts[3])][parts[2]].append(float(parts[4]))
            except ValueError:
                pass
    return data


def per_cpu_second(data, server, scenario):
    rps, cpu = data.get((server, scenario, "rps"), {}), data.get((server, scenario, "srv_cpu"), {})
    values = [rps[rep][0] / (cpu[rep][0] / 100) for rep in rps if rep in cpu and cpu[rep][0] > 0]
    return statistics.median(values) if values else None


def bytes_per_connection(data, server, connections):
    deltas = data.get((server, "mem", "rss_delta_kib"), {})
    values = [v[0] * 1024 / connections for v in deltas.values()]
    return statistics.median(values) if values else None


def main(path, connections=2000):
    data = load(path)
    servers = sorted({key[0] for key in data if key[0] not in (CANDIDATE, )}) + [CANDIDATE]
    peers = [s for s in servers if s != CANDIDATE]
    print("| row | " + " | ".join(servers) + " | ours / best peer |")
    print("|---" * (len(servers) + 2) + "|")
    for scenario, title in ROWS:
        figures = {s: per_cpu_second(data, s, scenario) for s in servers}
        best = max((figures[p] for p in peers if figures[p]), default=None)
        ours = figures[CANDIDATE]
        ratio = "%.2f" % (ours / best) if ours and best else "-"
        cells = ["{:,.0f}".format(figures[s]) if figures[s] else "failed" for s in servers]
        print("| %s (req per server CPU-s) | %s | %s |" % (title, " | ".join(cells), ratio))
    figures = {s: bytes_per_connection(data, s, connections) for s in servers}
    best = min((figures[p] for p in peers if figures[p]), default=None)
    ours = figures[CANDIDATE]
    ratio = "%.2f" % (best / ours) if ours and best else "-"
    cells = ["{:,.0f} B".format(figures[s]) if figures[s] is not None else "failed" for s in servers]
    print("| memory per idle keep-alive connection | %s | %s |" % (" | ".join(cells), ratio))


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 2000)
