"""The address blocker through the real binary: rate blocks stored for the
panel, the 403 refusal, panel-made blocks and the whitelist, owner scopes and
the periodic reload of the lists."""
import json
import os
import re
import sqlite3
import time
import unittest

import harness as h

REFUSAL = b"Access denied: Your IP has been blocked."


def blocker_db():
    db = sqlite3.connect(os.path.join(h.CONFIG_DIR, "ipblocker.db"))
    db.execute("CREATE TABLE IF NOT EXISTS domain (bucket TEXT, domain TEXT, value TEXT, "
               "parent_domain TEXT, owner TEXT, PRIMARY KEY(bucket, domain))")
    return db


def panel_put(bucket, key, value):
    with blocker_db() as db:
        db.execute("INSERT OR REPLACE INTO domain (bucket, domain, value) VALUES (?,?,?)", (bucket, key, value))


def panel_block(key, owner, scope):
    panel_put("fail2ban_blocked", key, json.dumps({"ip": key, "owner": owner, "scope": scope}))


def stored_record(key):
    with blocker_db() as db:
        row = db.execute("SELECT value FROM domain WHERE bucket='fail2ban_blocked' AND domain=?", (key,)).fetchone()
    return row[0] if row else None


def pipelined(n, client, host="alice.example", path="/page.txt"):
    """n requests on one connection, sent in one write, as if from `client`
    (the front proxy on loopback names it); gives (status, body) per answer."""
    one = ("GET %s HTTP/1.1\r\nHost: %s\r\nX-Forwarded-For: %s\r\n\r\n" % (path, host, client)).encode()
    data = h.raw(one * (n - 1) + one.replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n"))
    answers = []
    while data:
        head, _, rest = data.partition(b"\r\n\r\n")
        status = int(head.split(b" ", 2)[1])
        length = int(re.search(rb"(?im)^content-length: *(\d+)", head).group(1))
        answers.append((status, rest[:length], head))
        data = rest[length:]
    return answers


class Blocker(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        h.reset_home()
        h.write_server_config({"fail2ban_retrieval": 5})
        for owner in ("alice", "bob"):
            os.makedirs("/home/%s/public_html" % owner, exist_ok=True)
            with open("/home/%s/public_html/page.txt" % owner, "w") as f:
                f.write("hello\n")
            h.put_domain(owner + ".example", {"domain": owner + ".example", "owner": owner, "app_path": "public_html"})
        panel_block("198.51.100.0/24", "root", "SYSTEM")
        panel_block("192.0.2.1", "alice", "OWNER")
        panel_block("192.0.2.2", "", "OWNER")
        panel_put("fail2ban_blocked", "192.0.2.3", "not json")
        panel_put("fail2ban_whitelist", "192.0.2.20", "")
        panel_block("192.0.2.20", "root", "SYSTEM")
        cls.server = h.Server().start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_the_request_over_the_threshold_is_refused_and_the_block_stored(self):
        answers = pipelined(8, "203.0.113.5")
        self.assertEqual([a[0] for a in answers], [200] * 5 + [403] * 3)
        status, body, head = answers[5]
        self.assertEqual(body, REFUSAL)
        self.assertRegex(head.decode(), r"(?im)^content-type: text/plain; charset=utf-8\r?$")
        # The record is stored, and the lines written, on threads of their own:
        # the client may have its answers first.
        record = h.wait_until(lambda: stored_record("203.0.113.5"), "the stored block record")
        self.assertRegex(record, r'^\{"count":6,"domain":"alice.example","ip":"203.0.113.5","owner":"root",'
                                 r'"reason":"Exceeded rate limit: 6 requests/second","requested_url":"/page.txt",'
                                 r'"scope":"SYSTEM","timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?'
                                 r'(Z|[+-]\d\d:\d\d)"\}$')
        refusal = "[IPBLOCKER] Blocked request from 203.0.113.5 to alice.example/page.txt"
        lines = self.server.wait_line(refusal, count=3)
        self.assertIn("[IPBLOCKER] Blocked IP: 203.0.113.5 (Owner: root, Scope: SYSTEM, Reason: Exceeded rate limit: "
                      "6 requests/second, Domain: alice.example, URL: /page.txt)", lines)
        self.assertEqual(lines.count(refusal), 3)
        # blocked on every site from now on
        self.assertEqual(pipelined(1, "203.0.113.5", host="bob.example")[0][0], 403)

    def test_blocks_from_the_panel_by_scope_and_the_whitelist(self):
        cases = [
            ("198.51.100.77", "alice.example", 403),  # system-wide CIDR block
            ("198.51.100.77", "bob.example", 403),
            ("192.0.2.1", "alice.example", 403),      # alice's own block
            ("192.0.2.1", "bob.example", 200),
            ("192.0.2.2", "alice.example", 200),      # no owner, not system-wide: no effect
            ("192.0.2.3", "alice.example", 200),      # not a block record
            ("192.0.2.20", "alice.example", 200),     # whitelisted over a system block
        ]
        for client, host, want in cases:
            with self.subTest(client=client, host=host):
                self.assertEqual(pipelined(1, client, host=host)[0][0], want)
        # the whitelist also keeps the rate limit from blocking
        self.assertEqual([a[0] for a in pipelined(12, "192.0.2.20")], [200] * 12)

    def test_unknown_hosts_are_neither_counted_nor_refused(self):
        self.assertEqual([a[0] for a in pipelined(8, "198.51.100.9", host="nowhere.example")], [404] * 8)

    def test_panel_edits_take_effect_at_the_periodic_reload(self):
        self.assertEqual(pipelined(1, "203.0.113.77")[0][0], 200)
        panel_block("203.0.113.77", "root", "SYSTEM")
        deadline = time.time() + 45  # the lists are reloaded every 30 seconds
        while pipelined(1, "203.0.113.77")[0][0] != 403:
            self.assertLess(time.time(), deadline, "the panel's block was not picked up")
            time.sleep(0.5)


if __name__ == "__main__":
    unittest.main()
