"""Start-up, configuration and the two listeners, through the real binary."""
import os
import socket
import subprocess
import time
import unittest

import harness as h


class StartUp(unittest.TestCase):
    def tearDown(self):
        self.server.stop()

    def start(self):
        self.server = h.Server().start()
        return self.server

    def test_fresh_machine_starts_in_order_and_creates_its_files(self):
        h.reset_home()
        os.rmdir(h.CONFIG_DIR)
        s = self.start()
        s.wait_log(r"Listening on :443")
        lines = s.log_lines()
        order = ["[WEB] Torvane Standalone Web Server Starting...",
                 "[CONFIG] Warning: serverconfig.json not found at /home/root/torvane/config/serverconfig.json. Using defaults.",
                 "[DB] Databases initialized and merged into torvane-web.db",
                 "[WEB] Starting Torvane Integrated Web Server",
                 "[WEB] Listening on :443"]
        positions = [lines.index(l) for l in order]
        self.assertEqual(positions, sorted(positions), lines)
        self.assertFalse(any(l.startswith("[CONFIG] Loaded configuration") for l in lines))
        for db in ("torvane-web.db", "ipblocker.db"):
            self.assertTrue(os.path.exists(os.path.join(h.CONFIG_DIR, db)))

    def test_config_that_is_not_json_is_logged_and_serving_goes_on(self):
        h.reset_home()
        h.write_server_config("this is not json")
        s = self.start()
        s.wait_log(r"\[CONFIG\] Error decoding config: ")
        s.wait_log(r"\[CONFIG\] Loaded configuration: ip=\n")
        self.assertEqual(h.request("/", port=80).status, 404)

    def test_database_that_is_not_sqlite_stays_absent(self):
        h.reset_home()
        with open(os.path.join(h.CONFIG_DIR, "torvane-web.db"), "wb") as f:
            f.write(b"this is not a database file at all, just text" * 100)
        s = self.start()
        s.wait_log(r"\[DB\] Failed to open torvane-web.db: ")
        s.wait_log(r"\[DB\] Databases initialized and merged into torvane-web.db")
        self.assertEqual(h.request("/", port=80).status, 404)


class Ports(unittest.TestCase):
    def test_port_80_taken_keeps_serving_443(self):
        h.reset_home()
        h.make_cert("example.com")
        blocker = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        blocker.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        blocker.bind(("::", 80))
        blocker.listen()
        s = h.Server().start(wait_ports=(443,))
        try:
            s.wait_log(r"\[WEB\] Port 80 error: listen tcp :80: bind: ")
            self.assertEqual(h.request("/", tls=True).status, 404)
        finally:
            s.stop()
            blocker.close()

    def test_port_443_taken_ends_the_process(self):
        h.reset_home()
        blocker = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        blocker.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        blocker.bind(("::", 443))
        blocker.listen()
        s = h.Server()
        try:
            s.start(wait_ports=())
            self.assertEqual(s.wait_exit(), 1)
            self.assertIn("[WEB] Port 443 error: listen tcp :443: bind: Address already in use (Maybe run as root?)", s.log())
        finally:
            s.stop()
            blocker.close()


class Listeners(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        h.reset_home()
        h.make_cert("example.com")
        cls.server = h.Server().start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_security_headers_on_both_ports_and_hsts_only_over_tls(self):
        expected = {"Server": "Torvane-web", "X-Content-Type-Options": "nosniff", "X-Frame-Options": "SAMEORIGIN",
                    "X-Xss-Protection": "1; mode=block", "Referrer-Policy": "strict-origin-when-cross-origin"}
        for tls in (False, True):
            r = h.request("/", host="example.com", tls=tls)
            for k, v in expected.items():
                self.assertEqual(r.header(k), v, (k, tls))
            hsts = r.header("Strict-Transport-Security")
            self.assertEqual(hsts, "max-age=31536000; includeSubDomains" if tls else None)

    def test_bad_requests_are_refused_and_the_server_goes_on(self):
        cases = [
            (b"GARBAGE\r\n\r\n", b"HTTP/1.1 400 Bad Request"),
            (b"GET / HTTP/1.1\r\nHost: a\r\nX: " + b"a" * (1 << 20) + b"\r\n\r\n", b"HTTP/1.1 431"),
            (b"GET /a%00.css HTTP/1.1\r\nHost: a\r\n\r\n", b"HTTP/1.1 400"),
            (b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
             b"HTTP/1.1 400"),
        ]
        for data, want in cases:
            self.assertTrue(h.raw(data).startswith(want), data[:60])
        self.assertEqual(h.request("/").status, 404)

    def test_handshake_without_sni_fails_and_is_logged(self):
        out = h.openssl_client(sni=None)
        self.assertNotIn("BEGIN CERTIFICATE", out)
        self.server.wait_log(r"TLS handshake error from 127\.0\.0\.1:\d+: no SNI")
        self.assertEqual(h.request("/", tls=True).status, 404)

    def test_tls_garbage_is_survived(self):
        h.raw(b"\x16\x03\x01\x00\x05hello" + os.urandom(200), port=443)
        self.assertEqual(h.request("/", tls=True).status, 404)

    def test_tls_versions_and_groups(self):
        old = h.openssl_client("-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0")
        self.assertRegex(old, r"(?i)protocol version|unsupported protocol")
        x25519 = h.openssl_client("-groups", "X25519", data=b"")
        self.assertIn("X25519", x25519)
        p384 = h.openssl_client("-groups", "P-384")
        self.assertNotIn("BEGIN CERTIFICATE", p384)

    def test_silent_client_is_closed_at_the_read_timeout(self):
        sock = socket.create_connection(("127.0.0.1", 80), timeout=30)
        start = time.monotonic()
        sock.sendall(b"GET / HT")
        self.assertEqual(sock.recv(100), b"")
        self.assertGreaterEqual(time.monotonic() - start, 14)
        sock.close()


if __name__ == "__main__":
    unittest.main()
