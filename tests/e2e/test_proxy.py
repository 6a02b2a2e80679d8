"""The forwarders through the real binary: the panel and the tunnel gateway
(recording fakes on 4051 and 4053), "proxy" domains and upstream aliases in
front of a real nginx (plain, and TLS under a test CA trusted through the
system store), an event stream, and upstreams that misbehave."""
import http.client
import http.server
import os
import re
import socket
import struct
import threading
import time
import unittest

import harness as h

NGINX_PORT = 8081
NGINX_TLS_PORT = 8443
EVENTS_PORT = 8090
WS_PORT = 8107
NO_SITE_PAGE = "Domain Not Configured"
SITE_PAGE = "404 - File Not Found"

ECHO = ("uri=$request_uri\\nhost=$http_host\\nxrealip=$http_x_real_ip\\nxff=$http_x_forwarded_for\\n"
        "proto=$http_x_forwarded_proto\\nscheme=$scheme\\nsni=$ssl_server_name\\nsecret=$http_x_secret\\n"
        "connection=$http_connection\\nupgrade=$http_upgrade\\n")


def echo_fields(text):
    return dict(line.split("=", 1) for line in text.splitlines() if "=" in line)


class Recorder(http.server.ThreadingHTTPServer):
    """A companion program's stand-in: records each request and answers with
    its own name."""
    daemon_threads = True

    def __init__(self, port, name):
        self.seen = []
        self.name = name

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def answer(handler):
                length = int(handler.headers.get("Content-Length") or 0)
                body = handler.rfile.read(length) if length else b""
                self.seen.append({"method": handler.command, "path": handler.path,
                                  "headers": list(handler.headers.items()), "body": body})
                if (handler.headers.get("Upgrade") or "").lower() == "websocket":
                    return switch_and_echo(handler)
                out = ("%s saw %s" % (self.name, handler.path)).encode()
                handler.send_response(200)
                handler.send_header("Content-Length", str(len(out)))
                handler.send_header("X-Upstream", self.name)
                handler.end_headers()
                handler.wfile.write(out)

            do_GET = do_POST = do_PUT = answer

            def log_message(handler, *args):
                pass

        super().__init__(("127.0.0.1", port), Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def last(self):
        return self.seen[-1]

    def header(self, name, entry=None):
        values = [v for k, v in (entry or self.last())["headers"] if k.lower() == name.lower()]
        return values[0] if len(values) == 1 else (None if not values else values)


def switch_and_echo(handler):
    """Accepts a WebSocket handshake and echoes every byte until the client
    closes, or closes itself after "bye"."""
    handler.wfile.write(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n")
    handler.wfile.flush()
    handler.close_connection = True
    while True:
        data = handler.rfile.read1(65536)
        if not data:
            return
        handler.wfile.write(data)
        handler.wfile.flush()
        if data.endswith(b"bye"):
            return


def read_until(sock, marker, piece=65536):
    """What the socket gives until marker has arrived or the peer ends."""
    data = b""
    while marker not in data:
        more = sock.recv(piece)
        if not more:
            break
        data += more
    return data


def open_websocket(host, path, headers=None, early=b""):
    """A WebSocket handshake on port 80, with bytes sent right behind it;
    gives the socket and the answer's head."""
    sock = socket.create_connection(("127.0.0.1", 80), timeout=10)
    fields = {"Host": host, "Upgrade": "websocket", "Connection": "Upgrade",
              "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version": "13"}
    fields.update(headers or {})
    lines = ["GET %s HTTP/1.1" % path] + ["%s: %s" % kv for kv in fields.items()]
    sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode() + early)
    # One byte at a time, so that the echo behind the head stays unread.
    return sock, read_until(sock, b"\r\n\r\n", piece=1)


def read_exactly(sock, n):
    data = b""
    while len(data) < n:
        more = sock.recv(n - len(data))
        if not more:
            break
        data += more
    return data


class ScriptedUpstream:
    """A socket server whose every connection is handled by script(conn)."""

    def __init__(self, port, script):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(64)
        self.script = script
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            conn, _ = self.sock.accept()
            threading.Thread(target=self.run, args=(conn,), daemon=True).start()

    def run(self, conn):
        try:
            conn.settimeout(90)
            if b"\r\n\r\n" in read_until(conn, b"\r\n\r\n"):
                self.script(conn)
        except OSError:
            pass
        finally:
            conn.close()


def reset_after(conn, data):
    conn.sendall(data)
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def upstream_ports_held(pid):
    """The remote ports of the process's TCP sockets, one entry per socket."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    ports = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                cols = line.split()
                if cols[9] in inodes:
                    ports.append(int(cols[2].split(":")[1], 16))
    return sorted(ports)


class Forwarders(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        h.reset_home()
        root = os.environ.get("TORVANE_E2E_ROOT", "/tmp")
        h.write_server_config({"fail2ban_retrieval": 1000000000, "bind_config": {"server_ip": "panel.example.net"}})
        h.add_host_names("upstream.test")
        tls_dir = os.path.join(root, "tls")
        ca = h.make_test_ca(tls_dir)
        cert, key = h.issue_cert(ca, "upstream.test", tls_dir)
        h.trust_ca_system_wide(ca[0], tls_dir)
        files = os.path.join(root, "www")
        h.write(os.path.join(files, "size", "100k"), bytes(range(256)) * 400)
        cls.nginx = h.start_nginx(os.path.join(root, "nginx"), """
            server {
                listen 127.0.0.1:%d;
                listen 127.0.0.1:%d ssl;
                ssl_certificate %s;
                ssl_certificate_key %s;
                default_type text/plain;
                location /size/ { root %s; }
                location / { return 200 "%s"; }
            }""" % (NGINX_PORT, NGINX_TLS_PORT, cert, key, files, ECHO))
        cls.panel = Recorder(4051, "panel")
        cls.gateway = Recorder(4053, "gateway")
        cls.ws_upstream = Recorder(WS_PORT, "ws-upstream")
        cls.events_released = threading.Event()
        cls.second_event_sent = False
        ScriptedUpstream(EVENTS_PORT, cls.serve_events)

        h.put_domain("tun.example", {"domain": "tun.example", "owner": "carol", "service_type": "tunnel_proxy",
                                     "app_path": "/home/carol/app", "tunnel_target": "t1", "tunnel_port": 3000})
        h.put_domain("zero.example", {"domain": "zero.example", "owner": "carol", "service_type": "tunnel_proxy",
                                      "app_path": "/home/carol/app", "tunnel_target": "t0"})
        h.put_domain("webtun.example", {"domain": "webtun.example", "owner": "carol",
                                        "service_type": "web_tunnel_proxy", "app_path": "/home/carol/app",
                                        "tunnel_target": "w1", "tunnel_port": 4000})
        h.put_domain("crlf.example", {"domain": "crlf.example", "owner": "carol", "service_type": "tunnel_proxy",
                                      "app_path": "/home/carol/app\r\nX-Injected: 1", "tunnel_target": "t2\n"})
        h.put_domain("notarget.example", {"domain": "notarget.example", "owner": "carol",
                                          "service_type": "tunnel_proxy", "app_path": "/home/carol/app"})
        h.write("/home/carol/app/secret.txt", "tunnel application file")
        h.put("Tunnels", "route.example", "1")
        h.put("Proxies", "route.example", "1")
        h.put("Proxies", "prox.example", "1")
        h.put("Tunnels", "empty.example", "")
        proxies = {
            "plain.example": ":%d" % NGINX_PORT,
            "base.example": "127.0.0.1:%d/base" % NGINX_PORT,
            "tls.example": "https://upstream.test:%d" % NGINX_TLS_PORT,
            "wrongname.example": "https://127.0.0.1:%d" % NGINX_TLS_PORT,
            "events.example": ":%d" % EVENTS_PORT,
            "unparsable.example": "http://[bad",
            "wsapp.example": ":%d" % WS_PORT,
            "wsbase.example": "http://127.0.0.1:%d/base?v=2" % WS_PORT,
        }
        for name, app_path in proxies.items():
            h.put_domain(name, {"domain": name, "owner": "root", "service_type": "proxy", "app_path": app_path})
        h.put_domain("aliased.example", {"domain": "aliased.example", "owner": "root", "app_path": "/srv/aliased",
                                         "aliases": {"/api": "http://127.0.0.1:%d/v1" % NGINX_PORT,
                                                     "/root": ":%d" % NGINX_PORT,
                                                     "/ws": "ws://127.0.0.1:%d" % WS_PORT,
                                                     "/broken": "http://[bad"}})
        cls.server = h.Server().start()
        deadline = time.time() + 10
        while not (h.port_open(NGINX_PORT) and h.port_open(NGINX_TLS_PORT)):
            if time.time() > deadline:
                raise RuntimeError("nginx did not open its ports")
            time.sleep(0.05)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.nginx.kill()
        cls.nginx.wait()

    @classmethod
    def serve_events(cls, conn):
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n\r\n"
                     b"data: one\n\n")
        # The second event waits until the client has the first, so a proxy
        # that held the stream back shows as a missing first event.
        cls.events_released.wait(20)
        cls.second_event_sent = True
        conn.sendall(b"data: two\n\n")

    def test_panel_host_gets_the_request_less_its_hop_by_hop_fields(self):
        for host in ("panel.example.net", "localhost", "127.0.0.1"):
            headers = {"Upgrade": "websocket", "Connection": "Upgrade, X-Private", "X-Private": "p",
                       "Keep-Alive": "300", "Te": "trailers", "X-Kept": "k"}
            r = h.request("/login?next=%2Fhome", host=host, headers=headers)
            self.assertEqual((r.status, r.body), (200, b"panel saw /login?next=%2Fhome"), host)
            self.assertEqual(r.header("X-Upstream"), "panel")
            seen = self.panel.last()
            self.assertEqual(self.panel.header("Host"), host)
            self.assertEqual(self.panel.header("X-Kept"), "k")
            self.assertEqual(self.panel.header("X-Forwarded-For"), "127.0.0.1")
            for gone in ("Upgrade", "Connection", "Keep-Alive", "Te", "X-Private"):
                self.assertIsNone(self.panel.header(gone, seen), gone)
        # A client that names the body's framing as hop-by-hop cannot make
        # its body reach the panel as a request of its own.
        smuggled = b"GET /admin HTTP/1.1\r\nHost: localhost\r\n\r\n"
        r = h.request("/upload", host="localhost", method="POST", body=smuggled,
                      headers={"Connection": "Content-Length"})
        self.assertEqual(r.status, 200)
        self.assertEqual((self.panel.last()["path"], self.panel.last()["body"]), ("/upload", smuggled))
        self.assertNotIn("/admin", [s["path"] for s in self.panel.seen])

    def test_gateway_routes(self):
        cases = [
            # host sent, bucket's log line, tunnel host expected
            ("Route.Example:80", r"\[TUNNEL\] Forwarding request for Route\.Example to tunnel gateway on 4053"),
            ("prox.example", r"\[PROXY\] Forwarding request for prox\.example to proxy gateway on 4053"),
        ]
        for host, line in cases:
            headers = {"X-Tunnel-Host": "evil", "X-Tunnel-Port": "1", "Connection": "X-Tunnel-Host, X-Tunnel-Path"}
            r = h.request("/a%20b/c?q=1", host=host, headers=headers)
            self.assertEqual((r.status, r.body), (200, b"gateway saw /a%20b/c?q=1"), host)
            self.assertEqual(self.gateway.header("Host"), host)
            self.assertEqual(self.gateway.header("X-Tunnel-Host"), host.split(":")[0])
            self.assertEqual(self.gateway.header("X-Tunnel-Path"), "/a b/c")
            self.assertIsNone(self.gateway.header("X-Tunnel-Port"))
            self.server.wait_log(line)
        # A route with an empty value routes nothing.
        r = h.request("/", host="empty.example")
        self.assertEqual(r.status, 404)
        self.assertIn(NO_SITE_PAGE, r.text)
        # Line breaks in the decoded path never reach the gateway.
        before = len(self.gateway.seen)
        r = h.request("/x%0D%0AInjected:%20yes", host="route.example")
        self.assertEqual(r.status, 400)
        self.assertEqual(len(self.gateway.seen), before)

    def test_tunnel_domains(self):
        app = "/home/carol/app"
        cases = [
            # host, X-Tunnel-Host, X-Tunnel-Port
            ("tun.example", "t1", "3000"),
            ("p8080.tun.example", "t1", "8080"),
            ("p0.tun.example", "t1", "3000"),
            ("zero.example", "t0", None),
            ("webtun.example", "w1", "4000"),
        ]
        for host, target, port in cases:
            spoofed = {"X-Torvane-Owner": "root", "X-Torvane-AppPath": "/", "X-Tunnel-Port": "1",
                       "Connection": "X-Torvane-Owner, X-Tunnel-Host, X-Tunnel-Port"}
            r = h.request("/s%C3%A9?x=1", host=host, headers=spoofed)
            self.assertEqual((r.status, r.body), (200, b"gateway saw /s%C3%A9?x=1"), host)
            got = {k: self.gateway.header(k) for k in ("Host", "X-Tunnel-Host", "X-Tunnel-Port", "X-Tunnel-Path",
                                                       "X-Torvane-AppPath", "X-Torvane-Owner")}
            self.assertEqual(got, {"Host": host, "X-Tunnel-Host": target, "X-Tunnel-Port": port,
                                   "X-Tunnel-Path": "/s\u00e9".encode().decode("latin-1"),
                                   "X-Torvane-AppPath": app, "X-Torvane-Owner": "carol"}, host)
            self.server.wait_log(r"\[TUNNEL-PROXY\] Forwarding %s via tunnel %s \(Path: %s\)"
                                 % (re.escape(host), target, app))
        # Line breaks in the panel's values stay inside their one field.
        r = h.request("/", host="crlf.example")
        self.assertEqual(r.status, 200)
        self.assertEqual(self.gateway.header("X-Torvane-AppPath"), "/home/carol/app%0D%0AX-Injected: 1")
        self.assertEqual(self.gateway.header("X-Tunnel-Host"), "t2%0A")
        self.assertIsNone(self.gateway.header("X-Injected"))

    def test_a_tunnel_domains_files_are_never_served_directly(self):
        before = len(self.gateway.seen)
        for host in ("www.tun.example", "notarget.example", "p8080.webtun.example", "x.webtun.example"):
            r = h.request("/secret.txt", host=host)
            self.assertEqual(r.status, 404, host)
            self.assertIn(NO_SITE_PAGE, r.text, host)
            self.assertNotIn("tunnel application file", r.text)
        self.assertEqual(len(self.gateway.seen), before)

    def test_proxy_domains_in_front_of_nginx(self):
        cases = [
            # host, path sent, uri nginx sees, scheme, server name nginx saw
            ("plain.example", "/echo%20x?b=1&c", "/echo%20x?b=1&c", "http", ""),
            ("base.example", "/x/", "/base/x", "http", ""),
            ("base.example", "/x?y=%2F", "/base/x?y=%2F", "http", ""),
            ("base.example", "/", "/base", "http", ""),
            ("tls.example", "/a?b=1", "/a?b=1", "https", "upstream.test"),
        ]
        for host, path, uri, scheme, sni in cases:
            r = h.request(path, host=host, headers={"Connection": "X-Real-IP, X-Forwarded-Proto, X-Secret",
                                                   "X-Secret": "s"})
            self.assertEqual(r.status, 200, (host, path))
            got = echo_fields(r.text)
            self.assertEqual((got["uri"], got["host"], got["scheme"], got["sni"]), (uri, host, scheme, sni))
            self.assertEqual((got["xrealip"], got["xff"], got["proto"]), ("127.0.0.1", "127.0.0.1, 127.0.0.1", "http"))
            self.assertEqual(got["secret"], "")
            self.assertIn("nginx/1.22.1", r.header_values("Server"))
            self.assertIn("Torvane-web", r.header_values("Server"))
        # A forwarding chain the client brought is extended, not replaced.
        r = h.request("/", host="plain.example", headers={"X-Forwarded-For": "198.51.100.7"})
        self.assertEqual(echo_fields(r.text)["xff"], "198.51.100.7, 127.0.0.1")
        r = h.request("/size/100k", host="tls.example")
        self.assertEqual((r.status, r.body), (200, bytes(range(256)) * 400))
        # An AppPath that forms no URL is served as an ordinary site.
        self.assertIn(SITE_PAGE, h.request("/", host="unparsable.example").text)

    def test_upstream_certificate_is_verified_for_its_host_name(self):
        r = h.request("/a", host="wrongname.example")
        self.assertEqual((r.status, r.body), (502, b""))
        self.server.wait_log(r"http: proxy error: .*certificate")

    def test_alias_upstreams(self):
        r = h.request("/api/x/?q=1", host="aliased.example")
        self.assertEqual(r.status, 200)
        got = echo_fields(r.text)
        self.assertEqual((got["uri"], got["host"], got["xrealip"]), ("/v1/x?q=1", "aliased.example", "127.0.0.1"))
        self.server.wait_log(r"\[PROXY\] Alias /api -> http://127\.0\.0\.1:%d/v1/x" % NGINX_PORT)
        self.assertEqual(echo_fields(h.request("/root", host="aliased.example").text)["uri"], "/")
        # A WebSocket target for a plain request fails in the proxy.
        r = h.request("/ws/chat", host="aliased.example")
        self.assertEqual((r.status, r.body), (502, b""))
        self.server.wait_log(r"\[PROXY\] Alias /ws -> ws://127\.0\.0\.1:%d/chat" % WS_PORT)
        # A target that is no URL names a directory.
        self.assertIn(SITE_PAGE, h.request("/broken/x", host="aliased.example").text)

    def test_event_stream_is_passed_on_as_it_arrives(self):
        sock = socket.create_connection(("127.0.0.1", 80), timeout=30)
        sock.sendall(b"GET /events HTTP/1.1\r\nHost: events.example\r\n\r\n")
        data = read_until(sock, b"data: one")
        self.assertIn(b"data: one", data)
        self.assertFalse(self.second_event_sent, "the first event came only with the second")
        self.events_released.set()
        data += read_until(sock, b"data: two")
        self.assertIn(b"data: two", data)
        sock.close()
        self.assertTrue(data.startswith(b"HTTP/1.1 200"), data)
        self.assertIn(b"text/event-stream", data)


    def test_websocket_handshakes_pass_through_with_their_fields(self):
        # host, path, Connection sent, where it lands, path it arrives with, fields expected there
        tunnel_fields = ("X-Tunnel-Host", "X-Tunnel-Port", "X-Tunnel-Path", "X-Torvane-AppPath")
        cases = [
            ("Route.Example", "/chat?room=1", "Upgrade, X-Tunnel-Host, X-Tunnel-Path", self.gateway, "/",
             {"X-Tunnel-Host": "Route.Example", "X-Tunnel-Path": "/chat", "X-Tunnel-Port": None,
              "X-Torvane-AppPath": None}),
            ("p8080.tun.example", "/live", "Upgrade, X-Tunnel-Port", self.gateway, "/",
             {"X-Tunnel-Host": "t1", "X-Tunnel-Port": "8080", "X-Tunnel-Path": "/live", "X-Torvane-AppPath": None}),
            ("prox.example", "/feed?x=1", "Upgrade", self.gateway, "/feed?x=1",
             {"X-Tunnel-Host": "prox.example", "X-Tunnel-Path": "/feed", "X-Tunnel-Port": None,
              "X-Torvane-AppPath": None}),
            ("wsapp.example", "/chat?room=1", "Upgrade, X-Real-IP", self.ws_upstream, "/chat", {}),
            ("wsbase.example", "/chat/?room=1", "Upgrade", self.ws_upstream, "/base/chat?v=2", {}),
            ("aliased.example", "/ws/chat?room=1", "Upgrade", self.ws_upstream, "/chat", {}),
        ]
        for host, path, connection, upstream, arrives, expected in cases:
            sock, head = open_websocket(host, path, {"Connection": connection, "X-Tunnel-Host": "evil"},
                                        early=b"early bytes")
            self.assertTrue(head.startswith(b"HTTP/1.1 101"), (host, head))
            self.assertEqual(read_exactly(sock, 11), b"early bytes", host)
            sock.sendall(b"ping")
            self.assertEqual(read_exactly(sock, 4), b"ping", host)
            seen = upstream.last()
            self.assertEqual(seen["path"], arrives, host)
            self.assertEqual(upstream.header("Host"), host)
            self.assertEqual(upstream.header("Upgrade"), "websocket")
            for name, value in expected.items():
                self.assertEqual(upstream.header(name), value, (host, name))
            if upstream is self.ws_upstream:
                self.assertEqual(upstream.header("X-Real-IP"), "127.0.0.1")
            # The upstream ends the copy; the client's connection closes with it.
            sock.sendall(b"bye")
            self.assertEqual(read_exactly(sock, 3), b"bye")
            self.assertEqual(sock.recv(1), b"", host)
            sock.close()
        # A client that vanishes mid-copy leaves the server serving.
        sock, head = open_websocket("route.example", "/gone")
        self.assertTrue(head.startswith(b"HTTP/1.1 101"), head)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.close()
        self.assertEqual(h.request("/", host="route.example").status, 200)


class MisbehavingUpstreams(unittest.TestCase):
    """Each bad upstream gives a clean 502 or a cut-off answer and a log line;
    the server, its other connections and its descriptors are unharmed."""

    BAD = {
        "refusing.example": 8099,   # nothing listens
        "reset.example": 8101,
        "garbage.example": 8102,
        "longhead.example": 8103,
        "hanging.example": 8104,
        "closing.example": 8105,
    }

    @classmethod
    def setUpClass(cls):
        h.reset_home()
        h.write_server_config({"fail2ban_retrieval": 1000000000})
        for name, port in cls.BAD.items():
            h.put_domain(name, {"domain": name, "owner": "root", "service_type": "proxy", "app_path": ":%d" % port})
        h.put_domain("good.example", {"domain": "good.example", "owner": "root", "service_type": "proxy",
                                      "app_path": ":8106"})
        ScriptedUpstream(8101, lambda c: reset_after(c, b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" +
                                                     b"x" * 40000))
        ScriptedUpstream(8102, lambda c: c.sendall(b"SSH-2.0-OpenSSH_9.2\r\n\r\n"))
        ScriptedUpstream(8103, lambda c: c.sendall(b"HTTP/1.1 200 OK\r\nX-Long: " + b"a" * (2 << 20) + b"\r\n\r\n"))
        cls.hang = threading.Event()
        ScriptedUpstream(8104, lambda c: cls.hang.wait(120))
        ScriptedUpstream(8105, lambda c: c.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                                   b"400\r\n" + b"y" * 100))
        ScriptedUpstream(8106, lambda c: c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"))
        cls.server = h.Server().start()

    @classmethod
    def tearDownClass(cls):
        cls.hang.set()
        cls.server.stop()

    def fetch(self, host):
        """The status and body, or None when the answer was cut off."""
        conn = http.client.HTTPConnection("127.0.0.1", 80, timeout=90)
        try:
            conn.request("GET", "/", headers={"Host": host})
            resp = conn.getresponse()
            return resp.status, resp.read()
        except (http.client.IncompleteRead, http.client.RemoteDisconnected, ConnectionResetError):
            return None
        finally:
            conn.close()

    def test_each_failure_is_clean_and_leaks_nothing(self):
        pid = self.server.proc.pid
        # Both event loops open what they keep (database handles, a kept
        # upstream connection) before the count is taken.
        for _ in range(12):
            self.assertEqual(self.fetch("good.example"), (200, b"ok"))
            self.assertEqual(self.fetch("refusing.example"), (502, b""))
        before = open_fds(pid)
        # The hanging upstream is given up at the answer deadline, meanwhile
        # every other exchange goes on.
        hung = []
        waiter = threading.Thread(target=lambda: hung.append(self.fetch("hanging.example")))
        waiter.start()
        rounds = 5
        for _ in range(rounds):
            for host in ("refusing.example", "garbage.example", "longhead.example"):
                self.assertEqual(self.fetch(host), (502, b""), host)
            for host in ("reset.example", "closing.example"):
                self.assertIsNone(self.fetch(host), host)
            self.assertEqual(self.fetch("good.example"), (200, b"ok"))
        self.server.wait_log(r"http: proxy error: ", count=3 * rounds + 12)
        self.server.wait_log(r"httputil: ReverseProxy read error during body copy", count=2 * rounds)
        waiter.join(120)
        self.assertEqual(hung, [(502, b"")])
        self.server.wait_log(r"http: proxy error: .*(timeout|timed out|deadline)")
        self.assertEqual(self.fetch("good.example"), (200, b"ok"))
        self.assertIsNone(self.server.proc.poll())
        self.assertNotIn("[PANIC]", self.server.log())
        # No connection to a bad upstream is left; kept connections to
        # good.example may differ by one per event loop.
        held = upstream_ports_held(pid)
        self.assertEqual([p for p in held if p in self.BAD.values()], [], held)
        self.assertLessEqual(open_fds(pid), before + 2, (held, os.listdir("/proc/%d/fd" % pid)))


if __name__ == "__main__":
    unittest.main()
