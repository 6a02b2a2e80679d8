"""Port 443 speaks HTTP/2 to clients that offer it, and the same request gets
the same answer over HTTP/2 as over HTTP/1.1, through the real binary."""
import os
import subprocess
import tempfile
import unittest

import harness as h

SKIPPED_FIELDS = {"date", "connection", "transfer-encoding", "keep-alive"}


def curl(protocol, host, path, extra=()):
    """Status, fields (without those of one connection's framing), body and
    the HTTP version curl used."""
    with tempfile.TemporaryDirectory() as d:
        head, body = os.path.join(d, "head"), os.path.join(d, "body")
        out = subprocess.run(["curl", "-sk", protocol, "--resolve", host + ":443:127.0.0.1", "-D", head, "-o", body,
                              "-w", "%{http_version}", *extra, "https://" + host + path],
                             capture_output=True, timeout=60)
        status, fields = 0, []
        with open(head, "rb") as f:
            for line in f.read().decode("latin-1").splitlines():
                if line.startswith("HTTP/"):
                    status, fields = int(line.split()[1]), []
                elif ":" in line:
                    name, value = line.split(":", 1)
                    if name.lower() not in SKIPPED_FIELDS:
                        fields.append((name.lower(), value.strip()))
        data = b""
        if "-I" not in extra:
            with open(body, "rb") as f:
                data = f.read()
        return status, sorted(fields), data, out.stdout.decode()


class Http2(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        h.reset_home()
        h.make_cert("site.test")
        h.make_cert("unknown.test")
        os.makedirs("/home/alice/public_html", exist_ok=True)
        with open("/home/alice/public_html/hello.txt", "w") as f:
            f.write("hello over any protocol\n")
        with open("/home/alice/public_html/big.bin", "wb") as f:
            f.write(bytes(range(256)) * 4096)
        h.put_domain("site.test", {"domain": "site.test", "owner": "alice", "app_path": "public_html"})
        cls.server = h.Server().start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_same_answer_over_both_protocols(self):
        cases = [
            ("site.test", "/hello.txt", ()),
            ("site.test", "/big.bin", ()),
            ("site.test", "/missing.txt", ()),
            ("site.test", "/hello.txt", ("-I",)),
            ("site.test", "/", ("-H", "Accept-Encoding: gzip")),
            ("unknown.test", "/", ()),
            ("site.test", "/a%00b", ()),
        ]
        for host, path, extra in cases:
            with self.subTest(host=host, path=path, extra=extra):
                s1, f1, b1, v1 = curl("--http1.1", host, path, extra)
                s2, f2, b2, v2 = curl("--http2", host, path, extra)
                self.assertEqual((v1, v2), ("1.1", "2"))
                self.assertNotEqual(s2, 0)
                self.assertEqual(s1, s2)
                self.assertEqual(f1, f2)
                self.assertEqual(b1, b2)

    def test_http2_is_enabled_without_configuration_error(self):
        status, _, _, version = curl("--http2", "site.test", "/hello.txt")
        self.assertEqual(version, "2")
        # The line would come before this one.
        self.assertNotIn("HTTP/2 configuration error", self.server.wait_log(r"\[WEB\] Listening on :443\n"))


if __name__ == "__main__":
    unittest.main()
