"""Response filters through the real binary: answers compressed with gzip
and pages with the operator's fragment, decoded by real clients (curl
--compressed, Python's gzip) and compared byte for byte with the original,
over HTTP/1.1 and HTTP/2, for static files, PHP output and error pages."""
import gzip
import os
import shutil
import subprocess
import tempfile
import unittest

import harness as h
from test_php import start_fpm, write

ROOT = "/home/alice/public_html"
FRAGMENT = "<script src=\"/panel-badge.js\"></script>"
GO_ON = "/run/php/filters-go-on"
CAP = 8 * 1024 * 1024


def page(size, body_tag="</body>"):
    filler = ("<p>line of a hosted page %d</p>\n" * (size // 30 + 1)) % tuple(range(size // 30 + 1))
    head = "<!DOCTYPE html><html><head><title>t</title></head><body>\n"
    tail = body_tag + "</html>\n"
    return (head + filler)[:size - len(tail)] + tail


def injected(text, tag="</body>"):
    at = text.lower().find(tag)
    return text[:at] + FRAGMENT + text[at:]


FILES = {
    "page.html": page(100 * 1024).encode(),
    "notes.txt": ("plain text line %d\n" * 20000 % tuple(range(20000))).encode(),  # sent with sendfile when plain
    "photo.jpg": bytes(range(256)) * 64,
    "over-cap.html": page(CAP + 1).encode(),
    "page.php": b"<?php echo '<!DOCTYPE html><html><body><h1>from php</h1></body></html>';",
    "stream.php": b"""<?php header('Content-Type: text/plain');
while (ob_get_level()) ob_end_flush();
for ($i = 0; $i < 3000; $i++) { echo str_repeat(chr(97 + $i % 26), 4000), "\\n"; if ($i % 100 == 0) flush(); }""",
    "paced.php": ("""<?php header('Content-Type: text/plain');
while (ob_get_level()) ob_end_flush();
echo "first\\n"; flush();
for ($i = 0; $i < 2000 && !file_exists('%s'); $i++) usleep(10000);
echo file_exists('%s') ? "second\\n" : "gave up\\n";""" % (GO_ON, GO_ON)).encode(),
    "events.php": b"""<?php header('Content-Type: text/event-stream'); echo "data: one\\n\\n";""",
}
STREAM_BODY = b"".join(bytes([97 + i % 26]) * 4000 + b"\n" for i in range(3000))


def curl(path, *extra, protocol="--http1.1", tls=True, host="filters.test"):
    """Status, header fields (lower-case names) and body as curl gives them."""
    with tempfile.TemporaryDirectory() as d:
        head, body = os.path.join(d, "head"), os.path.join(d, "body")
        scheme, port = ("https", 443) if tls else ("http", 80)
        cmd = ["curl", "-sk", "--resolve", "%s:%d:127.0.0.1" % (host, port), "-D", head, "-o", body, *extra,
               "%s://%s%s" % (scheme, host, path)]
        if tls:
            cmd.insert(2, protocol)
        subprocess.run(cmd, check=True, timeout=120)
        status, fields = 0, {}
        with open(head, "rb") as f:
            for line in f.read().decode("latin-1").splitlines():
                if line.startswith("HTTP/"):
                    status, fields = int(line.split()[1]), {}
                elif ":" in line:
                    name, value = line.split(":", 1)
                    fields[name.strip().lower()] = value.strip()
        if not os.path.exists(body):  # curl writes no file for an empty body
            return status, fields, b""
        with open(body, "rb") as f:
            return status, fields, f.read()


CLIENTS = [("http/1.1 over TLS", dict(protocol="--http1.1")), ("http/2", dict(protocol="--http2")),
           ("http/1.1 on port 80", dict(tls=False))]


@unittest.skipUnless(shutil.which("php-fpm8.2"), "php-fpm8.2 is not installed")
class ResponseFilters(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        h.reset_home()
        h.make_cert("filters.test")
        for name, data in FILES.items():
            write(os.path.join(ROOT, name), data)
        h.put_domain("filters.test", {"domain": "filters.test", "owner": "alice", "app_path": "public_html",
                                      "php_version": "8.2"})
        h.put_web_setting("additional_html", FRAGMENT)
        cls.fpm = start_fpm()
        cls.server = h.Server().start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.fpm.terminate()
        cls.fpm.wait()

    def expected(self, path):
        if path == "/page.html":
            return injected(FILES["page.html"].decode()).encode()
        if path == "/page.php":
            return injected("<!DOCTYPE html><html><body><h1>from php</h1></body></html>").encode()
        if path == "/stream.php":
            return STREAM_BODY
        if path == "/missing.html":
            return None
        return FILES[path[1:]]

    def test_compressed_answers_decode_to_the_original(self):
        for client, options in CLIENTS:
            for path in ("/page.html", "/notes.txt", "/page.php", "/stream.php"):
                with self.subTest(client=client, path=path):
                    status, fields, raw = curl(path, "-H", "Accept-Encoding: gzip", **options)
                    self.assertEqual(status, 200)
                    self.assertEqual(fields.get("content-encoding"), "gzip")
                    # The page's own length is gone; a finished small answer is framed by its compressed length.
                    self.assertEqual(fields.get("content-length", str(len(raw))), str(len(raw)))
                    self.assertNotIn("vary", fields)
                    self.assertEqual(gzip.decompress(raw), self.expected(path))
                    _, _, decoded = curl(path, "--compressed", **options)
                    self.assertEqual(decoded, self.expected(path))

    def test_answers_that_pass_through_unchanged(self):
        notes = FILES["notes.txt"]
        cases = [
            ("/photo.jpg", ("-H", "Accept-Encoding: gzip"), 200, FILES["photo.jpg"]),
            ("/notes.txt", ("-H", "Accept-Encoding: GZIP"), 200, notes),
            ("/notes.txt", ("-H", "Accept-Encoding: gzip", "-r", "100-199"), 206, notes[100:200]),
            ("/events.php", ("-H", "Accept-Encoding: gzip"), 200, b"data: one\n\n"),
            ("/notes.txt", ("-H", "Accept-Encoding: gzip", "-H", "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT"),
             304, b""),
        ]
        for client, options in CLIENTS:
            for path, extra, status, body in cases:
                with self.subTest(client=client, path=path, extra=extra):
                    got_status, fields, got = curl(path, *extra, **options)
                    self.assertEqual(got_status, status)
                    self.assertNotIn("content-encoding", fields)
                    self.assertEqual(got, body)
            with self.subTest(client=client, method="HEAD"):
                status, fields, _ = curl("/notes.txt", "-I", "-H", "Accept-Encoding: gzip", **options)
                self.assertEqual((status, fields.get("content-encoding")), (200, None))
                self.assertEqual(fields.get("content-length"), str(len(notes)))

    def test_error_pages_are_injected_and_compressed(self):
        for client, options in CLIENTS:
            with self.subTest(client=client):
                status, fields, body = curl("/merovask/404", "--compressed", **options)
                self.assertEqual((status, fields.get("content-encoding")), (404, "gzip"))
                self.assertEqual(body.count(FRAGMENT.encode()), 1)
                self.assertLess(body.lower().index(FRAGMENT.encode()), body.lower().rindex(b"</body>"))

    def test_page_over_the_cap_arrives_unchanged(self):
        original = FILES["over-cap.html"]
        for client, options in CLIENTS:
            with self.subTest(client=client, compressed=False):
                status, fields, body = curl("/over-cap.html", **options)
                self.assertEqual(status, 200)
                self.assertNotIn("content-length", fields)
                self.assertTrue(body == original, "the page changed (%d bytes for %d)" % (len(body), len(original)))
            with self.subTest(client=client, compressed=True):
                _, fields, raw = curl("/over-cap.html", "-H", "Accept-Encoding: gzip", **options)
                self.assertEqual(fields.get("content-encoding"), "gzip")
                self.assertTrue(gzip.decompress(raw) == original)

    def test_flushed_php_output_reaches_a_gzip_client_while_the_script_runs(self):
        for client, options in CLIENTS[:2]:
            with self.subTest(client=client):
                if os.path.exists(GO_ON):
                    os.unlink(GO_ON)
                cmd = ["curl", "-skN", "--compressed", options["protocol"], "--resolve", "filters.test:443:127.0.0.1",
                       "-D", "/dev/stderr", "https://filters.test/paced.php"]
                with subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE) as proc:
                    # The script waits for GO_ON; the first line must arrive before it is created.
                    first = proc.stdout.readline()
                    open(GO_ON, "w").close()
                    rest = proc.stdout.read()
                    head = proc.stderr.read().decode("latin-1").lower()
                self.assertEqual(first + rest, b"first\nsecond\n")
                self.assertIn("content-encoding: gzip", head)


if __name__ == "__main__":
    unittest.main()
