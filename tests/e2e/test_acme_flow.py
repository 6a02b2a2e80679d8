"""The ACME protocol code against a real CA: runs acme_flow_test inside this
namespace, with pebble answering for the production host name."""
import os
import subprocess
import unittest

import harness
from pebble import ADDRESS, MANAGEMENT_PORT, PRODUCTION_HOST, Pebble


class AcmeFlowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        harness.reset_home()
        cls.root = os.environ.get("TORVANE_E2E_ROOT", "/tmp")
        cls.pebble = Pebble(cls.root).start()

    @classmethod
    def tearDownClass(cls):
        cls.pebble.stop()

    def test_protocol_against_pebble(self):
        binary = os.environ.get("ACME_FLOW_TEST")
        if not binary:
            self.skipTest("ACME_FLOW_TEST names the test binary")
        work = os.path.join(self.root, "flow")
        os.makedirs(work, exist_ok=True)
        env = dict(os.environ, ACME_TEST_DIRECTORY="https://%s/dir" % PRODUCTION_HOST, ACME_TEST_WORK=work,
                   ACME_TEST_NOT_JSON="https://%s:%d/roots/0" % (ADDRESS, MANAGEMENT_PORT))
        p = subprocess.run([binary], env=env, capture_output=True, timeout=500)
        output = (p.stdout + p.stderr).decode("utf-8", "replace")
        self.assertEqual(p.returncode, 0, output + "\npebble:\n" + self.pebble.log()[-4000:])
        self.assertIn("[  PASSED  ] 3 tests", output)


if __name__ == "__main__":
    unittest.main()
