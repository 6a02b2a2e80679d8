"""Sites' .htaccess rules through the real binary and a real php8.2-fpm:
a WordPress-style site with pretty permalinks and the protective files that
upload, backup and cache plugins ship, a Laravel-style public/ front
controller, redirects, headers and the dot-file switch."""
import http.server
import json
import os
import threading
import shutil
import unittest

import harness as h

WP = "/home/wpuser/www"
LARAVEL = "/home/laravel/app"

# What WordPress writes for pretty permalinks.
WP_HTACCESS = """Header set X-Site wordpress
RewriteRule ^go/(.*)$ /landing/$1 [R=302,L]
Redirect 1000 /broken /x
# BEGIN WordPress
<IfModule mod_rewrite.c>
RewriteEngine On
RewriteRule .* - [E=HTTP_AUTHORIZATION:%{HTTP:Authorization}]
RewriteBase /
RewriteRule ^index\\.php$ - [L]
RewriteCond %{REQUEST_FILENAME} !-f
RewriteCond %{REQUEST_FILENAME} !-d
RewriteRule . /index.php [L]
</IfModule>
# END WordPress
<Files wp-config.php>
Require all denied
</Files>
"""

# The front controller stands in for WordPress's index.php (which needs a
# MySQL server): it shows how the request reached PHP.
FRONT_CONTROLLER = """<?php header('Content-Type: application/json');
echo json_encode(['script' => $_SERVER['SCRIPT_NAME'], 'uri' => $_SERVER['REQUEST_URI'],
                  'query' => $_SERVER['QUERY_STRING'], 'get' => $_GET, 'app' => getenv('APP') ?: basename(__DIR__)]);"""

UPLOADS_HTACCESS = "# Protect uploads from script execution\n<Files *.php>\ndeny from all\n</Files>\n"
BACKUP_HTACCESS = "deny from all\n"  # what backup plugins drop into their archive folder
CACHE_HTACCESS = """<IfModule mod_authz_core.c>
    Require all denied
</IfModule>
<IfModule !mod_authz_core.c>
    Order deny,allow
    Deny from all
</IfModule>
"""
LOGS_HTACCESS = "<Files ~ \"\\.(log|sql)$\">\nOrder allow,deny\nDeny from all\n</Files>\n"

LARAVEL_HTACCESS = """<IfModule mod_rewrite.c>
    <IfModule mod_negotiation.c>
        Options -MultiViews -Indexes
    </IfModule>

    RewriteEngine On

    # Handle Authorization Header
    RewriteCond %{HTTP:Authorization} .
    RewriteRule .* - [E=HTTP_AUTHORIZATION:%{HTTP:Authorization}]

    # Send Requests To Front Controller...
    RewriteCond %{REQUEST_FILENAME} !-d
    RewriteCond %{REQUEST_FILENAME} !-f
    RewriteRule ^ index.php [L]
</IfModule>
"""



write = h.write


def build_sites():
    h.reset_home()
    write(WP + "/.htaccess", WP_HTACCESS)
    write(WP + "/index.php", FRONT_CONTROLLER)
    write(WP + "/wp-config.php", "<?php echo 'DB_PASSWORD=secret';")
    write(WP + "/wp-admin/index.php", "<?php echo 'dashboard';")
    write(WP + "/wp-content/themes/t/style.css", "body{}")
    write(WP + "/wp-content/uploads/.htaccess", UPLOADS_HTACCESS)
    write(WP + "/wp-content/uploads/2024/05/photo.png", b"\x89PNG\r\n\x1a\n")
    write(WP + "/wp-content/uploads/2024/05/shell.php", "<?php echo 'pwned';")
    write(WP + "/wp-content/updraft/.htaccess", BACKUP_HTACCESS)
    write(WP + "/wp-content/updraft/backup_2024-db.gz", "dump")
    write(WP + "/wp-content/cache/.htaccess", CACHE_HTACCESS)
    write(WP + "/wp-content/cache/page/index.html", "<p>cached</p>")
    write(WP + "/wp-content/debug/.htaccess", LOGS_HTACCESS)
    write(WP + "/wp-content/debug/deep/debug.log", "secret log")
    write(WP + "/wp-content/debug/deep/readme.txt", "public note")
    h.put_domain("wp.test", {"domain": "wp.test", "owner": "wpuser", "app_path": "www", "php_version": "8.2"})

    write(LARAVEL + "/.env", "APP_KEY=secret")
    write(LARAVEL + "/public/.htaccess", LARAVEL_HTACCESS)
    write(LARAVEL + "/public/index.php", FRONT_CONTROLLER)
    write(LARAVEL + "/public/css/app.css", "main{}")
    write(LARAVEL + "/public/.well-known/security.txt", "Contact: x")
    write(LARAVEL + "/public/.config/app.json", "{}")
    h.put_domain("laravel.test", {"domain": "laravel.test", "owner": "laravel", "app_path": "app/public",
                                  "php_version": "8.2"})

    write("/home/proxied/site/.htaccess", "ProxyPass /api http://127.0.0.1:3000/v1\n"
                                          "ProxyPass /down http://127.0.0.1:3999/\n")
    h.put_domain("proxied.test", {"domain": "proxied.test", "owner": "proxied", "app_path": "site"})

    write("/home/dots/site/.htaccess", "Header set X-Torvane-Allow-Dotfile true\n")
    write("/home/dots/site/.config/app.json", '{"ok":true}')
    h.put_domain("dots.test", {"domain": "dots.test", "owner": "dots", "app_path": "site"})


def start_fpm():
    return h.start_single_pool("rules", children=2)


@unittest.skipUnless(shutil.which("php-fpm8.2"), "php-fpm8.2 is not installed")
class SiteRules(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        build_sites()
        cls.fpm = start_fpm()
        cls.server = h.Server().start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.fpm.terminate()
        cls.fpm.wait()

    def wp(self, path, **kw):
        return h.request(path, host="wp.test", **kw)

    def test_pretty_permalinks_reach_the_front_controller(self):
        for path, uri in (("/2024/05/hello-world/", "/2024/05/hello-world/"),
                          ("/category/news/?paged=2", "/category/news/?paged=2"),
                          ("/?p=42", "/?p=42")):
            with self.subTest(path=path):
                r = self.wp(path)
                self.assertEqual(r.status, 200, r.text)
                route = json.loads(r.body)
                self.assertEqual(route["script"], "/index.php")
                self.assertEqual(route["uri"], uri)
                self.assertEqual(r.header("X-Site"), "wordpress")
        self.assertEqual(json.loads(self.wp("/?p=42").body)["get"], {"p": "42"})
        self.server.wait_log(r"\[Htaccess\] MATCHED rule: Rewrite \.")

    def test_existing_files_and_directories_are_served_as_they_are(self):
        self.assertEqual(self.wp("/wp-admin/").body, b"dashboard")
        r = self.wp("/wp-content/themes/t/style.css")
        self.assertEqual((r.status, r.body), (200, b"body{}"))
        r = self.wp("/wp-content/uploads/2024/05/photo.png")
        self.assertEqual((r.status, r.header("Content-Type")), (200, "image/png"))

    def test_protective_files_of_applications_and_plugins_deny(self):
        for path in ("/wp-config.php",
                     "/wp-content/uploads/2024/05/shell.php",
                     "/wp-content/uploads/2024/05/shell.php/x",
                     "/wp-config.php/x",
                     "/wp-content/updraft/backup_2024-db.gz",
                     "/wp-content/updraft/",
                     "/wp-content/cache/page/",
                     "/wp-content/cache/page/index.html",
                     "/wp-content/debug/deep/debug.log"):
            with self.subTest(path=path):
                r = self.wp(path)
                self.assertEqual(r.status, 403)
                self.assertEqual(r.body, b"Access Denied (Rule Matched)")
        self.assertEqual(self.wp("/wp-content/debug/deep/readme.txt").body, b"public note")

    def test_redirects_carry_captures_percent_encoded(self):
        # The decoded path feeds the capture; the Location is encoded again.
        r = self.wp("/go/a%20b%C3%BC?x=1")
        self.assertEqual(r.status, 302)
        self.assertEqual(r.header("Location"), "/landing/a%20b%C3%BC")

    def test_a_status_that_cannot_be_sent_is_an_internal_error(self):
        r = self.wp("/broken")
        self.assertEqual(r.status, 500)
        self.assertIsNone(r.header("Location"))

    def test_laravel_front_controller(self):
        get = lambda path: h.request(path, host="laravel.test")
        r = get("/users/5?tab=posts")
        self.assertEqual(r.status, 200, r.text)
        route = json.loads(r.body)
        self.assertEqual((route["script"], route["uri"], route["get"]), ("/index.php", "/users/5?tab=posts",
                                                                         {"tab": "posts"}))
        self.assertEqual(get("/css/app.css").body, b"main{}")
        self.assertEqual(get("/.well-known/security.txt").body, b"Contact: x")
        self.assertEqual(get("/.config/app.json").status, 403)  # the dot-file policy still holds

    def test_a_rule_can_lift_the_dot_file_policy_without_the_header_leaking(self):
        r = h.request("/.config/app.json", host="dots.test")
        self.assertEqual((r.status, r.body), (200, b'{"ok":true}'))
        self.assertIsNone(r.header("X-Torvane-Allow-Dotfile"))


if __name__ == "__main__":
    unittest.main()


class EchoUpstream(http.server.BaseHTTPRequestHandler):
    """An application behind a proxy_pass rule: it answers with what reached it."""

    def do_GET(self):
        seen = {"path": self.path}
        for name in ("Host", "X-Real-Ip", "X-Forwarded-For", "X-Forwarded-Proto", "X-Forwarded-Host"):
            seen[name] = self.headers.get(name)
        body = json.dumps(seen).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class ProxyRules(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        build_sites()
        cls.upstream = http.server.ThreadingHTTPServer(("127.0.0.1", 3000), EchoUpstream)
        threading.Thread(target=cls.upstream.serve_forever, daemon=True).start()
        cls.server = h.Server().start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.upstream.shutdown()

    def test_proxy_pass_sends_the_request_to_the_upstream_path_with_forwarding_headers(self):
        r = h.request("/api/users?page=2", host="proxied.test", headers={"Connection": "X-Real-Ip"})
        self.assertEqual(r.status, 200, r.text)
        self.assertEqual(json.loads(r.text), {
            "path": "/v1?page=2", "Host": "proxied.test", "X-Real-Ip": "127.0.0.1",
            "X-Forwarded-For": "127.0.0.1, 127.0.0.1", "X-Forwarded-Proto": "http",
            "X-Forwarded-Host": "proxied.test"})

    def test_an_upstream_that_is_down_gives_502(self):
        r = h.request("/down/x", host="proxied.test")
        self.assertEqual(r.status, 502)
        self.assertEqual(r.body, b"")
        self.server.wait_log(r"http: proxy error: ")
