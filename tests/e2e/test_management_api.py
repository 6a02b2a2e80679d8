"""The internal management API of the real binary on 127.0.0.1:4030: the
panel's certificate request runs a whole ACME order against a real CA
(pebble, behind nginx on the production host name), and the new certificate
is what port 443 presents next. Bad requests, slow clients, a full disk and a
failing CA end in a clear answer and leave the server serving."""
import json
import os
import re
import socket
import ssl
import stat
import subprocess
import threading
import unittest

import harness as h
from pebble import ADDRESS, Front, Pebble

API_PORT = 4030
ACCOUNT_KEY = os.path.join(h.CONFIG_DIR, "acme_account.key")
NAMES = ("example.com", "www.example.com", "shop.example.com", "full.example.com", "broken.example.com",
         "down.example.com", "rekey.example.com", "twice.example.com")


def api(body=None, method="POST", path="/api/internal/ssl/generate", timeout=120):
    """One request to the management API; the body is JSON-encoded unless it is text or bytes."""
    if body is not None and not isinstance(body, (str, bytes)):
        body = json.dumps(body)
    if isinstance(body, str):
        body = body.encode()
    return h.request(path, host="127.0.0.1:%d" % API_PORT, port=API_PORT, method=method, body=body,
                     timeout=timeout)


def api_json(body, **kw):
    r = api(body, **kw)
    return r, json.loads(r.body)


def presented_certificate(name, cafile=None):
    """The leaf that port 443 presents for the server name (DER), verified
    against cafile for that name when given."""
    if cafile:
        ctx = ssl.create_default_context(cafile=cafile)
    else:
        ctx = h.client_tls_context()
    with socket.create_connection(("127.0.0.1", 443), timeout=10) as sock:
        with ctx.wrap_socket(sock, server_hostname=name) as tls:
            return tls.getpeercert(binary_form=True)


def file_leaf_der(directory):
    pem = open(os.path.join(directory, "fullchain.pem")).read()
    first = pem[:pem.index("-----END CERTIFICATE-----") + len("-----END CERTIFICATE-----")]
    return ssl.PEM_cert_to_DER_cert(first)


def listing(root):
    """Every path under root, relative to it."""
    out = []
    for dirpath, dirnames, filenames in os.walk(root):
        for n in dirnames + filenames:
            out.append(os.path.relpath(os.path.join(dirpath, n), root))
    return sorted(out)


class ManagementApiTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        h.reset_home()
        cls.root = os.environ.get("TORVANE_E2E_ROOT", "/tmp")
        cls.pebble = Pebble(cls.root, names=NAMES).start()
        cls.front = Front(cls.pebble).start()
        cls.issuing_root = os.path.join(cls.root, "issuing-root.pem")
        with open(cls.issuing_root, "wb") as f:
            f.write(cls.pebble.issuing_root())
        # The panel's record, with a member the server does not know and an
        # empty alias table, both of which must survive the ssl_status update.
        h.put_domain("example.com", {"domain": "example.com", "owner": "alice", "app_path": "public_html",
                                     "aliases": {}, "panel_note": "kept", "ssl_status": False})
        cls.server = h.Server().start(wait_ports=(80, 443, API_PORT))

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.front.stop()
        cls.pebble.stop()

    def setUp(self):
        if self.front.proc is None or self.front.proc.poll() is not None:
            self.front.start()

    def assertLogged(self, line):
        """The log line appears (the logger writes on a thread of its own, so
        it may land just after the answer)."""
        self.server.wait_log(r"(?m)^\S+ \S+ " + re.escape(line) + "$")

    def assertServing(self):
        self.assertIsNone(self.server.proc.poll(), self.server.log())
        r, reply = api_json({})
        self.assertEqual(reply["message"], "Domain is required")

    def test_issues_a_certificate_that_port_443_then_presents(self):
        # An older pair, loaded once so that the cache holds it.
        h.make_cert("example.com")
        old = presented_certificate("example.com")

        r, reply = api_json({"domain": "example.com", "email": "admin@example.com"})
        self.assertEqual((r.status, reply), (200, {"status": "success", "message": "SSL Generated successfully"}),
                         self.server.log() + self.pebble.log()[-3000:])
        self.assertEqual(r.header("Content-Type"), "application/json")
        self.assertTrue(r.body.endswith(b"}\n"))

        for name in ("example.com", "www.example.com"):
            d = os.path.join(h.CERTS_DIR, name)
            self.assertEqual(stat.S_IMODE(os.stat(d).st_mode), 0o700)
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(d, "fullchain.pem")).st_mode), 0o644)
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(d, "privkey.pem")).st_mode), 0o600)
            # The handshake verifies against the CA's root for the name and
            # presents the file's leaf, not the cached older pair.
            leaf = presented_certificate(name, cafile=self.issuing_root)
            self.assertEqual(leaf, file_leaf_der(d))
            self.assertNotEqual(leaf, old)
        self.assertEqual(open(os.path.join(h.CERTS_DIR, "example.com", "fullchain.pem")).read(),
                         open(os.path.join(h.CERTS_DIR, "www.example.com", "fullchain.pem")).read())

        stored = json.loads(h.main_db().execute(
            "SELECT value FROM domain WHERE bucket='Domains' AND domain='example.com'").fetchone()[0])
        self.assertIs(stored["ssl_status"], True)
        self.assertEqual(stored["panel_note"], "kept")
        self.assertEqual(stored["aliases"], {})

        for expected in ("[SSL] Requesting Let's Encrypt certificate for [example.com www.example.com]",
                         "[SSL] Authorization validated for example.com", "[SSL] Updated database for example.com",
                         "[SSL] Certificate saved to /home/root/torvane/certs/example.com",
                         "[SSL] SSL success for example.com"):
            self.assertLogged(expected)
        self.assertEqual(stat.S_IMODE(os.stat(ACCOUNT_KEY).st_mode), 0o600)

    def test_subdomain_without_record_is_ordered_alone(self):
        r, reply = api_json({"domain": "shop.example.com"})
        self.assertEqual(reply["status"], "success", reply)
        self.assertLogged("[SSL] Requesting Let's Encrypt certificate for [shop.example.com]")
        self.assertFalse(os.path.exists(os.path.join(h.CERTS_DIR, "www.shop.example.com")))
        self.assertEqual(presented_certificate("shop.example.com", cafile=self.issuing_root),
                         file_leaf_der(os.path.join(h.CERTS_DIR, "shop.example.com")))

    def test_bad_requests_get_their_answers(self):
        cases = [
            # method, body, path, HTTP status, reply (JSON) or plain text
            ("GET", None, None, 405, "Method not allowed"),
            ("PUT", b'{"domain":"example.com"}', None, 405, "Method not allowed"),
            ("POST", b"not json", None, 200, {"status": "error", "message": "Invalid request"}),
            ("POST", b"", None, 200, {"status": "error", "message": "Invalid request"}),
            ("POST", b'{"domain": 5}', None, 200, {"status": "error", "message": "Invalid request"}),
            ("POST", b'["example.com"]', None, 200, {"status": "error", "message": "Invalid request"}),
            ("POST", b'{"domain": "exa', None, 200, {"status": "error", "message": "Invalid request"}),
            ("POST", b"{}", None, 200, {"status": "error", "message": "Domain is required"}),
            ("POST", b'{"domain": "", "email": "a@b.c"}', None, 200,
             {"status": "error", "message": "Domain is required"}),
            ("POST", b'{"domain": null}', None, 200, {"status": "error", "message": "Domain is required"}),
            # The name becomes a directory: nothing that could leave the certificate root.
            ("POST", b'{"domain": "../config"}', None, 200, {"status": "error", "message": "Invalid domain name"}),
            ("POST", b'{"domain": "a/b.example.com"}', None, 200,
             {"status": "error", "message": "Invalid domain name"}),
            ("POST", b"{}", "/api/internal/ssl/other", 404, "404 page not found"),
        ]
        for method, body, path, status, expected in cases:
            with self.subTest(method=method, body=body, path=path):
                r = api(body, method=method, path=path or "/api/internal/ssl/generate")
                self.assertEqual(r.status, status, r.body)
                if isinstance(expected, dict):
                    self.assertEqual(json.loads(r.body), expected)
                else:
                    self.assertEqual(r.text.strip(), expected)
        self.assertFalse(os.path.exists(os.path.join(h.BASE, "config", "fullchain.pem")))
        self.assertServing()

    def test_body_is_read_up_to_64_kib(self):
        padded = b'{"domain": ""}'
        at_limit = padded + b" " * (64 * 1024 - len(padded))
        r, reply = api_json(at_limit)
        self.assertEqual(reply["message"], "Domain is required")
        r, reply = api_json(at_limit + b" ")
        self.assertEqual((r.status, reply["status"]), (413, "error"))
        self.assertServing()

    def test_a_client_that_never_finishes_is_let_go(self):
        stalled = []
        for partial in (b"POST /api/internal/ssl/generate HTTP/1.1\r\nHost: 127.0.0.1\r\n",
                        b"POST /api/internal/ssl/generate HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                        b"Content-Length: 100\r\n\r\n{\"domain\""):
            s = socket.create_connection(("127.0.0.1", API_PORT), timeout=60)
            s.sendall(partial)
            stalled.append(s)
        # Others are served meanwhile.
        self.assertServing()
        for s in stalled:
            try:
                while s.recv(4096):
                    pass
                closed = True
            except ConnectionResetError:
                closed = True
            except socket.timeout:
                closed = False
            s.close()
            self.assertTrue(closed, "the server kept a stalled request open")
        self.assertServing()

    def test_port_is_open_on_the_loopback_address_only(self):
        # 127.0.0.2 is another local address of this namespace's loopback.
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection((ADDRESS, API_PORT), timeout=5).close()
        self.assertTrue(h.port_open(API_PORT))

    def test_disk_full_leaves_no_half_written_files(self):
        full = os.path.join(h.CERTS_DIR, "full.example.com")
        self.addCleanup(subprocess.run, ["umount", "-l", h.CERTS_DIR])
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", h.CERTS_DIR], check=True)
        filler = os.path.join(h.CERTS_DIR, "filler")
        fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            while os.write(fd, b"x" * 4096):
                pass
        except OSError:
            pass
        os.close(fd)
        before = listing(h.CERTS_DIR)

        r, reply = api_json({"domain": "full.example.com"})
        self.assertEqual(reply["status"], "error", reply)
        self.assertRegex(reply["message"], r"^(create cert dir|write fullchain|write privkey): .*space",
                         reply["message"])
        self.assertEqual(listing(h.CERTS_DIR), before)
        self.assertLogged("[SSL] ACME error for full.example.com: " + reply["message"])

        # With room again the same order goes through.
        os.unlink(filler)
        r, reply = api_json({"domain": "full.example.com"})
        self.assertEqual(reply["status"], "success", reply)
        self.assertEqual(sorted(os.listdir(full)), ["fullchain.pem", "privkey.pem"])
        self.assertServing()

    def test_a_failing_ca_ends_the_order_with_its_step(self):
        cases = [
            # behaviour of the CA, name, expected start of the message
            ("down", "down.example.com", "authorize order: acme: directory: "),
            ("garbage", "down.example.com", "authorize order: acme: directory: malformed JSON"),
            ("bad_chain", "broken.example.com", "create order cert: acme: certificate 1 of the chain does not parse"),
        ]
        for behaviour, name, expected in cases:
            with self.subTest(behaviour=behaviour):
                if behaviour == "down":
                    self.front.stop()
                else:
                    self.front.start(behaviour)
                r, reply = api_json({"domain": name})
                self.assertEqual((r.status, reply["status"]), (200, "error"), reply)
                self.assertTrue(reply["message"].startswith(expected), reply["message"])
                self.assertEqual(r.header("Content-Type"), "application/json")
                self.assertFalse(os.path.exists(os.path.join(h.CERTS_DIR, name)))
                self.assertServing()
        self.server.wait_log(r"\[SSL\] ACME register note: acme: directory: ")
        self.front.start()

    def test_a_slow_ca_holds_the_domain_against_a_second_order(self):
        self.front.start("slow")
        self.addCleanup(self.front.start)
        first = {}
        order = threading.Thread(target=lambda: first.update(reply=api_json({"domain": "twice.example.com"})[1]))
        order.start()
        self.server.wait_log(r"Requesting Let's Encrypt certificate for \[twice\.example\.com\]")
        r, second = api_json({"domain": "twice.example.com"})
        order.join()
        self.assertEqual(second, {"status": "error",
                                  "message": "an order for twice.example.com is already in progress"})
        self.assertEqual(first["reply"], {"status": "success", "message": "SSL Generated successfully"})
        self.assertTrue(os.path.isfile(os.path.join(h.CERTS_DIR, "twice.example.com", "privkey.pem")))

    def test_a_damaged_account_key_is_replaced(self):
        h.write(ACCOUNT_KEY, "-----BEGIN EC PRIVATE KEY-----\nbm90IGEga2V5\n-----END EC PRIVATE KEY-----\n")
        r, reply = api_json({"domain": "rekey.example.com"})
        self.assertEqual(reply["status"], "success", reply)
        self.assertLogged("[SSL] Generated new ACME account key at " + ACCOUNT_KEY)
        key = subprocess.run(["openssl", "ec", "-in", ACCOUNT_KEY, "-noout", "-text"], capture_output=True, text=True)
        self.assertEqual(key.returncode, 0, key.stderr)
        self.assertIn("prime256v1", key.stdout)
        self.assertEqual(stat.S_IMODE(os.stat(ACCOUNT_KEY).st_mode), 0o600)


if __name__ == "__main__":
    unittest.main()
