"""End-to-end harness: the real torvane-web binary with seeded files and
databases, driven by real clients. Used from inside ns_main.py's namespace."""
import http.client
import json
import os
import re
import shutil
import socket
import sqlite3
import ssl
import subprocess
import time

BINARY = os.environ.get("TORVANE_BINARY", "build/torvane-web")
BASE = "/home/root/torvane"
CONFIG_DIR = BASE + "/config"
USERS_DIR = BASE + "/users"
CERTS_DIR = BASE + "/certs"
CHALLENGE_DIR = BASE + "/acme-challenges"


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # list of (name, value) as received
        self.body = body

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def header_values(self, name):
        return [v for k, v in self.headers if k.lower() == name.lower()]

    @property
    def text(self):
        return self.body.decode("utf-8", "replace")


def reset_home():
    """An empty /home/root/torvane (and nothing else under /home)."""
    for entry in os.listdir("/home"):
        shutil.rmtree(os.path.join("/home", entry), ignore_errors=True)
    for d in (CONFIG_DIR, USERS_DIR, CERTS_DIR, CHALLENGE_DIR):
        os.makedirs(d, exist_ok=True)


def main_db():
    db = sqlite3.connect(os.path.join(CONFIG_DIR, "torvane-web.db"))
    db.execute("CREATE TABLE IF NOT EXISTS domain (bucket TEXT, domain TEXT, value TEXT, "
               "parent_domain TEXT, owner TEXT, PRIMARY KEY(bucket, domain))")
    return db


def put(bucket, key, value, parent="", owner=""):
    with main_db() as db:
        db.execute("INSERT OR REPLACE INTO domain (bucket, domain, value, parent_domain, owner) VALUES (?,?,?,?,?)",
                   (bucket, key, value, parent, owner))


def put_domain(name, record):
    """Stores a record the way the panel does: owner and parent in their columns."""
    record = dict(record)
    owner = record.pop("owner", "") if isinstance(record.get("owner", ""), str) else ""
    parent = record.pop("parent_domain", "") if isinstance(record.get("parent_domain", ""), str) else ""
    record.pop("is_subdomain", None)
    put("Domains", name.lower(), json.dumps(record), parent, owner)


def put_web_setting(key, value):
    put("Config", key, value)


def write_user(owner, data):
    with open(os.path.join(USERS_DIR, owner + ".json"), "w") as f:
        f.write(data if isinstance(data, str) else json.dumps(data))


def write_server_config(data):
    with open(os.path.join(CONFIG_DIR, "serverconfig.json"), "w") as f:
        f.write(data if isinstance(data, str) else json.dumps(data))


def make_cert(name, directory=None):
    """A self-signed ECDSA P-256 certificate for name in the certificate directory."""
    d = os.path.join(CERTS_DIR, directory or name)
    os.makedirs(d, mode=0o700, exist_ok=True)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", os.path.join(d, "privkey.pem"), "-out", os.path.join(d, "fullchain.pem"),
                    "-subj", "/CN=" + name, "-days", "2", "-addext", "subjectAltName=DNS:" + name],
                   check=True, capture_output=True)
    return d


def write(path, data):
    """A file with the given text or bytes, its directories made as needed."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def start_php_fpm(conf_path, conf, sockets):
    """A real php-fpm master with the given configuration, in the
    foreground; returns once every named socket in /var/run/php exists."""
    write(conf_path, conf)
    fpm = subprocess.Popen(["php-fpm8.2", "-R", "-F", "-y", conf_path],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.time() + 15
    for sock in sockets:
        while not os.path.exists("/var/run/php/" + sock):
            if time.time() > deadline or fpm.poll() is not None:
                raise RuntimeError("php-fpm did not start")
            time.sleep(0.05)
    return fpm


def start_single_pool(name, children=2):
    """A real php-fpm master with one static pool, run as root, on the socket
    of PHP 8.2 sites (/var/run/php/php8.2-fpm.sock)."""
    conf = ("[global]\npid = /run/php/{name}-fpm.pid\nerror_log = /run/php/{name}-fpm.log\ndaemonize = no\n\n"
            "[{name}]\nuser = root\ngroup = root\nlisten = /var/run/php/php8.2-fpm.sock\n"
            "pm = static\npm.max_children = {children}\n").format(name=name, children=children)
    return start_php_fpm("/run/php/%s-fpm.conf" % name, conf, ("php8.2-fpm.sock",))


def port_open(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=0.2):
            return True
    except OSError:
        return False


class Server:
    """The real binary, started without options, its standard error captured."""

    def __init__(self):
        self.proc = None
        self.log_path = os.path.join(os.environ.get("TORVANE_E2E_ROOT", "/tmp"), "server-%d.log" % time.monotonic_ns())

    def start(self, wait_ports=(80, 443)):
        self.log_file = open(self.log_path, "wb")
        self.proc = subprocess.Popen([BINARY], stdout=self.log_file, stderr=self.log_file, cwd="/")
        deadline = time.time() + 30
        while time.time() < deadline:
            if self.proc.poll() is not None:
                return self
            if all(port_open(p) for p in wait_ports):
                return self
            time.sleep(0.05)
        raise RuntimeError("server did not open its ports:\n" + self.log())

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.proc:
            self.log_file.close()

    def wait_exit(self, timeout=10):
        return self.proc.wait(timeout=timeout)

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    # The server's logger writes from a thread of its own, so a line may reach
    # the file after the client already has its answer: tests wait for the
    # lines they expect, up to a deadline, and never read the log just once.
    def wait_log(self, pattern, timeout=10, count=1):
        """Waits until `pattern` matches the log `count` times; gives the log."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            text = self.log()
            if len(re.findall(pattern, text)) >= count:
                return text
            time.sleep(0.05)
        raise AssertionError("log line %r not seen %d times; log:\n%s" % (pattern, count, self.log()))

    def wait_line(self, line, count=1, timeout=10):
        """Waits until the log holds the message `line` (without its date and
        time) at least `count` times; gives the messages."""
        def enough():
            lines = self.log_lines()
            return lines if lines.count(line) >= count else None

        return wait_until(enough, lambda: "%d x log line %r; log:\n%s" % (count, line, self.log()), timeout)

    def log_lines(self):
        """Messages without the date and time."""
        out = []
        for line in self.log().splitlines():
            m = re.match(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$", line)
            out.append(m.group(1) if m else line)
        return out


def wait_until(probe, what, timeout=10):
    """Polls probe() until it gives something true, and gives that; past the
    deadline the test fails, naming what it waited for (`what` may be a
    function, called then, to describe the state at the failure)."""
    deadline = time.time() + timeout
    while True:
        got = probe()
        if got:
            return got
        if time.time() > deadline:
            raise AssertionError("not seen within %d s: %s" % (timeout, what() if callable(what) else what))
        time.sleep(0.05)


def client_tls_context():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def request(path, host="example.com", port=None, tls=False, method="GET", headers=None, body=None, sni=None,
            timeout=10):
    """One request on a new connection; the Host header is sent as given."""
    port = port or (443 if tls else 80)
    if tls:
        conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=timeout, context=client_tls_context())
        server_name = sni if sni is not None else host.split(":")[0]
        conn._tunnel_host = None

        def connect(c=conn, name=server_name):
            sock = socket.create_connection((c.host, c.port), c.timeout)
            c.sock = c._context.wrap_socket(sock, server_hostname=name)

        conn.connect = connect
    else:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
    conn.putheader("Host", host)
    for k, v in (headers or {}).items():
        conn.putheader(k, v)
    if body is not None:
        conn.putheader("Content-Length", str(len(body)))
    conn.endheaders(body)
    resp = conn.getresponse()
    data = resp.read()
    out = Response(resp.status, resp.getheaders(), data)
    conn.close()
    return out


def raw(data, port=80, timeout=5, tls=False, sni="example.com"):
    """Sends bytes as they are and reads until the server closes or goes quiet."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    if tls:
        sock = client_tls_context().wrap_socket(sock, server_hostname=sni)
    sock.sendall(data)
    chunks = []
    try:
        while True:
            b = sock.recv(65536)
            if not b:
                break
            chunks.append(b)
    except (socket.timeout, ConnectionResetError):
        pass
    sock.close()
    return b"".join(chunks)


def openssl_client(*args, sni="example.com", data=b"", timeout=10):
    """openssl s_client against port 443; gives its combined output."""
    cmd = ["openssl", "s_client", "-connect", "127.0.0.1:443"]
    if sni:
        cmd += ["-servername", sni]
    cmd += list(args)
    p = subprocess.run(cmd, input=data, capture_output=True, timeout=timeout)
    return (p.stdout + p.stderr).decode("utf-8", "replace")


def add_host_names(*names, address="127.0.0.1"):
    """Makes names resolve to a loopback address through the private /etc/hosts."""
    with open("/etc/hosts", "a") as f:
        for name in names:
            f.write("%s %s\n" % (address, name))


def make_test_ca(directory):
    """A certificate authority of the test's own; gives (cert path, key path)."""
    os.makedirs(directory, exist_ok=True)
    cert, key = os.path.join(directory, "ca.pem"), os.path.join(directory, "ca.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", cert, "-subj", "/CN=Torvane test CA", "-days", "2",
                    "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"],
                   check=True, capture_output=True)
    return cert, key


def issue_cert(ca, name, directory):
    """A server certificate for name signed by the test CA; gives (cert path, key path)."""
    ca_cert, ca_key = ca
    cert, key, csr = (os.path.join(directory, name + ext) for ext in (".pem", ".key", ".csr"))
    subprocess.run(["openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", csr, "-subj", "/CN=" + name], check=True, capture_output=True)
    ext = os.path.join(directory, name + ".ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:%s\nextendedKeyUsage=serverAuth\n" % name)
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key, "-CAcreateserial",
                    "-out", cert, "-days", "2", "-extfile", ext], check=True, capture_output=True)
    return cert, key


def trust_ca_system_wide(ca_cert, directory):
    """Adds the CA to the system's trusted roots inside this mount namespace
    only: a copy of the bundle with the CA appended is mounted over it."""
    bundle = "/etc/ssl/certs/ca-certificates.crt"
    copy = os.path.join(directory, "ca-certificates.crt")
    with open(copy, "wb") as out:
        with open(bundle, "rb") as f:
            out.write(f.read())
        with open(ca_cert, "rb") as f:
            out.write(b"\n" + f.read())
    subprocess.run(["mount", "--bind", copy, bundle], check=True)


def start_nginx(directory, http_block):
    """A real nginx in the foreground with the given http{} contents; returns
    once it has written its pid file."""
    os.makedirs(directory, exist_ok=True)
    conf = os.path.join(directory, "nginx.conf")
    pid = os.path.join(directory, "nginx.pid")
    temp = "".join("%s_temp_path %s/%s;\n" % (k, directory, k) for k in ("client_body", "proxy", "fastcgi", "uwsgi",
                                                                         "scgi"))
    write(conf, "user root;\nworker_processes 1;\npid %s;\nerror_log %s/error.log;\nevents {}\n"
                "http {\naccess_log off;\n%s%s\n}\n" % (pid, directory, temp, http_block))
    proc = subprocess.Popen(["nginx", "-c", conf, "-g", "daemon off;"], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    deadline = time.time() + 15
    while not os.path.exists(pid):
        if time.time() > deadline or proc.poll() is not None:
            raise RuntimeError("nginx did not start")
        time.sleep(0.05)
    return proc
