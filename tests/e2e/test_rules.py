"""A site's .htaccess settings take effect on the next request, without a restart."""
import os
import time
import unittest

import harness as h

ROOT = "/home/dana/www"


def wait_for(predicate, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return False


class SiteSettings(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        h.reset_home()
        os.makedirs(ROOT + "/docs", exist_ok=True)
        with open(ROOT + "/home.html", "w") as f:
            f.write("<p>home</p>")
        with open(ROOT + "/docs/readme.txt", "w") as f:
            f.write("readme")
        h.put_domain("rules.example", {"domain": "rules.example", "owner": "dana", "app_path": "www"})
        cls.server = h.Server().start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def write_rules(self, text):
        with open(ROOT + "/.htaccess", "w") as f:
            f.write(text)

    def test_index_names_and_listing_follow_edits_of_the_file(self):
        get = lambda path: h.request(path, host="rules.example")
        self.assertEqual(get("/").status, 403)          # no index.php / index.html, listing off
        self.assertEqual(get("/docs/").status, 403)

        self.write_rules("DirectoryIndex home.html\nOptions +Indexes\n")
        self.server.wait_log(r"\[Htaccess\] File changed: /home/dana/www/\.htaccess, reloading\.\.\.")
        self.assertTrue(wait_for(lambda: get("/").body == b"<p>home</p>"))
        self.assertIn("readme.txt", get("/docs/").text)

        self.write_rules("Options -Indexes\n")
        self.assertTrue(wait_for(lambda: get("/docs/").status == 403))
        self.assertEqual(get("/").status, 403)           # the index list is back to its defaults

        # Deleting the file keeps the last rules, which differ from the defaults.
        self.write_rules("DirectoryIndex home.html\nOptions +Indexes\n")
        self.assertTrue(wait_for(lambda: get("/").body == b"<p>home</p>"))
        self.assertTrue(wait_for(lambda: get("/docs/").status == 200))
        os.remove(ROOT + "/.htaccess")
        time.sleep(0.5)
        self.assertEqual(get("/").body, b"<p>home</p>")
        self.assertIn("readme.txt", get("/docs/").text)


if __name__ == "__main__":
    unittest.main()
