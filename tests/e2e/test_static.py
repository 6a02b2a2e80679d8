"""Document-root serving and file sending through the real binary: aliases,
document roots, index files, listings, the dot-file policy, traversal
attempts, symbolic links, byte ranges and conditional requests (compared with
nginx where both follow the same rules), and large downloads."""
import hashlib
import os
import re
import shutil
import socket
import ssl
import subprocess
import threading
import time
import unittest

import harness as h

NOT_FOUND_PAGE = "404 - File Not Found"
MTIME = 1700000000
MTIME_TEXT = "Tue, 14 Nov 2023 22:13:20 GMT"
DATA = bytes((i * 7 + 3) % 251 for i in range(100 * 1024))
BIG = bytes(range(256)) * (10 * 1024 * 1024 // 256)
ALICE = "/home/alice/public_html"
BOB = "/home/bob/www"
DOT_REFUSAL = b"Access denied: dot-files are restricted for security."


def write(path, data=b""):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())
    os.utime(path, (MTIME, MTIME))


def build_sites():
    h.reset_home()
    h.make_cert("static.test")
    files = {
        ALICE + "/index.html": "alice home",
        ALICE + "/b.txt": "bee",
        ALICE + "/css/site.CSS": "body{}",
        ALICE + "/.env": "SECRET=1",
        ALICE + "/.well-known/security.txt": "Contact: x",
        ALICE + "/.cache/site.css": "cached{}",
        ALICE + "/.config/app.json": "{}",
        ALICE + "/docs/readme.txt": "docs",
        ALICE + "/sub/index.html": "sub index",
        ALICE + "/both/index.php": "<?php echo 'php index';",
        ALICE + "/both/index.html": "html index",
        ALICE + "/script.php": "<?php echo 'SOURCE-OF-SCRIPT';",
        ALICE + "/data.bin": DATA,
        ALICE + "/big.bin": BIG,
        "/home/alice/shared/a.txt": "shared a",
        "/home/alice/adir/c.txt": "from a",
        "/home/alice/abdir/c.txt": "from a/b",
        "/home/alice/absroot/page.txt": "abs root",
        "/home/bob/secret.txt": "bob secret",
        "/home/root/site/r.txt": "root site",
        "/home/shared/r.txt": "root shared",
        BOB + "/.htaccess": "Options +Indexes\nDirectoryIndex start.html index.html\n",
        BOB + "/pick/index.html": "index",
        BOB + "/pick/start.html": "start",
        BOB + "/docs/a&b": "x",
        BOB + "/docs/B.txt": "x",
        BOB + "/docs/z.txt": "x",
        BOB + "/docs/.hidden": "x",
        BOB + "/docs/<i>.txt": "x",
        BOB + "/docs/img/p.png": "x",
    }
    for path, data in files.items():
        write(path, data)
    links = {
        ALICE + "/link-home.txt": "/home/alice/shared/a.txt",
        ALICE + "/link-other.txt": "/home/bob/secret.txt",
        ALICE + "/link-out.txt": "/etc/passwd",
        ALICE + "/link-out.css": "/etc/passwd",
        "/home/root/site/link-out.txt": "/etc/passwd",
        BOB + "/docs/img-link": BOB + "/docs/img",
        BOB + "/etc": "/etc",
    }
    for link, target in links.items():
        os.symlink(target, link)
    h.put_domain("static.test", {
        "domain": "static.test", "owner": "alice", "app_path": "public_html", "php_version": "8.2",
        "aliases": {"/files": "shared", "/a": "adir", "/a/b": "abdir", "/abs": "/home/alice/absroot/",
                    "/app": "http://127.0.0.1:3000/base"}})
    h.put_domain("rootsite.test", {"domain": "rootsite.test", "owner": "root", "app_path": "site",
                                   "aliases": {"/files": "shared"}})
    h.put_domain("abs.test", {"domain": "abs.test", "owner": "alice", "app_path": "/home/alice/absroot/"})
    h.put_domain("list.test", {"domain": "list.test", "owner": "bob", "app_path": "www"})


def raw_get(path, host="static.test", extra=b""):
    """Status and body of a request whose target is sent exactly as given."""
    reply = h.raw(b"GET " + path.encode() + b" HTTP/1.1\r\nHost: " + host.encode() + b"\r\n" + extra +
                  b"Connection: close\r\n\r\n")
    head, _, body = reply.partition(b"\r\n\r\n")
    return int(head.split(b" ")[1]), body


class Site(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        build_sites()
        cls.server = h.Server().start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def assertAnswer(self, host, path, status, body, **kw):
        r = h.request(path, host=host, **kw)
        self.assertEqual(r.status, status, (host, path))
        if isinstance(body, bytes):
            self.assertEqual(r.body, body, (host, path))
        else:
            self.assertIn(body, r.text, (host, path))
        return r

    def test_document_roots_and_aliases(self):
        cases = [
            ("static.test", "/b.txt", 200, b"bee"),
            ("static.test", "/files/a.txt", 200, b"shared a"),        # owner-relative alias target
            ("static.test", "/a/c.txt", 200, b"from a"),
            ("static.test", "/a/b/c.txt", 200, b"from a/b"),          # the longest prefix wins
            ("static.test", "/abs/page.txt", 200, b"abs root"),       # absolute target with a trailing "/"
            ("static.test", "/apple", 404, NOT_FOUND_PAGE),           # not a segment boundary
            ("static.test", "/app/x", 502, b""),                      # an upstream (here down) is never read as a directory
            ("rootsite.test", "/r.txt", 200, b"root site"),           # /home/root/site
            ("rootsite.test", "/files/r.txt", 200, b"root shared"),   # root's targets resolve against /home
            ("abs.test", "/page.txt", 200, b"abs root"),
        ]
        for host, path, status, body in cases:
            self.assertAnswer(host, path, status, body)

    def test_index_files_directories_and_php_paths(self):
        cases = [
            ("/", 200, b"alice home"),
            ("/sub", 200, b"sub index"),           # no redirect for a missing trailing "/"
            ("/sub/", 200, b"sub index"),
            ("/docs/", 403, b"Directory listing denied"),
            ("/docs", 403, b"Directory listing denied"),
            ("/missing.html", 404, NOT_FOUND_PAGE),
            ("/nothing.php", 404, NOT_FOUND_PAGE),
            ("/b.txt/x", 404, NOT_FOUND_PAGE),
        ]
        for path, status, body in cases:
            self.assertAnswer("static.test", path, status, body)
        for path, location in (("/index.html", "./"), ("/sub/index.html?x=1", "./?x=1")):
            r = h.request(path, host="static.test")
            self.assertEqual((r.status, r.header("Location")), (301, location), path)
        # Scripts go to the PHP gateway (no pool runs here), never out as source.
        for path, script in (("/both/", "/both/index.php"), ("/script.php", "/script.php"),
                             ("/script.php/foo/bar", "/script.php")):
            r = h.request(path, host="static.test")
            self.assertNotIn(b"<?php", r.body, path)
            self.assertNotIn(b"SOURCE-OF-SCRIPT", r.body, path)
            self.server.wait_log(r"\[CORE\] Proxying PHP: %s \(DocRoot: /home/alice/public_html\)" % re.escape(script))

    def test_directory_listing(self):
        entries = [".hidden", "&lt;i&gt;.txt", "B.txt", "a&amp;b", "img/", "img-link", "z.txt"]
        expected = ("<h2>Index of /docs/</h2><hr><ul><li><a href=\"../\">../</a></li>" +
                    "".join('<li><a href="%s">%s</a></li>' % (e, e) for e in entries) + "</ul><hr>")
        r = self.assertAnswer("list.test", "/docs/", 200, expected.encode())
        self.assertEqual(r.header("Content-Type"), "text/html; charset=utf-8")
        root = h.request("/", host="list.test")
        self.assertTrue(root.text.startswith("<h2>Index of /</h2><hr><ul><li><a href=\".htaccess\">"), root.text)
        self.assertEqual(h.request("/etc/", host="list.test").body, b"403 Forbidden\n")  # a link out of the site
        self.assertEqual(h.request("/pick/", host="list.test").body, b"start")  # the site's own index order

    def test_dot_files(self):
        r = self.assertAnswer("static.test", "/.env", 403, DOT_REFUSAL)
        self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")
        self.server.wait_log(r"\[SECURITY\] Blocked dot-file access: static\.test/\.env")
        self.assertAnswer("static.test", "/.well-known/security.txt", 200, b"Contact: x")
        self.assertAnswer("static.test", "/.cache/site.css", 200, b"cached{}")  # fast path comes first
        r = self.assertAnswer("static.test", "/.config/app.json", 403, DOT_REFUSAL,
                              headers={"X-Torvane-Allow-Dotfile": "true"})  # a client cannot lift it
        self.assertIsNone(r.header("X-Torvane-Allow-Dotfile"))

    def test_traversal_attempts_never_leave_the_site(self):
        cases = [
            ("/../../etc/passwd", 400),
            ("/%2e%2e/%2e%2e/etc/passwd", 400),
            ("/..%2f..%2fetc%2fpasswd", 400),
            ("/.%2e/etc/passwd", 400),
            ("/x/./b.txt", 400),
            ("/a/../b.txt", 400),
            ("/../../etc/hosts.css", 400),
            ("/%5c..%5c..%5cetc%5cpasswd", 404),
            ("/css/..%5c..%5cetc%5cpasswd", 403),    # "..\..\etc\passwd" is a dot-file name here
            ("//etc/passwd", 404),
            ("/files/../../../etc/passwd", 400),
        ]
        for path, status in cases:
            got, body = raw_get(path)
            self.assertEqual(got, status, path)
            self.assertNotIn(b"root:x:0:0", body, path)
        self.assertEqual(raw_get("/a/../b.txt")[1], b"invalid URL path\n")

    def test_symbolic_links_stay_within_the_owners_files(self):
        cases = [
            ("static.test", "/link-home.txt", 200, b"shared a"),       # inside the owner's home
            ("static.test", "/link-other.txt", 403, b"403 Forbidden\n"),
            ("static.test", "/link-out.txt", 403, b"403 Forbidden\n"),
            ("static.test", "/link-out.css", 403, b"403 Forbidden\n"),  # the fast path too
            ("rootsite.test", "/link-out.txt", 200, "root:x:0:0"),      # the machine's own sites are trusted
        ]
        for host, path, status, body in cases:
            self.assertAnswer(host, path, status, body)

    def test_log_lines_of_the_fast_path_and_of_other_requests(self):
        r = self.assertAnswer("static.test", "/css/site.CSS", 200, b"body{}")
        self.assertEqual(r.header("Content-Type"), "text/css; charset=utf-8")
        self.server.wait_log(r"\[STATIC\] Serving: /css/site\.CSS\n")
        self.assertAnswer("static.test", "/b.txt?q=1", 200, b"bee")
        self.server.wait_log(r"\[CORE\] Request: GET static\.test/b\.txt\?q=1 \(from 127\.0\.0\.1:\d+\)\n")
        self.assertNotIn("[CORE] Request: GET static.test/css/site.CSS", self.server.log())

    def test_ranges_and_conditionals_as_browsers_and_curl_send_them(self):
        size = len(DATA)
        cases = [
            ({}, 200, None, DATA),
            ({"Range": "bytes=0-"}, 206, "bytes 0-%d/%d" % (size - 1, size), DATA),            # media element
            ({"Range": "bytes=1000-", "If-Range": MTIME_TEXT}, 206, "bytes 1000-%d/%d" % (size - 1, size), DATA[1000:]),
            ({"Range": "bytes=1000-", "If-Range": "Tue, 14 Nov 2023 22:13:21 GMT"}, 200, None, DATA),
            ({"Range": "bytes=-10"}, 206, "bytes %d-%d/%d" % (size - 10, size - 1, size), DATA[-10:]),
            ({"Range": "bytes=%d-" % size}, 416, "bytes */%d" % size, None),
            ({"If-Modified-Since": MTIME_TEXT}, 304, None, b""),                                  # revalidation
            ({"If-Modified-Since": "Tue, 14 Nov 2023 22:13:19 GMT"}, 200, None, DATA),
            ({"If-Unmodified-Since": "Tue, 14 Nov 2023 22:13:19 GMT"}, 412, None, b""),
        ]
        for headers, status, content_range, body in cases:
            r = h.request("/data.bin", host="static.test", headers=headers)
            self.assertEqual(r.status, status, headers)
            self.assertEqual(r.header("Content-Range"), content_range, headers)
            if body is not None:
                self.assertEqual(r.body, body, headers)
            if status in (200, 206):
                self.assertEqual((r.header("Last-Modified"), r.header("Accept-Ranges")), (MTIME_TEXT, "bytes"))
        head = h.request("/data.bin", host="static.test", method="HEAD")
        self.assertEqual((head.status, head.header("Content-Length"), head.body), (200, str(size), b""))
        curl = ["curl", "-s", "-H", "Host: static.test", "-o", "-", "-w", "|%{http_code}"]
        out = subprocess.run(curl + ["-r", "10-19", "http://127.0.0.1/data.bin"], capture_output=True).stdout
        self.assertEqual(out, DATA[10:20] + b"|206")
        out = subprocess.run(curl + ["-z", MTIME_TEXT, "http://127.0.0.1/data.bin"], capture_output=True).stdout
        self.assertEqual(out, b"|304")
        out = subprocess.run(curl + ["-r", "0-1,-2", "http://127.0.0.1/data.bin"], capture_output=True).stdout
        self.assertTrue(out.endswith(b"--\r\n|206") and b"Content-Range: bytes %d-%d/%d" % (size - 2, size - 1, size) in out)
        h2 = ["curl", "-sk", "--http2", "--resolve", "static.test:443:127.0.0.1", "-o", "-", "-w", "|%{http_code}|%{http_version}"]
        out = subprocess.run(h2 + ["-r", "10-19", "https://static.test/data.bin"], capture_output=True).stdout
        self.assertEqual(out, DATA[10:20] + b"|206|2")
        out = subprocess.run(h2 + ["https://static.test/big.bin"], capture_output=True).stdout
        self.assertEqual((hashlib.sha256(out[:len(BIG)]).digest(), out[len(BIG):]), (hashlib.sha256(BIG).digest(), b"|200|2"))

    def test_concurrent_large_downloads_keep_memory_flat(self):
        digest = hashlib.sha256(BIG).hexdigest()
        rss = lambda: int(re.search(r"VmRSS:\s+(\d+)", open("/proc/%d/status" % self.server.proc.pid).read()).group(1))
        for tls in (False, True):  # warm up both paths once, whole
            self.assertEqual(hashlib.sha256(h.request("/big.bin", host="static.test", tls=tls).body).hexdigest(), digest)
        before = rss()
        clients = []
        for i in range(16):
            tls = i % 2 == 1
            sock = socket.create_connection(("127.0.0.1", 443 if tls else 80), timeout=10)
            if tls:
                sock = h.client_tls_context().wrap_socket(sock, server_hostname="static.test")
            sock.sendall(b"GET /big.bin HTTP/1.1\r\nHost: static.test\r\nConnection: close\r\n\r\n")
            got = bytearray()
            while len(got) < 1 << 20:  # each has started; the rest waits on the client
                got += sock.recv(65536)
            clients.append((sock, got))
        during = rss()

        # Every download is read to its end at once, each on its own thread: a
        # response still unread when the write time-out runs out is cut by the
        # server, so no download may wait for the others to finish first.
        def read_rest(sock, got):
            with sock:
                while b := sock.recv(1 << 20):
                    got += b

        readers = [threading.Thread(target=read_rest, args=client) for client in clients]
        for reader in readers:
            reader.start()
        for reader in readers:
            reader.join()
        for i, (_, got) in enumerate(clients):
            body = bytes(got.partition(b"\r\n\r\n")[2])
            # A short body that matches what it has is a cut connection, not damaged data.
            self.assertEqual((len(body), hashlib.sha256(body).hexdigest()), (len(BIG), digest),
                             "download %d; a prefix of the file: %s" % (i, body == BIG[:len(body)]))
        # Reading whole files would add 16 x 10 MiB; what remains is per-connection
        # state (and, under the address sanitizer, its quarantine of freed memory).
        self.assertLess(during - before, 80 * 1024, (before, during))


NGINX_CONF = """
daemon off;
master_process off;
user root;
pid /run/nginx-static/nginx.pid;
error_log /run/nginx-static/error.log;
events {}
http {
  access_log off;
  include /etc/nginx/mime.types;
  client_body_temp_path /run/nginx-static/body;
  proxy_temp_path /run/nginx-static/proxy;
  fastcgi_temp_path /run/nginx-static/fastcgi;
  uwsgi_temp_path /run/nginx-static/uwsgi;
  scgi_temp_path /run/nginx-static/scgi;
  server { listen 127.0.0.1:8080; root %s; }
}
"""


@unittest.skipUnless(shutil.which("nginx"), "nginx is not installed")
class SameAnswersAsNginx(unittest.TestCase):
    """The same file through both servers, where the two follow the same rules."""

    @classmethod
    def setUpClass(cls):
        build_sites()
        cls.server = h.Server().start()
        os.makedirs("/run/nginx-static", exist_ok=True)  # everything nginx writes stays in the sandbox
        with open("/run/nginx-static/nginx.conf", "w") as f:
            f.write(NGINX_CONF % ALICE)
        cls.nginx = subprocess.Popen(["nginx", "-p", "/run/nginx-static/", "-e", "/run/nginx-static/error.log",
                                      "-c", "/run/nginx-static/nginx.conf"], stderr=subprocess.DEVNULL)
        deadline = time.time() + 10
        while not h.port_open(8080):
            if time.time() > deadline or cls.nginx.poll() is not None:
                raise RuntimeError("nginx did not start")
            time.sleep(0.05)

    @classmethod
    def tearDownClass(cls):
        cls.nginx.kill()
        cls.nginx.wait()
        cls.server.stop()

    @staticmethod
    def parts(r):
        """Multipart bodies compared by their parts (the boundaries differ)."""
        if not (r.header("Content-Type") or "").startswith("multipart/byteranges"):
            return r.body
        boundary = r.header("Content-Type").split("boundary=")[1].encode()
        out = []
        for chunk in r.body.split(b"--" + boundary)[1:-1]:
            head, _, data = chunk.strip(b"\r\n").partition(b"\r\n\r\n")
            ranges = [l for l in head.split(b"\r\n") if l.lower().startswith(b"content-range")]
            out.append((ranges, data))
        return out

    def test_ranges_and_conditionals(self):
        size = len(DATA)
        cases = [
            {"Range": "bytes=0-99"},
            {"Range": "bytes=-100"},
            {"Range": "bytes=100-"},
            {"Range": "bytes=50-1000000"},
            {"Range": "bytes=%d-" % size},
            {"Range": "bytes=0-9,20-29,-5"},
            {"Range": "bytes=abc"},
            {"Range": "bytes=5-2"},
            {"Range": "bytes=-0"},
            {"Range": "items=0-4"},
            {"Range": "BYTES=1-2"},
            {"Range": "bytes=1-2,%d-" % size},
            {"Range": "bytes=0-,0-"},
            {"Range": "bytes=0-9", "If-Range": MTIME_TEXT},
            {"Range": "bytes=0-9", "If-Range": "Mon, 13 Nov 2023 22:13:20 GMT"},
            {"Range": "bytes=0-9", "If-Range": '"some-tag"'},
            {"If-Modified-Since": MTIME_TEXT},
            {"If-Modified-Since": "Mon, 13 Nov 2023 22:13:20 GMT"},
            {"If-Unmodified-Since": "Mon, 13 Nov 2023 22:13:20 GMT"},
            {"If-Unmodified-Since": MTIME_TEXT},
            {"If-None-Match": "*"},
        ]
        for headers in cases:
            ours = h.request("/data.bin", host="static.test", headers=headers)
            theirs = h.request("/data.bin", host="static.test", port=8080, headers=headers)
            self.assertEqual(ours.status, theirs.status, headers)
            self.assertEqual(ours.header("Content-Range"), theirs.header("Content-Range"), headers)
            if ours.status != 412:
                self.assertEqual(ours.header("Last-Modified"), theirs.header("Last-Modified"), headers)
            if ours.status in (200, 206):
                self.assertEqual(self.parts(ours), self.parts(theirs), headers)
            single = ours.status == 206 and ours.header("Content-Range")  # multipart lengths differ with the boundary
            if ours.status == 200 or single:
                self.assertEqual(ours.header("Content-Length"), theirs.header("Content-Length"), headers)

    def test_where_the_two_differ_by_design(self):
        later = "Wed, 15 Nov 2023 22:13:20 GMT"
        # nginx answers 304 only for the exact date; any later date means unmodified here.
        self.assertEqual(h.request("/data.bin", host="static.test", headers={"If-Modified-Since": later}).status, 304)
        self.assertEqual(h.request("/data.bin", host="static.test", port=8080,
                                   headers={"If-Modified-Since": later}).status, 200)
        # A failed precondition still names the file's date here (nginx leaves it out).
        early = {"If-Unmodified-Since": "Mon, 13 Nov 2023 22:13:20 GMT"}
        self.assertEqual(h.request("/data.bin", host="static.test", headers=early).header("Last-Modified"), MTIME_TEXT)
        # No entity tag is sent here; nginx sends one.
        self.assertIsNone(h.request("/data.bin", host="static.test").header("ETag"))
        self.assertIsNotNone(h.request("/data.bin", host="static.test", port=8080).header("ETag"))


PHP_POOL = """
[global]
pid = /run/php/static-fpm.pid
error_log = /run/php/static-fpm.log
daemonize = no
[www]
user = root
group = root
listen = /run/php/php8.2-fpm.sock
pm = static
pm.max_children = 2
"""

PHP_ECHO = """<?php
echo json_encode(["script" => $_SERVER["SCRIPT_NAME"], "path_info" => $_SERVER["PATH_INFO"] ?? "",
                  "prefix" => $_SERVER["HTTP_X_TORVANE_ALIAS_PREFIX"] ?? "",
                  "body" => strlen(file_get_contents("php://input"))]);
"""


@unittest.skipUnless(shutil.which("php-fpm8.2"), "php-fpm8.2 is not installed")
class WithPhpPool(unittest.TestCase):
    """The PHP steps against a real pool: the script found in the path, its
    path info, the alias prefix the site sees, and the request-body limit."""

    @classmethod
    def setUpClass(cls):
        build_sites()
        write(ALICE + "/echo.php", PHP_ECHO)
        write(ALICE + "/idx/index.php", PHP_ECHO)
        write("/home/alice/shared/echo.php", PHP_ECHO)
        with open("/run/php/static-fpm.conf", "w") as f:
            f.write(PHP_POOL)
        cls.fpm = subprocess.Popen(["php-fpm8.2", "-R", "-F", "-y", "/run/php/static-fpm.conf"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 15
        while not os.path.exists("/run/php/php8.2-fpm.sock"):
            if time.time() > deadline or cls.fpm.poll() is not None:
                raise RuntimeError("php-fpm did not start")
            time.sleep(0.05)
        cls.server = h.Server().start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.fpm.kill()
        cls.fpm.wait()

    def test_script_path_info_and_alias_prefix(self):
        import json
        cases = [
            ("/echo.php/foo/bar", {"script": "/echo.php", "path_info": "/foo/bar", "prefix": ""}),
            ("/idx/", {"script": "/idx/index.php", "path_info": "", "prefix": ""}),
            ("/files/echo.php", {"script": "/echo.php", "path_info": "", "prefix": "/files"}),
        ]
        for path, want in cases:
            r = h.request(path, host="static.test", headers={"X-Torvane-Alias-Prefix": "/forged"})
            self.assertEqual(r.status, 200, (path, r.text))
            got = json.loads(r.body)
            self.assertEqual({k: got[k] for k in want}, want, path)

    def test_request_bodies_are_limited_to_50_mib_by_default(self):
        limit = 50 * 1048576
        r = h.request("/echo.php", host="static.test", method="POST", body=b"x" * 1024)
        self.assertEqual(r.status, 200)
        r = h.request("/echo.php", host="static.test", method="POST", body=b"x" * (limit + 1), timeout=60)
        self.assertEqual(r.status, 413)


if __name__ == "__main__":
    unittest.main()
