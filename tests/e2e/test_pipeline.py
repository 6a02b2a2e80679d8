"""The request pipeline through the real binary: site lookup, built-in pages,
ACME answers, reserved paths, the panel host and the host check."""
import os
import socket
import subprocess
import time
import unittest

import harness as h

SITE_PAGE = "404 - File Not Found"           # a site was found (its not-found page)
NO_SITE_PAGE = "Domain Not Configured"       # no site for the host
MAINTENANCE = "Under Maintenance"


def from_address(source, data, port=80):
    """Sends raw bytes from a given local source address (added to lo)."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=5, source_address=(source, 0))
    sock.sendall(data)
    chunks = []
    while True:
        b = sock.recv(65536)
        if not b:
            break
        chunks.append(b)
    sock.close()
    return b"".join(chunks)


class Pipeline(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        h.reset_home()
        h.write_server_config({"bind_config": {"server_ip": "panel.example.net"}})
        os.makedirs("/home/alice/public_html", exist_ok=True)
        h.put_domain("example.com", {"domain": "example.com", "owner": "alice", "app_path": "public_html"})
        h.put_domain("shop.example.com", {"domain": "shop.example.com", "owner": "alice", "app_path": "public_html",
                                          "parent_domain": "example.com"})
        h.put_domain("app.example.org", {"domain": "app.example.org", "owner": "root", "service_type": "proxy",
                                         "app_path": "/srv/app"})
        h.put_domain("sleepy.example", {"domain": "sleepy.example", "owner": "bob", "app_path": "site"})
        h.write_user("bob", {"suspended": True})
        h.put_domain("mismatch.example", {"domain": "elsewhere.example", "owner": "root", "app_path": "/srv/x"})
        h.put_domain("aliased.example", {"domain": "elsewhere.example", "owner": "root", "app_path": "/srv/x",
                                         "aliases": {}})
        h.put_domain("tun.example", {"domain": "tun.example", "owner": "carol", "service_type": "tunnel_proxy",
                                     "app_path": "/home/carol/app", "tunnel_target": "t1", "tunnel_port": 3000})
        h.make_cert("panel.example.net")
        with open(os.path.join(h.CHALLENGE_DIR, "tok123"), "w") as f:
            f.write("tok123.thumb")
        os.makedirs(os.path.join(h.CHALLENGE_DIR, "tokdir"), exist_ok=True)
        os.mkfifo(os.path.join(h.CHALLENGE_DIR, "tokfifo"))
        subprocess.run(["ip", "addr", "add", "192.0.2.10/32", "dev", "lo"], check=True)
        cls.server = h.Server().start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_unknown_host_gets_the_domain_not_configured_page(self):
        r = h.request("/", host="nothing.example.org")
        self.assertEqual(r.status, 404)
        self.assertEqual(r.header("Content-Type"), "text/html; charset=utf-8")
        for text in (NO_SITE_PAGE, "nothing.example.org", "Torvane-web", "Serving on panel.example.net"):
            self.assertIn(text, r.text)

    def test_host_with_port_and_resolution_fallbacks(self):
        cases = [
            ("example.com:8443", SITE_PAGE),
            ("EXAMPLE.com", SITE_PAGE),
            ("www.example.com", SITE_PAGE),
            ("blog.example.com", SITE_PAGE),           # parent domain
            ("www.app.example.org", SITE_PAGE),        # fall-back serves a proxy record as a site
            ("example.com.", NO_SITE_PAGE),            # the trailing dot stays
            ("a" * 64 + ".example.com", NO_SITE_PAGE),  # a label too long for any name
        ]
        for host, page in cases:
            r = h.request("/no/such/file.html", host=host)
            self.assertEqual(r.status, 404, host)
            self.assertIn(page, r.text, host)

    def test_suspended_owner_gets_the_maintenance_page_even_for_challenges(self):
        for path in ("/", "/.well-known/acme-challenge/tok123"):
            r = h.request(path, host="sleepy.example")
            self.assertEqual(r.status, 403)
            self.assertIn(MAINTENANCE, r.text)
        self.assertEqual(h.request("/", host="www.sleepy.example").status, 403)

    def test_acme_challenge_from_disk_and_tokens_that_leave_the_directory(self):
        r = h.request("/.well-known/acme-challenge/tok123", host="example.com")
        self.assertEqual((r.status, r.header("Content-Type"), r.body), (200, "text/plain", b"tok123.thumb"))
        self.server.wait_log(r"\[CORE\] Serving ACME challenge \(disk\) for example\.com: /\.well-known/acme-challenge/tok123")
        # Only regular files answer: a directory or a FIFO of the token's name
        # goes on to the next stage (and a FIFO must not hold the server).
        for token in ("..%2f..%2fconfig%2fserverconfig.json", "..", "%2e%2e", "tokdir", "tokfifo"):
            r = h.request("/.well-known/acme-challenge/" + token, host="nothing.example")
            self.assertEqual(r.status, 404, token)
            self.assertIn(NO_SITE_PAGE, r.text)
        # The log is written in order: once a later request's line is in, a
        # failure of the ones above would be too.
        h.request("/.well-known/acme-challenge/tok123", host="example.com")
        lines = self.server.wait_line("[CORE] Serving ACME challenge (disk) for example.com: "
                                      "/.well-known/acme-challenge/tok123", count=2)
        self.assertFalse([l for l in lines if "[PANIC]" in l])

    def test_reserved_paths(self):
        r = h.request("/torvaneapp?x=1", host="example.com")
        self.assertEqual((r.status, r.header("Location")), (302, "https://panel.example.net:4051/"))
        about = h.request("/merovask/about", host="nothing.example")
        self.assertEqual(about.status, 200)
        self.assertIn("0.0.193", about.text)
        self.assertEqual(h.request("/merovask/010", host="example.com").status, 404)
        self.assertIn(NO_SITE_PAGE, h.request("/merovask/010", host="example.com").text)
        self.assertIn(SITE_PAGE, h.request("/merovask/404", host="nothing.example").text)
        self.assertIn(NO_SITE_PAGE, h.request("/Merovask/about", host="nothing.example").text)

    def test_panel_host(self):
        r = h.request("/login?next=/", host="panel.example.net")
        self.assertEqual((r.status, r.header("Location")), (301, "https://panel.example.net:4051/login?next=/"))
        r = h.request("/.well-known/acme-challenge/unknown", host="localhost")
        self.assertEqual((r.status, r.body), (404, b"404 page not found\n"))
        # Disk tokens are answered before the panel host is looked at.
        r = h.request("/.well-known/acme-challenge/tok123", host="127.0.0.1")
        self.assertEqual((r.status, r.body), (200, b"tok123.thumb"))

    def test_header_record_only_for_registered_tunnel_pairs_from_loopback(self):
        registered = {"X-Torvane-AppPath": "/home/carol/app", "X-Torvane-Owner": "carol"}
        self.assertIn(SITE_PAGE, h.request("/x", host="unregistered.example", headers=registered).text)
        other = {"X-Torvane-AppPath": "/etc", "X-Torvane-Owner": "root"}
        self.assertIn(NO_SITE_PAGE, h.request("/x", host="unregistered.example", headers=other).text)
        raw = (b"GET /x HTTP/1.1\r\nHost: unregistered.example\r\nX-Torvane-AppPath: /home/carol/app\r\n"
               b"X-Torvane-Owner: carol\r\nConnection: close\r\n\r\n")
        self.assertIn(NO_SITE_PAGE.encode(), from_address("192.0.2.10", raw))

    def test_host_check(self):
        r = h.request("/", host="mismatch.example")
        self.assertEqual((r.status, r.body), (400, b"Invalid Host Header\n"))
        self.server.wait_log(r"\[SECURITY\] Potential Host Header Injection: mismatch\.example vs elsewhere\.example")
        self.assertIn(SITE_PAGE, h.request("/", host="aliased.example").text)

    def test_changed_record_is_seen_within_the_cache_time(self):
        h.put_domain("cached.example", {"domain": "cached.example", "owner": "alice", "app_path": "public_html"})
        self.assertIn(SITE_PAGE, h.request("/missing.html", host="cached.example").text)
        h.put_domain("cached.example", {"domain": "cached.example", "owner": "bob", "app_path": "site"})
        self.assertEqual(h.request("/missing.html", host="cached.example").status, 404)  # still the cached record
        deadline = time.time() + 15
        while h.request("/", host="cached.example").status != 403:
            self.assertLess(time.time(), deadline, "record change not seen after the cache time")
            time.sleep(0.5)


class DefaultWebsite(unittest.TestCase):
    def test_unknown_hosts_are_served_by_the_default_website(self):
        h.reset_home()
        h.put_domain("main.example", {"domain": "main.example", "owner": "root", "app_path": "/srv/main"})
        h.put_web_setting("default_domain", "main.example")
        server = h.Server().start()
        try:
            r = h.request("/", host="stray.example")
            self.assertIn(SITE_PAGE, r.text)
            server.wait_log(r"\[CORE\] Using default fallback website: main\.example \(for unknown host stray\.example\)")
        finally:
            server.stop()


if __name__ == "__main__":
    unittest.main()
