"""Activity log forwarding through the real binary, with a recording fake of
the panel's log service on port 4050 (127.0.0.1 and ::1)."""
import http.server
import json
import os
import socket
import sqlite3
import threading
import time
import unittest

import harness as h

LOG_PATH = "/api/internal/log/add"


class FakeLogService:
    """Records every POST; in "hang" mode holds each one unanswered until the
    mode changes, then closes it without a reply."""

    def __init__(self):
        self.lock = threading.Lock()
        self.posts = []  # (method, path, content type, body)
        self.mode = "ok"
        self.changed = threading.Condition(self.lock)
        self.servers = []
        self.connections = set()

    def start(self):
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def setup(self):
                super().setup()
                with service.lock:
                    service.connections.add(self.connection)

            def finish(self):
                with service.lock:
                    service.connections.discard(self.connection)
                super().finish()

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                with service.lock:
                    service.posts.append((self.command, self.path, self.headers.get("Content-Type"), body))
                    service.changed.notify_all()
                    if service.mode == "hang":
                        service.changed.wait_for(lambda: service.mode != "hang", timeout=60)
                        self.close_connection = True
                        return
                # one write: a reply split in two waits on delayed ACKs
                self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")

            def log_message(self, *args):
                pass

        class V6(http.server.ThreadingHTTPServer):
            address_family = socket.AF_INET6

        for cls, addr in ((http.server.ThreadingHTTPServer, "127.0.0.1"), (V6, "::1")):
            cls.daemon_threads = True
            cls.allow_reuse_address = True
            server = cls((addr, 4050), Handler)
            threading.Thread(target=server.serve_forever, daemon=True).start()
            self.servers.append(server)
        return self

    def stop(self):
        """Down for good: the listeners and every open connection close."""
        for s in self.servers:
            s.shutdown()
            s.server_close()
        self.servers = []
        with self.lock:
            for c in list(self.connections):
                try:
                    c.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def set_mode(self, mode):
        with self.lock:
            self.mode = mode
            self.changed.notify_all()

    def entries(self):
        with self.lock:
            return [json.loads(p[3]) for p in self.posts]

    def bodies(self):
        with self.lock:
            return [p[3] for p in self.posts]

    def wait_for(self, predicate, timeout=30):
        with self.lock:
            ok = self.changed.wait_for(lambda: predicate(self.posts), timeout=timeout)
            return ok


def messages(service):
    return [e["message"] for e in service.entries()]


class Activity(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        h.reset_home()
        h.write_server_config({"fail2ban_retrieval": 1000000000})
        os.makedirs("/home/alice/public_html", exist_ok=True)
        with open("/home/alice/public_html/page.txt", "w") as f:
            f.write("hello\n")
        h.put_domain("alice.example", {"domain": "alice.example", "owner": "alice", "app_path": "public_html"})
        h.put_domain("sleepy.example", {"domain": "sleepy.example", "owner": "bob", "app_path": "site"})
        h.write_user("bob", {"suspended": True})
        with sqlite3.connect(os.path.join(h.CONFIG_DIR, "ipblocker.db")) as db:
            db.execute("CREATE TABLE IF NOT EXISTS domain (bucket TEXT, domain TEXT, value TEXT, "
                       "parent_domain TEXT, owner TEXT, PRIMARY KEY(bucket, domain))")
            db.execute("INSERT INTO domain (bucket, domain, value) VALUES ('fail2ban_blocked', '203.0.113.5', ?)",
                       (json.dumps({"ip": "203.0.113.5", "owner": "root", "scope": "SYSTEM"}),))
        cls.service = FakeLogService().start()
        cls.server = h.Server().start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.service.stop()

    def setUp(self):
        self.service.set_mode("ok")
        with self.service.lock:
            self.service.posts.clear()

    def settle(self, count, timeout=30):
        self.assertTrue(self.service.wait_for(lambda posts: len(posts) >= count, timeout),
                        "only %d of %d entries arrived" % (len(self.service.posts), count))
        time.sleep(0.5)  # nothing more may follow
        self.assertEqual(len(self.service.posts), count, messages(self.service))

    def test_wire_form_and_member_order(self):
        r = h.request("/page.txt?x=1&y=2", host="alice.example:8080")
        self.assertEqual(r.status, 200)
        self.settle(1)
        method, path, ctype, body = self.service.posts[0]
        self.assertEqual((method, path, ctype), ("POST", LOG_PATH, "application/json"))
        self.assertEqual(body, b'{"ip":"127.0.0.1","message":"GET alice.example/page.txt?x=1\\u0026y=2",'
                               b'"owner":"alice","type":"HTTP"}')

    def test_one_entry_per_request_whatever_its_outcome(self):
        cases = [
            ("/page.txt", "alice.example", {}, 200, "alice", "127.0.0.1"),
            ("/", "nowhere.example", {}, 404, "", "127.0.0.1"),                       # unknown host
            ("/", "sleepy.example", {}, 403, "bob", "127.0.0.1"),                     # suspended owner
            ("/torvane", "alice.example", {}, 302, "alice", "127.0.0.1"),             # redirected
            ("/page.txt", "alice.example", {"X-Forwarded-For": "203.0.113.5"}, 403,   # blocked
             "alice", "203.0.113.5"),
            ("/merovask/about", "alice.example", {"X-Real-IP": "198.51.100.4"}, 200, "alice", "198.51.100.4"),
        ]
        for path, host, headers, status, _, _ in cases:
            self.assertEqual(h.request(path, host=host, headers=headers).status, status, (path, host))
        self.settle(len(cases))
        got = sorted((e["message"], e["owner"], e["ip"], e["type"]) for e in self.service.entries())
        want = sorted(("GET %s%s" % (host, path), owner, ip, "HTTP") for path, host, _, _, owner, ip in cases)
        self.assertEqual(got, want)

    def test_service_down_then_back(self):
        self.service.stop()
        try:
            for _ in range(3):
                self.assertEqual(h.request("/page.txt", host="alice.example").status, 200)
        finally:
            self.service.start()
        time.sleep(0.5)
        self.assertEqual(h.request("/page.txt?back", host="alice.example").status, 200)
        self.assertTrue(self.service.wait_for(
            lambda posts: any(b"page.txt?back" in p[3] for p in posts), 15))
        self.assertFalse([l for l in self.server.log_lines() if l.startswith("[LOGGER]") and "started" not in l])

    def test_a_hanging_service_costs_one_entry_and_five_seconds(self):
        self.service.set_mode("hang")
        self.assertEqual(h.request("/page.txt?first", host="alice.example").status, 200)
        self.assertTrue(self.service.wait_for(lambda posts: len(posts) == 1, 10))
        self.service.set_mode("ok")  # the held post is closed without a reply
        self.assertEqual(h.request("/page.txt?second", host="alice.example").status, 200)
        self.settle(2)
        self.assertEqual([m.split("?")[1] for m in messages(self.service)], ["first", "second"])  # no retry

        # Held for good: the worker gives up after its 5-second limit and goes on.
        self.service.set_mode("hang")
        with self.service.lock:
            self.service.posts.clear()
        self.assertEqual(h.request("/page.txt?held", host="alice.example").status, 200)
        self.assertTrue(self.service.wait_for(lambda posts: len(posts) == 1, 10))
        self.assertEqual(h.request("/page.txt?after", host="alice.example").status, 200)
        self.assertTrue(self.service.wait_for(lambda posts: len(posts) == 2, 20), "the worker stayed stuck")
        self.service.set_mode("ok")
        self.assertEqual([m.split("?")[1] for m in messages(self.service)], ["held", "after"])

    def test_the_queue_holds_2000_entries(self):
        self.service.set_mode("hang")
        self.assertEqual(h.request("/page.txt?stuck", host="alice.example").status, 200)
        self.assertTrue(self.service.wait_for(lambda posts: len(posts) == 1, 10))
        one = b"GET /page.txt?q HTTP/1.1\r\nHost: alice.example\r\n\r\n"
        answers = h.raw(one * 2499 + one.replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n"), timeout=60)
        self.assertEqual(answers.count(b"HTTP/1.1 200 OK"), 2500)
        self.service.set_mode("ok")
        self.assertTrue(self.service.wait_for(lambda posts: len(posts) >= 2001, 120))
        time.sleep(1)
        queued = len(self.service.posts) - 1
        # 2000 waited in the queue; at most a few more found room when the
        # worker gave up on a held post while the 2500 were arriving.
        self.assertGreaterEqual(queued, 2000)
        self.assertLess(queued, 2010)


if __name__ == "__main__":
    unittest.main()
