"""Exact-frame HTTP/2 clients for http2_test: each scenario drives the test
server with the h2 package and prints what it saw, one fact per line, for
the C++ test to check.

Usage: http2_frames.py SCENARIO PORT [ARGS...]
"""
import socket
import ssl
import sys
import time

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.settings


def tls_socket(port):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["h2"])
    raw = socket.create_connection(("127.0.0.1", port), timeout=30)
    sock = ctx.wrap_socket(raw, server_hostname="localhost")
    assert sock.selected_alpn_protocol() == "h2", sock.selected_alpn_protocol()
    return sock


class Client:
    def __init__(self, port, settings=None):
        self.sock = tls_socket(port)
        config = h2.config.H2Configuration(client_side=True, header_encoding="utf-8")
        self.conn = h2.connection.H2Connection(config=config)
        self.conn.initiate_connection()
        if settings:
            self.conn.update_settings(settings)
        self.flush()
        self.events = []
        self.bodies = {}
        self.ended = set()
        self.reset = {}
        self.responses = {}
        self.terminated = None
        self.closed = False
        self.remote_settings = {}
        self.manual_window = False
        self.pings = 0

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def request(self, path, method="GET", headers=(), body=None, end=True):
        sid = self.conn.get_next_available_stream_id()
        hdrs = [(":method", method), (":scheme", "https"), (":authority", "localhost"), (":path", path)]
        hdrs += list(headers)
        self.conn.send_headers(sid, hdrs, end_stream=end and body is None)
        if body is not None:
            self.send_body(sid, body, end=end)
        self.flush()
        return sid

    def send_body(self, sid, body, end=True):
        while body:
            window = min(self.conn.local_flow_control_window(sid), self.conn.max_outbound_frame_size)
            if window <= 0:
                self.pump(lambda: self.conn.local_flow_control_window(sid) > 0 or sid in self.reset)
                if sid in self.reset:
                    return
                continue
            self.conn.send_data(sid, body[:window])
            body = body[window:]
            self.flush()
        if end:
            self.conn.end_stream(sid)
            self.flush()

    def pump(self, until, timeout=30):
        """Reads and handles frames until until() holds or the connection ends."""
        deadline = time.time() + timeout
        while not until():
            if self.closed:
                return
            if time.time() > deadline:
                raise TimeoutError("condition not reached")
            try:
                data = self.sock.recv(65536)
            except (ConnectionResetError, ssl.SSLError, OSError):
                data = b""
            if not data:
                self.closed = True
                return
            for event in self.conn.receive_data(data):
                self.handle(event)
            self.flush()

    def handle(self, event):
        self.events.append(event)
        if isinstance(event, h2.events.ResponseReceived):
            self.responses[event.stream_id] = dict(event.headers)
        elif isinstance(event, h2.events.DataReceived):
            self.bodies.setdefault(event.stream_id, bytearray()).extend(event.data)
            if not self.manual_window and event.flow_controlled_length:
                self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
        elif isinstance(event, h2.events.StreamEnded):
            self.ended.add(event.stream_id)
        elif isinstance(event, h2.events.StreamReset):
            self.reset[event.stream_id] = event.error_code
        elif isinstance(event, h2.events.PingAckReceived):
            self.pings += 1
        elif isinstance(event, h2.events.ConnectionTerminated):
            self.terminated = event.error_code
        elif isinstance(event, h2.events.RemoteSettingsChanged):
            for key, change in event.changed_settings.items():
                self.remote_settings[key] = change.new_value

    def wait_end(self, sid):
        self.pump(lambda: sid in self.ended or sid in self.reset or self.terminated is not None)

    def body(self, sid):
        return bytes(self.bodies.get(sid, b""))


def error_name(code):
    try:
        return h2.errors.ErrorCodes(code).name
    except ValueError:
        return str(code)


def scenario_settings(port):
    """The server's SETTINGS, and a PING answered."""
    c = Client(port)
    c.pump(lambda: h2.settings.SettingCodes.MAX_HEADER_LIST_SIZE in c.remote_settings)
    print("max_header_list_size", c.remote_settings[h2.settings.SettingCodes.MAX_HEADER_LIST_SIZE])
    print("max_concurrent_streams", c.remote_settings.get(h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS))
    c.conn.ping(b"12345678")
    c.flush()
    c.pump(lambda: any(isinstance(e, h2.events.PingAckReceived) for e in c.events))
    print("ping acknowledged")


def scenario_bad_preface(port):
    """Bytes that are not the HTTP/2 preface on an h2 connection."""
    sock = tls_socket(port)
    sock.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
    data = b""
    sock.settimeout(30)
    while True:
        try:
            chunk = sock.recv(65536)
        except (ConnectionResetError, ssl.SSLError, OSError):
            break
        if not chunk:
            break
        data += chunk
    # The server's frames, read with a client-side decoder.
    conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    code = None
    try:
        for event in conn.receive_data(data):
            if isinstance(event, h2.events.ConnectionTerminated):
                code = event.error_code
    except Exception as e:  # noqa: BLE001 - anything undecodable is reported
        print("undecodable", type(e).__name__)
    print("closed")
    print("goaway", error_name(code) if code is not None else "none")


def scenario_header_list(port, count, size):
    """A request with count fields of size bytes each."""
    count, size = int(count), int(size)
    c = Client(port)
    # Literal strings, not Huffman codes: each field goes out at its full
    # size, and encoding a megabyte stays quick.
    encode = c.conn.encoder.encode
    c.conn.encoder.encode = lambda headers, huffman=True: encode(headers, huffman=False)
    headers = [("x-field-%d" % i, "v" * size) for i in range(count)]
    sid = c.request("/headers", headers=headers)
    c.wait_end(sid)
    if c.terminated is not None:
        print("goaway", error_name(c.terminated))
    elif sid in c.reset:
        print("reset", error_name(c.reset[sid]))
    else:
        print("status", c.responses[sid][":status"])
        print("body", c.body(sid).decode())


def scenario_reset_mid_body(port):
    """Half a body, then RST_STREAM; the connection still serves."""
    c = Client(port)
    sid = c.request("/bodyread", method="POST", headers=[("content-length", "100000")], end=False)
    c.conn.send_data(sid, b"x" * 1000)
    c.flush()
    time.sleep(0.2)
    c.conn.reset_stream(sid, h2.errors.ErrorCodes.CANCEL)
    c.flush()
    next_sid = c.request("/small")
    c.wait_end(next_sid)
    print("next status", c.responses[next_sid][":status"])


def scenario_zero_window(port, size):
    """Nothing may flow while the client's window is shut; the handler waits
    instead of queueing its whole body. Then the window opens and all arrives."""
    size = int(size)
    c = Client(port, settings={h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0})
    c.manual_window = True
    big = c.request("/stream?size=%d&chunk=16384" % size)
    c.pump(lambda: big in c.responses)
    print("headers received")

    def progress():
        sid = c.request("/progress")
        c.conn.increment_flow_control_window(4096, stream_id=sid)
        c.flush()
        c.wait_end(sid)
        c.conn.increment_flow_control_window(len(c.body(sid)))  # the connection's share back
        c.flush()
        return int(c.body(sid))

    last, same = -1, 0
    for _ in range(200):
        value = progress()
        same = same + 1 if value == last and value > 0 else 0
        last = value
        if same >= 3:
            break
        time.sleep(0.05)
    print("data before window", len(c.body(big)))
    print("stalled at", last)

    c.conn.increment_flow_control_window(1 << 20, stream_id=big)
    c.conn.increment_flow_control_window(1 << 20)
    c.flush()
    received = 0

    def on_data():
        nonlocal received
        got = len(c.body(big))
        if got > received and big not in c.ended and big not in c.reset:
            c.conn.increment_flow_control_window(got - received, stream_id=big)
            c.conn.increment_flow_control_window(got - received)
            c.flush()
            received = got
        return big in c.ended or big in c.reset

    c.pump(on_data, timeout=120)
    body = c.body(big)
    print("received", len(body))
    print("pattern ok", body == pattern(size))


def pattern(size):
    unit = bytes(range(256))
    return (unit * (size // 256 + 1))[:size]


def scenario_concurrent(port):
    """A handler that waits does not hold up the others on the connection."""
    c = Client(port)
    slow = c.request("/wait")
    fast = c.request("/small")
    c.wait_end(fast)
    print("fast done while slow open", fast in c.ended and slow not in c.ended)
    release = c.request("/release")
    c.wait_end(release)
    c.wait_end(slow)
    print("slow status", c.responses[slow][":status"])


def scenario_unread_body(port):
    """A handler that does not read holds only its own stream's window."""
    c = Client(port)
    stuck = c.request("/wait", method="POST", end=False)
    c.send_body(stuck, b"a" * 65535, end=False)
    print("stuck window", c.conn.local_flow_control_window(stuck))
    data = pattern(200000)
    echo = c.request("/echo", method="POST", body=data)
    c.wait_end(echo)
    print("echo ok", c.body(echo) == data)
    print("stuck window after", c.conn.local_flow_control_window(stuck))
    release = c.request("/release")
    c.wait_end(release)
    c.wait_end(stuck)
    print("stuck status", c.responses[stuck][":status"], "reset", error_name(c.reset.get(stuck, 0)))
    # The unread bytes went back to the connection window: more bodies fit.
    for i in range(3):
        sid = c.request("/echo", method="POST", body=data)
        c.wait_end(sid)
        print("echo again", c.body(sid) == data)


def scenario_trailers(port):
    """A body without Content-Length, ended by trailers."""
    c = Client(port)
    sid = c.request("/echo", method="POST", end=False)
    c.send_body(sid, b"hello ", end=False)
    c.send_body(sid, b"world", end=False)
    c.conn.send_headers(sid, [("x-checksum", "abc")], end_stream=True)
    c.flush()
    c.wait_end(sid)
    print("status", c.responses[sid][":status"])
    print("body", c.body(sid).decode())
    info = c.request("/info", method="POST", end=False)
    c.send_body(info, b"12345", end=True)
    c.wait_end(info)
    print([l for l in c.body(info).decode().splitlines() if l.startswith("contentLength")][0])


def scenario_expect_continue(port):
    """The body follows only the interim 100 answer, sent at the first read."""
    c = Client(port)
    sid = c.request("/echo", method="POST", headers=[("expect", "100-continue")], end=False)
    c.pump(lambda: any(isinstance(e, h2.events.InformationalResponseReceived) for e in c.events))
    info = [e for e in c.events if isinstance(e, h2.events.InformationalResponseReceived)][0]
    print("interim", dict(info.headers)[":status"])
    c.send_body(sid, b"after continue", end=True)
    c.wait_end(sid)
    print("status", c.responses[sid][":status"], "body", c.body(sid).decode())


def scenario_forbidden_headers(port):
    """Connection-specific response fields never reach the client; h2 would
    refuse the stream if they did."""
    c = Client(port)
    sid = c.request("/forbidden")
    c.wait_end(sid)
    print("status", c.responses[sid][":status"])
    print("names", ",".join(sorted(k for k in c.responses[sid] if not k.startswith(":"))))
    print("x-ok", c.responses[sid].get("x-ok"))


def scenario_abort(port):
    c = Client(port)
    sid = c.request("/abort")
    c.wait_end(sid)
    print("received some", len(c.body(sid)) > 0)
    print("ended", sid in c.ended, "reset", error_name(c.reset.get(sid, 0)))


def scenario_gone(port, how):
    """The client goes away while the handler waits: by RST_STREAM or by closing."""
    c = Client(port)
    sid = c.request("/wait")
    time.sleep(0.3)
    if how == "reset":
        c.conn.reset_stream(sid, h2.errors.ErrorCodes.CANCEL)
        c.flush()
        other = c.request("/small")
        c.wait_end(other)
        print("other status", c.responses[other][":status"])
    else:
        c.sock.close()
    print("done")


def scenario_rapid_reset(port, count):
    """Streams reset as soon as their handlers (which ignore the reset) have
    started: they stay under the stream limit, and a client that goes on is
    sent away; another connection is served meanwhile."""
    c = Client(port)
    refused = 0
    try:
        for i in range(int(count)):
            if c.terminated is not None or c.closed:
                break
            sid = c.request("/hold")
            # The PING is answered after the HEADERS before it were read.
            c.conn.ping(b"%08d" % (i % 100000000))
            c.flush()
            c.pump(lambda: c.pings > i or sid in c.reset or c.terminated is not None)
            if sid in c.reset:
                refused += 1
            elif c.terminated is None and not c.closed:
                c.conn.reset_stream(sid, h2.errors.ErrorCodes.CANCEL)
                c.flush()
    except (OSError, ssl.SSLError):
        pass
    c.pump(lambda: c.terminated is not None)
    print("refused some", refused > 0)
    print("goaway", error_name(c.terminated) if c.terminated is not None else "none")
    other = Client(port)
    sid = other.request("/small")
    other.wait_end(sid)
    print("other status", other.responses.get(sid, {}).get(":status"))
    release = other.request("/release-holds")
    other.wait_end(release)
    print("released", other.responses.get(release, {}).get(":status"))


def scenario_idle(port):
    """A connection without requests ends with GOAWAY NO_ERROR."""
    c = Client(port)
    c.pump(lambda: c.terminated is not None, timeout=60)
    print("goaway", error_name(c.terminated) if c.terminated is not None else "none")
    c.pump(lambda: False, timeout=60)
    print("closed", c.closed)


def scenario_read_timeout(port):
    """Headers without the promised body: the stream is reset, the connection lives."""
    c = Client(port)
    sid = c.request("/bodyread", method="POST", end=False)
    c.pump(lambda: sid in c.reset or sid in c.ended, timeout=60)
    print("reset", error_name(c.reset.get(sid, 0)))
    other = c.request("/small")
    c.wait_end(other)
    print("other status", c.responses[other][":status"])


if __name__ == "__main__":
    name, port, args = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
    globals()["scenario_" + name.replace("-", "_")](port, *args)
    sys.stdout.flush()
