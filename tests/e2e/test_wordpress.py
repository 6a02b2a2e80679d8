"""WordPress (Debian's package) on a real MariaDB behind php8.2-fpm, through
the real binary: installed over HTTP, then pretty permalinks, canonical
redirects, WordPress's own 404 page, static assets, a login with its
cookies, and the uploads folder's protective rule file."""
import os
import re
import shutil
import subprocess
import time
import unittest
import urllib.parse

import harness as h

SITE = "/home/wpowner/www"
HOST = "wp.test"
SOCKET = "/run/mysqld/mysqld.sock"
PASSWORD = "correct horse battery staple"

# What WordPress writes into .htaccess when pretty permalinks are switched on.
WP_HTACCESS = """# BEGIN WordPress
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
"""

WP_CONFIG = """<?php
define('DB_NAME', 'wordpress');
define('DB_USER', 'wp');
define('DB_PASSWORD', 'wp-test-password');
define('DB_HOST', 'localhost:%s');
define('DB_CHARSET', 'utf8mb4');
define('DB_COLLATE', '');
$table_prefix = 'wp_';
define('WP_DEBUG', false);
define('DISABLE_WP_CRON', true);
define('AUTOMATIC_UPDATER_DISABLED', true);
define('WP_HTTP_BLOCK_EXTERNAL', true);
define('ABSPATH', __DIR__ . '/');
define('WP_CONTENT_DIR', __DIR__ . '/wp-content');
require_once ABSPATH . 'wp-settings.php';
""" % SOCKET



def start_mariadb(root):
    """A private MariaDB server on a unix socket, with an empty 'wordpress'
    database its user may change."""
    data = os.path.join(root, "mariadb")
    subprocess.run(["mariadb-install-db", "--no-defaults", "--datadir=" + data, "--user=root",
                    "--auth-root-authentication-method=socket", "--skip-test-db"],
                   check=True, capture_output=True)
    os.makedirs(os.path.dirname(SOCKET), exist_ok=True)
    server = subprocess.Popen(["mariadbd", "--no-defaults", "--datadir=" + data, "--socket=" + SOCKET,
                               "--skip-networking", "--user=root", "--pid-file=/run/mysqld/mariadb.pid",
                               "--log-error=" + os.path.join(root, "mariadb.log"), "--innodb-buffer-pool-size=32M"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.time() + 30
    while not os.path.exists(SOCKET):
        if time.time() > deadline or server.poll() is not None:
            raise RuntimeError("MariaDB did not start")
        time.sleep(0.05)
    subprocess.run(["mariadb", "--no-defaults", "-S", SOCKET, "-u", "root", "-e",
                    "CREATE DATABASE wordpress; CREATE USER 'wp'@'localhost' IDENTIFIED BY 'wp-test-password'; "
                    "GRANT ALL ON wordpress.* TO 'wp'@'localhost';"], check=True, capture_output=True)
    return server


def sql(statement):
    out = subprocess.run(["mariadb", "--no-defaults", "-S", SOCKET, "-u", "root", "-N", "-B", "wordpress",
                          "-e", statement], check=True, capture_output=True)
    return out.stdout.decode().strip()


def install_site():
    """WordPress's own files, copied (with the links Debian puts in them
    resolved) into the owner's home, with a plain wp-config.php."""
    shutil.copytree("/usr/share/wordpress", SITE, symlinks=False)
    os.remove(os.path.join(SITE, "wp-config.php"))
    h.write(SITE + "/wp-config.php", WP_CONFIG)
    h.write(SITE + "/.htaccess", WP_HTACCESS)
    h.write(SITE + "/wp-content/uploads/.htaccess", "<Files *.php>\ndeny from all\n</Files>\n")
    h.write(SITE + "/wp-content/uploads/2024/05/shell.php", "<?php echo 'pwned';")
    h.write(SITE + "/wp-content/uploads/2024/05/notes.txt", "uploaded notes")
    h.put_domain(HOST, {"domain": HOST, "owner": "wpowner", "app_path": "www", "php_version": "8.2"})


def form(fields):
    return urllib.parse.urlencode(fields).encode()


@unittest.skipUnless(shutil.which("mariadbd") and os.path.isdir("/usr/share/wordpress"),
                     "WordPress and MariaDB are not installed")
class WordPress(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        h.reset_home()
        h.write_server_config({"fail2ban_retrieval": 10000})
        root = os.environ.get("TORVANE_E2E_ROOT", "/tmp")
        cls.db = start_mariadb(root)
        install_site()
        cls.fpm = h.start_single_pool("wp", children=4)
        cls.server = h.Server().start()
        # WordPress's installer, driven over HTTP as a site owner would.
        r = cls.wp("/wp-admin/install.php?step=2", method="POST",
                   headers={"Content-Type": "application/x-www-form-urlencoded"},
                   body=form({"weblog_title": "Torvane Test Blog", "user_name": "admin",
                              "admin_password": PASSWORD, "admin_password2": PASSWORD, "pw_weak": "1",
                              "admin_email": "admin@wp.test", "blog_public": "0", "language": ""}))
        if r.status != 200 or "Success!" not in r.text:
            raise RuntimeError("WordPress did not install (%d):\n%s\n%s" % (r.status, r.text[:2000],
                                                                             cls.server.log()[-4000:]))
        # Pretty permalinks: the option WordPress's settings page stores (its
        # rule file is in place from the start).
        sql("UPDATE wp_options SET option_value='/%postname%/' WHERE option_name='permalink_structure'")
        sql("DELETE FROM wp_options WHERE option_name='rewrite_rules'")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        for proc in (cls.fpm, cls.db):
            proc.terminate()
            proc.wait()

    @staticmethod
    def wp(path, **kw):
        return h.request(path, host=HOST, timeout=30, **kw)

    def test_front_page_and_a_post_by_its_pretty_permalink(self):
        front = self.wp("/")
        self.assertEqual(front.status, 200, front.text[:500])
        self.assertIn("Torvane Test Blog", front.text)
        self.assertIn('href="http://wp.test/hello-world/"', front.text)
        post = self.wp("/hello-world/")
        self.assertEqual(post.status, 200, post.text[:500])
        self.assertIn("Welcome to WordPress", post.text)
        self.assertRegex(post.header("Content-Type"), r"^text/html; charset=UTF-8$")

    def test_plain_links_redirect_to_the_pretty_ones(self):
        r = self.wp("/?p=1")
        self.assertEqual(r.status, 301)
        self.assertEqual(r.header("Location"), "http://wp.test/hello-world/")
        r = self.wp("/hello-world")  # WordPress adds the trailing slash itself
        self.assertEqual((r.status, r.header("Location")), (301, "http://wp.test/hello-world/"))

    def test_unknown_pages_get_wordpress_own_not_found_page(self):
        r = self.wp("/no-such-page/")
        self.assertEqual(r.status, 404)
        self.assertIn("Torvane Test Blog", r.text)

    def test_static_assets_are_served_as_files(self):
        r = self.wp("/wp-includes/css/dashicons.min.css")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("Content-Type"), "text/css; charset=utf-8")
        with open(SITE + "/wp-includes/css/dashicons.min.css", "rb") as f:
            self.assertEqual(r.body, f.read())
        self.assertEqual(self.wp("/wp-content/uploads/2024/05/notes.txt").body, b"uploaded notes")

    def test_scripts_dropped_into_uploads_are_refused(self):
        r = self.wp("/wp-content/uploads/2024/05/shell.php")
        self.assertEqual(r.status, 403)
        self.assertNotIn(b"pwned", r.body)

    def test_login_sets_the_session_cookies_and_opens_the_dashboard(self):
        test_cookie = {"Cookie": "wordpress_test_cookie=WP%20Cookie%20check"}
        r = self.wp("/wp-login.php", method="POST",
                    headers=dict(test_cookie, **{"Content-Type": "application/x-www-form-urlencoded"}),
                    body=form({"log": "admin", "pwd": PASSWORD, "testcookie": "1",
                               "redirect_to": "http://wp.test/wp-admin/"}))
        self.assertEqual(r.status, 302, r.text[:500])
        self.assertEqual(r.header("Location"), "http://wp.test/wp-admin/")
        cookies = r.header_values("Set-Cookie")
        names = {c.split("=", 1)[0] for c in cookies}
        self.assertIn("wordpress_logged_in_", "".join(names))
        self.assertTrue(any(n.startswith("wordpress_") and "logged_in" not in n and n != "wordpress_test_cookie"
                            for n in names), names)
        jar = "; ".join(c.split(";", 1)[0] for c in cookies)
        dash = self.wp("/wp-admin/", headers={"Cookie": jar})
        self.assertEqual(dash.status, 200, dash.text[:500])
        self.assertIn("Dashboard", dash.text)
        # without the cookies the dashboard sends the visitor to the login page
        r = self.wp("/wp-admin/")
        self.assertEqual(r.status, 302)
        self.assertTrue(r.header("Location").startswith("http://wp.test/wp-login.php?redirect_to="))


if __name__ == "__main__":
    unittest.main()
