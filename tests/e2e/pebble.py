"""A real ACME CA (Debian's pebble) inside the test's namespace, reached the way
a deployment reaches the production CA: the production host name resolves to
pebble's own loopback address through the private /etc/hosts, port 443 of that
address is redirected to pebble, and pebble's TLS certificate is issued by a
test root that is bind-mounted over the system trust store."""
import json
import os
import subprocess
import time
import urllib.request
import ssl

PRODUCTION_HOST = "acme-v02.api.letsencrypt.org"
ADDRESS = "127.0.0.2"
PORT = 14000
MANAGEMENT_PORT = 15000
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


class Pebble:
    def __init__(self, workdir, names=("example.com", "www.example.com")):
        self.dir = os.path.join(workdir, "pebble")
        os.makedirs(self.dir, exist_ok=True)
        self.names = names
        self.proc = None
        self.log_path = os.path.join(self.dir, "pebble.log")

    # ---- set-up -----------------------------------------------------------------

    def _make_tls_files(self):
        d = self.dir
        _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                 "root.key", "-out", "root.pem", "-subj", "/CN=pebble test trust root", "-days", "2", cwd=d)
        with open(os.path.join(d, "san.ext"), "w") as f:
            f.write("subjectAltName=DNS:%s,IP:%s\n" % (PRODUCTION_HOST, ADDRESS))
        _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "tls.key",
                 "-out", "tls.csr", "-subj", "/CN=" + PRODUCTION_HOST, cwd=d)
        _openssl("x509", "-req", "-in", "tls.csr", "-CA", "root.pem", "-CAkey", "root.key", "-CAcreateserial",
                 "-out", "tls.pem", "-days", "2", "-extfile", "san.ext", cwd=d)

    def _trust_root(self):
        """The namespace's trust store: the machine's roots plus the test root."""
        bundle = os.path.join(self.dir, "ca-bundle.crt")
        with open(bundle, "wb") as out:
            if os.path.exists(SYSTEM_BUNDLE):
                with open(SYSTEM_BUNDLE, "rb") as f:
                    out.write(f.read())
            with open(os.path.join(self.dir, "root.pem"), "rb") as f:
                out.write(f.read())
        os.makedirs(os.path.dirname(SYSTEM_BUNDLE), exist_ok=True)
        if not os.path.exists(SYSTEM_BUNDLE):
            open(SYSTEM_BUNDLE, "a").close()
        subprocess.run(["mount", "--bind", bundle, SYSTEM_BUNDLE], check=True)

    def _resolve_names(self):
        with open("/etc/hosts", "a") as f:
            f.write("%s %s\n" % (ADDRESS, PRODUCTION_HOST))
            for name in self.names:
                f.write("127.0.0.1 %s\n" % name)

    def redirect_443(self, port=PORT):
        """Port 443 of pebble's address goes to the given port (pebble's own by
        default), so that the server's own listener on all addresses keeps
        port 443."""
        subprocess.run(["nft", "delete", "table", "ip", "acme_test"], capture_output=True)
        rules = ("table ip acme_test {\n"
                 "  chain out {\n    type nat hook output priority -100;\n    ip daddr %s tcp dport 443 dnat to %s:%d\n  }\n"
                 "}\n" % (ADDRESS, ADDRESS, port))
        subprocess.run(["nft", "-f", "-"], input=rules.encode(), check=True)

    def start(self, nonce_reject_percent=15):
        subprocess.run(["ip", "addr", "add", ADDRESS + "/8", "dev", "lo"], capture_output=True)
        self._make_tls_files()
        self._trust_root()
        self._resolve_names()
        self.redirect_443()
        config = {"pebble": {
            "listenAddress": "%s:%d" % (ADDRESS, PORT),
            "managementListenAddress": "%s:%d" % (ADDRESS, MANAGEMENT_PORT),
            "certificate": os.path.join(self.dir, "tls.pem"),
            "privateKey": os.path.join(self.dir, "tls.key"),
            "httpPort": 80,
            "tlsPort": 443,
            "ocspResponderURL": "",
            "externalAccountBindingRequired": False,
        }}
        path = os.path.join(self.dir, "pebble-config.json")
        with open(path, "w") as f:
            json.dump(config, f)
        env = dict(os.environ, PEBBLE_VA_NOSLEEP="1", PEBBLE_WFE_NONCEREJECT=str(nonce_reject_percent))
        self.log_file = open(self.log_path, "wb")
        self.proc = subprocess.Popen(["pebble", "-config", path], stdout=self.log_file, stderr=self.log_file,
                                     env=env, cwd=self.dir)
        deadline = time.time() + 20
        while time.time() < deadline:
            try:
                self.get("https://%s/dir" % PRODUCTION_HOST)
                return self
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("pebble did not start:\n" + self.log())

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        subprocess.run(["nft", "delete", "table", "ip", "acme_test"], capture_output=True)

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    # ---- use ----------------------------------------------------------------------

    def get(self, url):
        ctx = ssl.create_default_context(cafile=os.path.join(self.dir, "root.pem"))
        with urllib.request.urlopen(url, context=ctx, timeout=5) as r:
            return r.read()

    def issuing_root(self):
        """The root that pebble signs issued certificates with (PEM)."""
        ctx = ssl.create_default_context(cafile=os.path.join(self.dir, "root.pem"))
        ctx.check_hostname = False
        url = "https://%s:%d/roots/0" % (ADDRESS, MANAGEMENT_PORT)
        with urllib.request.urlopen(url, context=ctx, timeout=5) as r:
            return r.read()


FRONT_PORT = 14443

# How the front answers for the CA, by behaviour under test.
_FRONT_LOCATIONS = {
    # The production directory path, which pebble serves at /dir.
    "ca": "location = /directory { proxy_pass https://%(ca)s/dir; }\n",
    # A CA that takes seconds to send its directory.
    "slow": "location = /directory { proxy_pass https://%(ca)s/dir; limit_rate 100; }\n",
    # A directory that is not JSON.
    "garbage": "location = /directory { default_type application/json; return 200 '{\"newNonce\": [1, 2'; }\n",
    # Every certificate of the downloaded chain damaged on its way (a
    # location that sets a header must set Host again: it inherits none).
    "bad_chain": ("location = /directory { proxy_pass https://%(ca)s/dir; }\n"
                  "location ^~ /certZ/ { proxy_pass https://%(ca)s;\n"
                  "  proxy_set_header Host $host; proxy_set_header Accept-Encoding \"\";\n"
                  "  sub_filter_types *; sub_filter_once off; sub_filter 'MII' 'MIJ'; }\n"),
}


class Front:
    """nginx in front of pebble, reached on port 443 of the CA's address: the
    product asks for the production directory path, and a test can make the CA
    answer garbage, damage the chain, or be down."""

    def __init__(self, pebble):
        self.pebble = pebble
        self.dir = os.path.join(pebble.dir, "front")
        os.makedirs(os.path.join(self.dir, "tmp"), exist_ok=True)
        self.proc = None

    def start(self, behaviour="ca"):
        self.stop()
        d, p = self.dir, self.pebble.dir
        temp = " ".join("%s_temp_path %s/tmp/%s;" % (k, d, k) for k in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        locations = _FRONT_LOCATIONS[behaviour] % {"ca": "%s:%d" % (ADDRESS, PORT)}
        conf = ("daemon off; master_process on; worker_processes 1; user root;\n"
                "pid %(d)s/nginx.pid; error_log %(d)s/error.log;\n"
                "events { worker_connections 64; }\n"
                "http {\n  access_log %(d)s/access.log; %(temp)s\n"
                "  server {\n    listen %(addr)s:%(port)d ssl;\n"
                "    ssl_certificate %(p)s/tls.pem; ssl_certificate_key %(p)s/tls.key;\n"
                "    proxy_set_header Host $host; proxy_redirect off; proxy_http_version 1.1;\n"
                "    %(locations)s"
                "    location / { proxy_pass https://%(addr)s:%(ca_port)d; }\n  }\n}\n"
                % dict(d=d, p=p, temp=temp, addr=ADDRESS, port=FRONT_PORT, ca_port=PORT, locations=locations))
        conf_path = os.path.join(d, "nginx.conf")
        with open(conf_path, "w") as f:
            f.write(conf)
        self.proc = subprocess.Popen(["nginx", "-c", conf_path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.pebble.redirect_443(FRONT_PORT)
        deadline = time.time() + 15
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("nginx ended: " + open(os.path.join(d, "error.log")).read())
            try:
                self.pebble.get("https://%s/directory" % PRODUCTION_HOST)
                return self
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("the front did not start")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait()
        self.proc = None
