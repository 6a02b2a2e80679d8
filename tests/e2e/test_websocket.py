"""WebSocket pass-through through the real binary: a site's proxy rules send
upgrade requests to a real WebSocket echo server (python3-websockets), over
plain HTTP and TLS on the client side; refusals, unreachable and vanishing
peers end cleanly, and no descriptor is left behind."""
import base64
import json
import os
import signal
import socket
import struct
import subprocess
import time
import unittest

import harness as h

PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ws_peer.py")
PYTHON = "/usr/bin/python3"  # the Debian interpreter, which has python3-websockets
ECHO_PORT = 3100
FRAGILE_PORT = 3101
DOWN_PORT = 3999

RULES = """ProxyPass /chat ws://127.0.0.1:%d/room
ProxyPass /fragile ws://127.0.0.1:%d/
ProxyPass /down ws://127.0.0.1:%d/
ProxyPass /secure wss://127.0.0.1:%d/
""" % (ECHO_PORT, FRAGILE_PORT, DOWN_PORT, ECHO_PORT)


def have_websockets():
    return os.path.exists(PYTHON) and subprocess.run([PYTHON, "-c", "import websockets"],
                                                     capture_output=True).returncode == 0


def start_peer(port):
    peer = subprocess.Popen([PYTHON, PEER, "serve", str(port)], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    if peer.stdout.readline().strip() != b"ready":
        raise RuntimeError("the WebSocket echo server did not start")
    return peer


def stop_peer(peer):
    if peer.poll() is None:
        peer.kill()
    peer.wait()
    peer.stdout.close()


def talk(url, port, *messages):
    """A real WebSocket client's exchange through the server; the answers in order."""
    done = subprocess.run([PYTHON, PEER, "talk", url, str(port)] + list(messages), capture_output=True, timeout=30)
    if done.returncode != 0:
        raise AssertionError(done.stderr.decode())
    return json.loads(done.stdout)


class Conn:
    """A raw client connection that speaks the WebSocket framing by hand, to
    see exactly what comes back and when the server closes."""

    def __init__(self, timeout=10):
        self.sock = socket.create_connection(("127.0.0.1", 80), timeout=timeout)
        self.data = b""

    def send(self, data):
        self.sock.sendall(data)

    def read_more(self):
        """False once the server has closed; a silent server fails the test."""
        try:
            chunk = self.sock.recv(65536)
        except ConnectionResetError:
            return False
        except socket.timeout:
            raise AssertionError("the server neither answered nor closed; got %r" % self.data)
        self.data += chunk
        return bool(chunk)

    def read_until(self, marker):
        while marker not in self.data:
            if not self.read_more():
                raise AssertionError("closed before %r; got %r" % (marker, self.data))

    def read_to_close(self):
        while self.read_more():
            pass
        return self.data

    def handshake(self, path, extra=b""):
        key = base64.b64encode(os.urandom(16))
        self.send(b"GET " + path + b" HTTP/1.1\r\nHost: ws.test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  b"Sec-WebSocket-Key: " + key + b"\r\nSec-WebSocket-Version: 13\r\n\r\n" + extra)
        self.read_until(b"\r\n\r\n")
        head, self.data = self.data.split(b"\r\n\r\n", 1)
        return head

    def send_text(self, text):
        payload = text.encode()
        mask = os.urandom(4)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        assert len(payload) < 126
        self.send(bytes([0x81, 0x80 | len(payload)]) + mask + masked)

    def recv_text(self):
        while len(self.data) < 2 or len(self.data) < 2 + (self.data[1] & 0x7F):
            if not self.read_more():
                raise AssertionError("closed inside a frame; got %r" % self.data)
        length = self.data[1] & 0x7F
        text, self.data = self.data[2:2 + length], self.data[2 + length:]
        return text.decode()

    def vanish(self):
        """Gone without a word: the kernel resets the connection."""
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()

    def close(self):
        self.sock.close()


def open_sockets(pid):
    """The process's open sockets (its files, such as database handles opened
    on first use, are no concern here)."""
    out = []
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith("socket:"):
                out.append(fd)
        except FileNotFoundError:
            pass
    return out


def settle(fn, expected, timeout=10):
    """Polls fn until it gives expected; gives the last value."""
    deadline = time.time() + timeout
    value = fn()
    while value != expected and time.time() < deadline:
        time.sleep(0.05)
        value = fn()
    return value


@unittest.skipUnless(have_websockets(), "python3-websockets is not installed")
class WebSocketPassThrough(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        h.reset_home()
        h.write_server_config({"fail2ban_retrieval": 1000000000})
        h.write("/home/wsuser/site/.htaccess", RULES)
        h.write("/home/wsuser/site/index.html", "<p>plain</p>")
        h.put_domain("ws.test", {"domain": "ws.test", "owner": "wsuser", "app_path": "site"})
        h.make_cert("ws.test")
        with open("/etc/hosts", "a") as f:  # the namespace's own copy
            f.write("127.0.0.1 ws.test\n")
        cls.echo = start_peer(ECHO_PORT)
        cls.server = h.Server().start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        stop_peer(cls.echo)

    def open_connections_at_upstream(self):
        return int(talk("ws://ws.test/chat", 80, "?open")[0])

    def test_a_real_client_and_upstream_talk_through_plain_and_tls_listeners(self):
        for url, port in (("ws://ws.test/chat?client=1", 80), ("wss://ws.test/chat", 443)):
            with self.subTest(url=url):
                answers = talk(url, port, "?handshake", "hello", "@200000", "")
                seen = json.loads(answers[0])
                headers = {k.lower(): v for k, v in seen["headers"].items()}
                # The target's path, without the client's query; the rule keeps the client's Host.
                self.assertEqual(seen["path"], "/room")
                self.assertEqual(headers["host"], "ws.test")
                self.assertEqual(headers["x-real-ip"], "127.0.0.1")
                self.assertEqual(headers["x-forwarded-for"], "127.0.0.1")
                self.assertEqual(answers[1:], ["hello", "@200000", ""])
        self.server.wait_log(r"\[WS\] Hijacking connection for WebSocket: ws\.test -> ws://127\.0\.0\.1:%d/room"
                             % ECHO_PORT)

    def test_bytes_behind_the_handshake_reach_the_upstream(self):
        c = Conn()
        mask = b"\x01\x02\x03\x04"
        early = bytes([0x81, 0x80 | 5]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(b"early"))
        head = c.handshake(b"/chat", early)
        self.assertTrue(head.startswith(b"HTTP/1.1 101 "), head)
        self.assertEqual(c.recv_text(), "early")
        c.close()

    def test_an_answer_other_than_101_is_relayed_and_both_connections_close(self):
        c = Conn()
        # No key: the upstream refuses the handshake. The request behind it is never served.
        c.send(b"GET /chat HTTP/1.1\r\nHost: ws.test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"
               b"GET /index.html HTTP/1.1\r\nHost: ws.test\r\n\r\n")
        data = c.read_to_close()
        c.close()
        head, body = data.split(b"\r\n\r\n", 1)
        self.assertRegex(head, rb"^HTTP/1\.1 4\d\d ")
        self.assertIn(b"\r\nConnection: close", head)
        self.assertIn(b"Sec-WebSocket-Key", body)  # the upstream's own explanation
        self.assertNotIn(b"<p>plain</p>", data)
        self.server.wait_log(r"\[WS\] Backend did not switch protocols \(127\.0\.0\.1:%d\): status 4\d\d" % ECHO_PORT)
        self.assertEqual(settle(self.open_connections_at_upstream, 1), 1)

    def test_an_unreachable_upstream_gives_502_and_a_log_line(self):
        # Nothing listens on the first; the second is dialled over TLS, which the plain echo server cannot speak.
        for path, line in ((b"/down", r"\[WS\] Backend connect error \(127\.0\.0\.1:%d\): dial tcp 127\.0\.0\.1:%d: "
                                      r"Connection refused" % (DOWN_PORT, DOWN_PORT)),
                           (b"/secure", r"\[WS\] Backend connect error \(127\.0\.0\.1:%d\): tls handshake with "
                                        r"127\.0\.0\.1:%d" % (ECHO_PORT, ECHO_PORT))):
            with self.subTest(path=path):
                c = Conn()
                c.send(b"GET " + path + b" HTTP/1.1\r\nHost: ws.test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n")
                data = c.read_to_close()
                c.close()
                self.assertTrue(data.startswith(b"HTTP/1.1 502 Bad Gateway\r\n"), data)
                self.assertIn(b"\r\nContent-Length: 0\r\n", data)
                self.assertTrue(data.endswith(b"\r\n\r\n"), data)
                self.server.wait_log(line)
        self.assertEqual(h.request("/", host="ws.test").status, 200)

    def test_an_upstream_that_vanishes_mid_copy_ends_the_clients_connection(self):
        fragile = start_peer(FRAGILE_PORT)
        try:
            c = Conn()
            self.assertTrue(c.handshake(b"/fragile").startswith(b"HTTP/1.1 101 "))
            c.send_text("one")
            self.assertEqual(c.recv_text(), "one")
            fragile.send_signal(signal.SIGKILL)
            c.read_to_close()  # fails the test if the server keeps the connection open
            c.close()
        finally:
            stop_peer(fragile)
        self.assertEqual(h.request("/", host="ws.test").status, 200)

    def test_a_client_that_vanishes_mid_copy_ends_the_upstreams_connection(self):
        c = Conn()
        self.assertTrue(c.handshake(b"/chat").startswith(b"HTTP/1.1 101 "))
        c.send_text("two")
        self.assertEqual(c.recv_text(), "two")
        self.assertEqual(self.open_connections_at_upstream(), 2)  # this one and the one asking
        c.vanish()
        self.assertEqual(settle(self.open_connections_at_upstream, 1), 1)

    def test_an_http2_request_cannot_ask_for_an_upgrade(self):
        # HTTP/2 forbids the connection-specific fields: the stream is refused
        # and the connection goes on serving.
        out = subprocess.run(["nghttp", "-v", "-H", "upgrade: websocket", "https://ws.test/chat"],
                             capture_output=True, timeout=30).stdout.decode()
        self.assertIn("RST_STREAM", out)
        self.assertNotIn(":status: 101", out)
        done = subprocess.run(["curl", "-sk", "--http2", "--resolve", "ws.test:443:127.0.0.1",
                               "-o", "/dev/null", "-w", "%{http_version} %{http_code}",
                               "https://ws.test/"], capture_output=True, timeout=30)
        self.assertEqual(done.stdout.decode(), "2 200")

    def test_no_socket_is_left_behind(self):
        pid = self.server.proc.pid

        def every_way_a_pass_through_ends():
            talk("ws://ws.test/chat", 80, "x")
            talk("wss://ws.test/chat", 443, "y")
            h.raw(b"GET /down HTTP/1.1\r\nHost: ws.test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n")
            h.raw(b"GET /chat HTTP/1.1\r\nHost: ws.test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n")
            c = Conn()
            c.handshake(b"/chat")
            c.vanish()

        # The first round opens what the server keeps for good (session caches, files read once).
        every_way_a_pass_through_ends()
        time.sleep(0.5)
        before = len(open_sockets(pid))
        for _ in range(5):
            every_way_a_pass_through_ends()
        self.assertEqual(settle(lambda: len(open_sockets(pid)), before), before)
        self.assertNotIn("[PANIC]", self.server.log())

if __name__ == "__main__":
    unittest.main()
