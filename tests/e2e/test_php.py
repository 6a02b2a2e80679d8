"""The PHP gateway through the real binary and a real php8.2-fpm master in
/var/run/php: pool choice by owner and version, the CGI environment a script
sees, uploads of every framing, status and headers, streaming, standard
error, a pool that is down and a client that leaves."""
import hashlib
import json
import os
import shutil
import socket
import subprocess
import time
import unittest

import harness as h

ALICE = "/home/alice/public_html"
BOB = "/home/bob/www"
CAROL = "/home/carol/site"
STOP = "/run/php/stop-never"

POOLS = """
[global]
pid = /run/php/e2e-fpm.pid
error_log = /run/php/e2e-fpm.log
daemonize = no
"""
POOL = """
[{name}]
user = root
group = root
listen = /var/run/php/{socket}
pm = static
pm.max_children = 2
env[POOL] = {name}
"""

SCRIPTS = {
    "env.php": """<?php header('Content-Type: application/json');
echo json_encode(['server' => $_SERVER, 'pool' => getenv('POOL')]);""",
    "body.php": """<?php header('Content-Type: text/plain');
$b = file_get_contents('php://input');
echo strlen($b), ' ', hash('sha256', $b), ' ', $_SERVER['CONTENT_LENGTH'];""",
    "status.php": """<?php http_response_code(418);
header('X-One: a'); header('X-One: b', false); header('Content-Type: text/plain');
echo 'teapot';""",
    "redirect.php": """<?php header('Location: /elsewhere');""",
    "slow.php": """<?php header('Content-Type: text/plain');
while (ob_get_level()) ob_end_flush();
echo "first\\n"; flush();
for ($i = 0; $i < 2000 && !file_exists('/run/php/go-on'); $i++) usleep(10000);
echo file_exists('/run/php/go-on') ? "second\\n" : "gave up\\n";""",
    "stderr.php": """<?php header('Content-Type: text/plain');
error_log('note from the script'); echo 'ok';""",
    "never.php": """<?php touch('/run/php/never-started');
while (!file_exists('%s')) usleep(10000);""" % STOP,
    "lib.php/index.php": """<?php echo 'library index';""",
    "UPPER.PHP": """<?php echo 'UPPER-RAN';""",
}


write = h.write


def build_sites():
    h.reset_home()
    h.make_cert("alice.test")
    for root in (ALICE, BOB, CAROL):
        for name, text in SCRIPTS.items():
            write(os.path.join(root, name), text)
    h.put_domain("alice.test", {"domain": "alice.test", "owner": "alice", "app_path": "public_html",
                                "php_version": "8.2"})
    h.put_domain("bob.test", {"domain": "bob.test", "owner": "bob", "app_path": "www", "php_version": "8.2"})
    h.put_domain("carol.test", {"domain": "carol.test", "owner": "carol", "app_path": "site"})
    h.put_domain("down.test", {"domain": "down.test", "owner": "bob", "app_path": "www", "php_version": "9.9"})


def start_fpm():
    sockets = ("php8.2-alice.sock", "php8.2-fpm.sock", "php7.4-fpm.sock")
    conf = POOLS + "".join(POOL.format(name=n, socket=s) for n, s in zip(("alice", "shared", "legacy"), sockets))
    return h.start_php_fpm("/run/php/e2e-fpm.conf", conf, sockets)


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def exchange(data, tls=False, host="alice.test"):
    """Sends a whole request as given; status, headers and body of the answer."""
    reply = h.raw(data, port=443 if tls else 80, tls=tls, sni=host, timeout=30)
    head, _, body = reply.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = [tuple(x.strip() for x in line.split(":", 1)) for line in lines[1:]]
    if any(k.lower() == "transfer-encoding" for k, _ in headers):
        body = dechunk(body)
    return int(lines[0].split(" ")[1]), headers, body


def dechunk(body):
    out = b""
    while True:
        size_line, _, body = body.partition(b"\r\n")
        size = int(size_line, 16)
        if size == 0:
            return out
        out, body = out + body[:size], body[size + 2:]


def chunked(data, piece=100000):
    out = b""
    for i in range(0, len(data), piece):
        part = data[i:i + piece]
        out += b"%x\r\n" % len(part) + part + b"\r\n"
    return out + b"0\r\n\r\n"


@unittest.skipUnless(shutil.which("php-fpm8.2"), "php-fpm8.2 is not installed")
class PhpGateway(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        build_sites()
        cls.fpm = start_fpm()
        cls.server = h.Server().start()

    @classmethod
    def tearDownClass(cls):
        write(STOP, "")
        cls.server.stop()
        cls.fpm.terminate()  # the master stops its workers; a killed one would leave them behind
        cls.fpm.wait()

    def env(self, path, host="alice.test", **kw):
        r = h.request(path, host=host, **kw)
        self.assertEqual(r.status, 200, (host, path, r.text))
        return json.loads(r.body)

    def test_pool_is_chosen_by_owner_and_version(self):
        for host, pool, socket_path in (("alice.test", "alice", "/var/run/php/php8.2-alice.sock"),
                                        ("bob.test", "shared", "/var/run/php/php8.2-fpm.sock"),
                                        ("carol.test", "legacy", "/var/run/php/php7.4-fpm.sock")):
            self.assertEqual(self.env("/env.php", host=host)["pool"], pool, host)
            self.server.wait_log(r"\[CORE\] Proxying PHP: /env.php \(DocRoot: /home/\w+/\w+\) to %s" % socket_path)
        r = h.request("/env.php", host="down.test")
        self.assertEqual((r.status, r.body), (503, b"PHP-FPM not available"))
        self.server.wait_log(r"\[CORE\] PHP-FPM Dial error: dial unix /var/run/php/php9\.9-fpm\.sock: ")

    def test_cgi_environment(self):
        request = (b"GET /env.php/foo/bar?x=1 HTTP/1.1\r\nHost: alice.test\r\nCookie: a=1\r\nCookie: b=2\r\n"
                   b"Accept: text/html\r\nAccept: */*\r\nProxy: http://evil.example:3128\r\n"
                   b"Connection: close\r\n\r\n")
        status, _, body = exchange(request)
        self.assertEqual(status, 200, body)
        env = json.loads(body)["server"]
        expected = {
            "SERVER_SOFTWARE": "torvane-web", "SERVER_PROTOCOL": "HTTP/1.1", "SERVER_NAME": "alice.test",
            "SERVER_PORT": "80", "SERVER_ADDR": "127.0.0.1", "REMOTE_ADDR": "127.0.0.1", "REQUEST_SCHEME": "http",
            "DOCUMENT_ROOT": ALICE, "SCRIPT_FILENAME": ALICE + "/env.php", "SCRIPT_NAME": "/env.php",
            "PATH_INFO": "/foo/bar", "PATH_TRANSLATED": ALICE + "/foo/bar", "PHP_SELF": "/env.php/foo/bar",
            "QUERY_STRING": "x=1", "REQUEST_URI": "/env.php/foo/bar?x=1", "HTTP_COOKIE": "a=1; b=2",
            "HTTP_ACCEPT": "text/html, */*", "HTTP_X_FORWARDED_FOR": "127.0.0.1",
        }
        self.assertEqual({k: env.get(k) for k in expected}, expected)
        self.assertNotIn("HTTP_PROXY", env)
        self.assertNotIn("HTTPS", env)

        tls = self.env("/env.php", tls=True)["server"]
        self.assertEqual((tls["HTTPS"], tls["SERVER_PORT"], tls["REQUEST_SCHEME"]), ("on", "443", "https"))

    def test_uploads_reach_the_script_whole(self):
        data = bytes((i * 7 + 3) % 251 for i in range(3 * 1024 * 1024 + 5))
        want = "%d %s %d" % (len(data), sha256(data), len(data))
        r = h.request("/body.php", host="alice.test", method="POST", body=data, timeout=60)
        self.assertEqual(r.text, want)
        # Chunked on HTTP/1.1: read ahead so that CONTENT_LENGTH can tell PHP the length.
        status, _, body = exchange(b"POST /body.php HTTP/1.1\r\nHost: alice.test\r\nTransfer-Encoding: chunked\r\n"
                                   b"Connection: close\r\n\r\n" + chunked(data))
        self.assertEqual((status, body.decode()), (200, want))
        # HTTP/2 without a content-length, as curl sends a body of unknown size.
        out = subprocess.run(["curl", "-sk", "--http2", "--resolve", "alice.test:443:127.0.0.1", "-X", "POST",
                              "-T", "-", "https://alice.test/body.php", "-w", "\n%{http_version}"],
                             input=data, capture_output=True, timeout=60)
        self.assertEqual(out.stdout.decode(), want + "\n2")

    def test_upload_over_the_body_limit_gets_413(self):
        data = b"x" * (50 * 1048576 + 1)
        status, _, body = exchange(b"POST /body.php HTTP/1.1\r\nHost: bob.test\r\nTransfer-Encoding: chunked\r\n"
                                   b"\r\n" + chunked(data, 1 << 20), host="bob.test")
        self.assertEqual((status, body), (413, b"Request Entity Too Large\n"))

    def test_status_headers_and_redirect_from_the_script(self):
        r = h.request("/status.php", host="alice.test")
        self.assertEqual((r.status, r.body, r.header_values("X-One")), (418, b"teapot", ["a", "b"]))
        r = h.request("/redirect.php", host="alice.test")
        self.assertEqual((r.status, r.header("Location")), (302, "/elsewhere"))

    def test_flushed_output_reaches_the_client_while_the_script_runs(self):
        with socket.create_connection(("127.0.0.1", 80), timeout=30) as s:
            s.sendall(b"GET /slow.php HTTP/1.1\r\nHost: alice.test\r\nConnection: close\r\n\r\n")
            received = b""
            while b"first" not in received:
                piece = s.recv(65536)
                self.assertTrue(piece, received)
                received += piece
            write("/run/php/go-on", "")  # only now may the script go on
            while True:
                piece = s.recv(65536)
                if not piece:
                    break
                received += piece
        os.unlink("/run/php/go-on")
        self.assertIn(b"second", received)
        self.assertNotIn(b"gave up", received)

    def test_standard_error_is_logged(self):
        self.assertEqual(h.request("/stderr.php", host="alice.test").body, b"ok")
        self.server.wait_log(r"\[CORE\] PHP stderr for /stderr\.php: PHP message: note from the script")

    def test_client_that_leaves_ends_the_exchange(self):
        with socket.create_connection(("127.0.0.1", 80), timeout=30) as s:
            s.sendall(b"GET /never.php HTTP/1.1\r\nHost: bob.test\r\n\r\n")
            deadline = time.time() + 20
            while not os.path.exists("/run/php/never-started"):
                self.assertLess(time.time(), deadline, "the script never started")
                time.sleep(0.02)
        self.server.wait_log(r"\[CORE\] PHP stderr for /never\.php: wexel: timeout or canceled", timeout=20)
        write(STOP, "")  # frees the pool's worker

    def test_paths_that_must_not_run_a_script(self):
        r = h.request("/lib.php/index.php", host="alice.test")
        self.assertEqual(r.body, b"library index")  # lib.php is a directory, passed over
        r = h.request("/UPPER.PHP", host="alice.test")
        self.assertEqual(r.body, SCRIPTS["UPPER.PHP"].encode())  # never run (file sending has it)
        for path in ("/../../home/bob/www/env.php", "/x/../env.php"):
            reply = h.raw(b"GET " + path.encode() + b" HTTP/1.1\r\nHost: alice.test\r\nConnection: close\r\n\r\n")
            self.assertNotIn(b'"pool"', reply, path)


if __name__ == "__main__":
    unittest.main()
