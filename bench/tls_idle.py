#!/usr/bin/env python3
"""Resident memory of idle TLS connections: the real binary in a private
namespace, N connections that have each been answered once (HTTP/2 or
HTTP/1.1 over TLS) and are then left idle; prints the RSS growth per
connection. Standard library only.

    unshare -mn --propagation private python3 bench/tls_idle.py BINARY [COUNT]
"""
import os
import socket
import ssl
import struct
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
os.environ["TORVANE_BINARY"] = os.path.abspath(sys.argv[1])
import harness as h  # noqa: E402
import ns_main  # noqa: E402

HOST = "idle.test"
PATH = "/1k.bin"


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def tls_connect(alpn):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols([alpn])
    raw = socket.create_connection(("127.0.0.1", 443), timeout=5)
    s = ctx.wrap_socket(raw, server_hostname=HOST)
    if s.selected_alpn_protocol() != alpn:
        raise ConnectionError("ALPN chose %r" % s.selected_alpn_protocol())
    return s


def literal(name, value):
    # A field literal without indexing and without Huffman coding.
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value


def frame(kind, flags, stream, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def h2_once():
    s = tls_connect("h2")
    block = b"".join(literal(n, v) for n, v in (
        (b":method", b"GET"), (b":scheme", b"https"), (b":path", PATH.encode()), (b":authority", HOST.encode())))
    s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0, b"") + frame(1, 5, 1, block))
    buf = b""
    while True:
        while len(buf) >= 9 and len(buf) >= 9 + int.from_bytes(buf[:3], "big"):
            length, kind, flags = int.from_bytes(buf[:3], "big"), buf[3], buf[4]
            if kind == 4 and not flags & 1:
                s.sendall(frame(4, 1, 0, b""))
            if kind in (0, 1) and flags & 1 and int.from_bytes(buf[5:9], "big") == 1:
                return s
            buf = buf[9 + length:]
        chunk = s.recv(65536)
        if not chunk:
            raise ConnectionError("closed before the answer")
        buf += chunk


def http1_once():
    s = tls_connect("http/1.1")
    s.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (PATH, HOST)).encode())
    buf = b""
    while b"\r\n\r\n" not in buf or len(buf.split(b"\r\n\r\n", 1)[1]) < 1024:
        try:
            chunk = s.recv(65536)
        except TimeoutError:
            raise ConnectionError("no full answer: %r" % buf[:300])
        if not chunk:
            raise ConnectionError("closed before the answer")
        buf += chunk
    return s


def measure(pid, opener, count):
    time.sleep(0.5)
    before = rss_kib(pid)
    held = [opener() for _ in range(count)]
    time.sleep(1)
    after = rss_kib(pid)
    for s in held:
        s.close()
    return before, after


def main():
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    ns_main.enter_sandbox()
    h.reset_home()
    h.make_cert(HOST)
    # Every connection comes from one address: the blocker's threshold is
    # raised out of reach, as in the side-by-side runs.
    h.write_server_config({"fail2ban_retrieval": 1000000000})
    h.write("/home/alice/public_html/1k.bin", b"x" * 1024)
    h.put_domain(HOST, {"domain": HOST, "owner": "alice", "app_path": "public_html"})
    # A fresh server for each protocol: memory the allocator keeps after one
    # round would hide what the next round's connections take.
    for name, opener in (("h2", h2_once), ("http/1.1 over TLS", http1_once)):
        server = h.Server().start()
        try:
            # A first round warms the allocator and the caches up.
            measure(server.proc.pid, opener, 20)
            before, after = measure(server.proc.pid, opener, count)
            print("%s: %d idle connections add %d KiB (%.1f KiB each; RSS %d KiB before)" % (
                name, count, after - before, (after - before) / count, before))
        finally:
            server.stop()

if __name__ == "__main__":
    main()
