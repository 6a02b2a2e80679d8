#!/usr/bin/env python3
"""Runs one end-to-end test module inside a private mount and network namespace.

Started as `unshare -mn --propagation private python3 ns_main.py MODULE.py`:
brings up loopback, puts temporary directories over /home and /run (so
/home/root/torvane and /var/run/php are the test's own), then runs the
module's unittest cases. Nothing of the machine outside is touched.
"""
import os
import subprocess
import sys
import tempfile
import unittest


def enter_sandbox():
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    root = tempfile.mkdtemp(prefix="torvane-e2e-")
    home = os.path.join(root, "home")
    os.makedirs(home)
    subprocess.run(["mount", "--bind", home, "/home"], check=True)
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/run"], check=True)
    os.makedirs("/run/php", exist_ok=True)
    # A private /etc/hosts so that names used by tests resolve to loopback.
    hosts = os.path.join(root, "hosts")
    with open(hosts, "w") as f:
        f.write("127.0.0.1 localhost\n::1 localhost ip6-localhost\n")
    subprocess.run(["mount", "--bind", hosts, "/etc/hosts"], check=True)
    return root


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: ns_main.py TEST_MODULE.py")
    module_path = os.path.abspath(sys.argv[1])
    sys.path.insert(0, os.path.dirname(module_path))
    root = enter_sandbox()
    os.environ["TORVANE_E2E_ROOT"] = root
    name = os.path.splitext(os.path.basename(module_path))[0]
    suite = unittest.defaultTestLoader.loadTestsFromName(name)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    failed = len(result.failures) + len(result.errors)
    passed = max(0, result.testsRun - failed - len(result.skipped))
    print(f"{passed} passed, {failed} failed, {len(result.skipped)} skipped")
    sys.exit(0 if result.wasSuccessful() and result.testsRun > 0 else 1)


if __name__ == "__main__":
    main()
