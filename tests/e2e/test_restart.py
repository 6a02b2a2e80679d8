"""Stopping and restarting the real binary: what is in flight finishes, what
arrives during a restart is answered by one process or the other."""
import ctypes
import json
import os
import re
import signal
import socket
import subprocess
import threading
import time
import unittest

import harness as h

# A successor started by a server outlives it: as a subreaper this process
# becomes its parent, which tells it apart from servers of other tests.
PR_SET_CHILD_SUBREAPER = 36
ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)

SITE = "/home/alice/public_html"
BIG = 100 * 1024 * 1024


def seed_site():
    h.reset_home()
    # The load generator sends everything from one address: the address
    # blocker's threshold is set out of its reach.
    h.write_server_config({"fail2ban_retrieval": 1000000000})
    h.make_cert("example.com")
    os.makedirs(SITE, exist_ok=True)
    h.put_domain("example.com", {"domain": "example.com", "owner": "alice", "app_path": "public_html"})
    h.write_user("alice", {"suspended": False})
    with open(os.path.join(SITE, "1k.bin"), "wb") as f:
        f.write(b"x" * 1024)
    with open(os.path.join(SITE, "big.bin"), "wb") as f:
        f.truncate(BIG)


def server_pids():
    """Running processes of the binary under test that this test started
    (directly, or as a successor of one it started)."""
    target = os.path.realpath(h.BINARY)
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            exe = os.readlink("/proc/%s/exe" % entry)
            with open("/proc/%s/stat" % entry) as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        if exe.replace(" (deleted)", "") == target and parent == os.getpid():
            pids.append(int(entry))
    return pids


def listening_sockets(pid, port):
    """The inodes of the listening sockets on `port` that process `pid` holds."""
    listening = set()
    for table in ("tcp", "tcp6"):
        with open("/proc/%d/net/%s" % (pid, table)) as f:
            next(f)
            for line in f:
                fields = line.split()
                if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                    listening.add(fields[9])
    held = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        m = re.fullmatch(r"socket:\[(\d+)\]", target)
        if m and m.group(1) in listening:
            held.add(m.group(1))
    return held


def slow_download(args, results, key):
    """curl at a limited rate, so that the download is still running when the server is told to stop."""
    p = subprocess.run(["curl", "-sk", "-o", "/dev/null", "-w", "%{http_code} %{size_download}",
                        "--limit-rate", "25M", "--max-time", "25"] + args, capture_output=True, text=True)
    results[key] = (p.returncode, p.stdout)


class Drain(unittest.TestCase):
    def setUp(self):
        seed_site()
        self.server = h.Server().start()

    def tearDown(self):
        self.server.stop()

    def test_sigterm_finishes_downloads_closes_idle_connections_and_exits_0(self):
        results = {}
        downloads = [
            threading.Thread(target=slow_download, args=(
                ["-H", "Host: example.com", "http://127.0.0.1/big.bin"], results, "http/1.1")),
            threading.Thread(target=slow_download, args=(
                ["--http2", "--resolve", "example.com:443:127.0.0.1", "https://example.com/big.bin"], results, "h2")),
        ]
        for t in downloads:
            t.start()
        idle = socket.create_connection(("127.0.0.1", 80), timeout=10)
        idle.sendall(b"GET /1k.bin HTTP/1.1\r\nHost: example.com\r\n\r\n")
        first = idle.recv(65536)
        self.assertIn(b"200 OK", first)
        # Both downloads are under way (each takes about 4 s) once the server
        # has taken both requests; on a loaded machine that can take a while.
        self.server.wait_log(r"(\[STATIC\] Serving: |\[CORE\] Request: GET example\.com)/big\.bin", timeout=20, count=2)

        self.server.proc.send_signal(signal.SIGTERM)
        self.server.wait_log(r"\[WEB\] Shutting down")
        # The listeners close at once; the idle keep-alive connection soon after.
        deadline = time.time() + 3
        while h.port_open(80) and time.time() < deadline:
            time.sleep(0.05)
        self.assertFalse(h.port_open(80))
        idle.settimeout(5)
        self.assertEqual(idle.recv(65536), b"")
        idle.close()

        for t in downloads:
            t.join()
        self.assertEqual(results["http/1.1"], (0, "200 %d" % BIG))
        self.assertEqual(results["h2"], (0, "200 %d" % BIG))
        self.assertEqual(self.server.wait_exit(timeout=10), 0)
        self.assertIn("[WEB] Stopped", self.server.log_lines())

    def test_request_in_progress_is_answered_with_connection_close(self):
        conn = socket.create_connection(("127.0.0.1", 80), timeout=10)
        conn.sendall(b"GET /1k.bin HTTP/1.1\r\nHost: example.com\r\n")  # the head is not finished yet
        time.sleep(0.3)
        self.server.proc.send_signal(signal.SIGTERM)
        self.server.wait_log(r"\[WEB\] Shutting down")
        conn.sendall(b"\r\n")
        answer = self.read_all(conn)
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK"), answer[:200])
        self.assertIn(b"\r\nConnection: close\r\n", answer)
        self.assertTrue(answer.endswith(b"x" * 1024))
        self.assertEqual(self.server.wait_exit(timeout=10), 0)

    @staticmethod
    def read_all(sock):
        chunks = []
        while True:
            b = sock.recv(65536)
            if not b:
                return b"".join(chunks)
            chunks.append(b)


class Restart(unittest.TestCase):
    """wrk keeps 16 connections busy across the change of process; it must see
    no socket error and no answer other than 200."""

    def setUp(self):
        seed_site()
        self.server = h.Server().start()

    def tearDown(self):
        self.server.stop()
        for pid in server_pids():
            os.kill(pid, signal.SIGKILL)

    def run_wrk(self, seconds, results):
        p = subprocess.run(["wrk", "-t1", "-c16", "-d%ds" % seconds, "-H", "Host: example.com",
                            "http://127.0.0.1/1k.bin"], capture_output=True, text=True, timeout=seconds + 30)
        results["wrk"] = p.stdout + p.stderr

    def assert_clean_load(self, report):
        self.assertNotIn("Socket errors", report, report)
        self.assertNotIn("Non-2xx", report, report)
        done = re.search(r"(\d+) requests in", report)
        self.assertIsNotNone(done, report)
        self.assertGreater(int(done.group(1)), 100, report)

    def test_new_process_beside_the_old_then_sigterm(self):
        results = {}
        load = threading.Thread(target=self.run_wrk, args=(4, results))
        load.start()
        time.sleep(1.0)
        successor = h.Server()
        successor.log_path = self.server.log_path + ".new"
        successor.start()
        successor.wait_log(r"Listening on :443")
        time.sleep(0.3)
        self.server.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.server.wait_exit(timeout=10), 0)
        load.join()
        try:
            self.assert_clean_load(results["wrk"])
            self.assertEqual(h.request("/1k.bin").status, 200)
        finally:
            successor.stop()

    def test_sighup_hands_over_to_a_successor(self):
        results = {}
        load = threading.Thread(target=self.run_wrk, args=(4, results))
        load.start()
        time.sleep(1.0)
        old = self.server.proc.pid
        self.server.proc.send_signal(signal.SIGHUP)
        # The successor binds the ports beside the old process, then retires it.
        self.assertEqual(self.server.wait_exit(timeout=15), 0)
        load.join()
        self.assert_clean_load(results["wrk"])
        # The successor writes its line after it told its predecessor to retire.
        lines = self.server.wait_line("[WEB] Took over from the previous server process")
        self.assertIn("[WEB] Reload: starting a successor on the same ports", lines)
        successors = [p for p in server_pids() if p != old]
        self.assertEqual(len(successors), 1, successors)
        self.assertEqual(h.request("/1k.bin").status, 200)
        # The management API moved over with the public ports.
        self.assertNotIn("[MANAGEMENT] Internal API error", self.server.log())
        r = h.request("/api/internal/ssl/generate", host="127.0.0.1:4030", port=4030, method="POST", body=b"{}")
        self.assertEqual(json.loads(r.body)["message"], "Domain is required")

    def test_successor_accepts_from_the_predecessors_own_sockets(self):
        # A connection the kernel has queued on a socket of the old process
        # when that process closes it would be reset; inherited, the socket
        # and its queue live on in the successor.
        old = self.server.proc.pid
        ports = (80, 443, 4030)
        # The ports may still answer through a process of an earlier test
        # that is being killed: wait until this server holds its own sockets.
        before = h.wait_until(
            lambda: {port: listening_sockets(old, port) for port in ports}
            if all(listening_sockets(old, port) for port in ports) else None,
            "the server's listening sockets on %s" % (ports,))
        self.server.proc.send_signal(signal.SIGHUP)
        self.assertEqual(self.server.wait_exit(timeout=15), 0)
        self.server.wait_line("[WEB] Took over from the previous server process")
        successors = [p for p in server_pids() if p != old]
        self.assertEqual(len(successors), 1, successors)
        for port, sockets in before.items():
            self.assertLessEqual(sockets, listening_sockets(successors[0], port), port)
        self.assertEqual(h.request("/1k.bin").status, 200)
