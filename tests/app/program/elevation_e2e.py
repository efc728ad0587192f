#!/usr/bin/env python3
"""The executable through the real pkexec and polkitd of the VPN lab
(tests/peers/vpn/lab.py), whose rule lets the unprivileged test user run it
as root, as a school's rule lets a student start the VPN's helper. The rule
names the program, not a mode, so the user tries the other modes with it:
the installer on a bundle of their own, whose roll-back would start that
bundle's program, and the archive check on a root-only file. Each refuses
and nothing of the user's runs as root; the helper's modes still run.

    elevation_e2e.py <Marrowby executable>    (run as root)
"""
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "peers", "vpn"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
import lab as L  # noqa: E402
from time_scale import scaled, wait_until  # noqa: E402

PROGRAM = None
REFUSAL = "Only the VPN helper may run with rights other than those of the user who started it.\n"
# Root's staging folder: the installer run as root takes root's state.
ROOT_STAGING = "/root/.config/Marrowby/updates/staging/9.9.9"


def exited_pid():
    """A pid that is certainly gone: a child that has exited and been reaped."""
    child = subprocess.Popen(["true"])
    child.wait()
    return str(child.pid)


def any_process_names(path):
    """Whether any process's command line names `path`."""
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    if path.encode() in f.read():
                        return True
            except OSError:
                pass
    return False


class Elevation(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = L.Lab(PROGRAM, name="elevation")

    @classmethod
    def tearDownClass(cls):
        cls.lab.close()

    def pkexec(self, args):
        """The granted program with `args`, through pkexec as the test user."""
        command = self.lab.client_cmd(["pkexec", self.lab.driver] + args, user=True)
        return L.run(command, check=False, timeout=scaled(60))

    def test_the_installer_starts_nothing_of_the_users_as_root(self):
        state = self.lab.state
        evil = os.path.join(state, "evil.app")
        program = os.path.join(evil, "Contents", "MacOS", "Marrowby")
        proof = os.path.join(state, "ran-as")
        os.makedirs(os.path.dirname(program))
        with open(program, "w") as f:
            f.write("#!/bin/sh\nid > %s\n" % proof)
        os.chmod(program, 0o755)
        for folder, _, files in os.walk(evil):
            for name in [folder] + [os.path.join(folder, f) for f in files]:
                os.chown(name, L.TEST_UID, L.TEST_UID)

        r = self.pkexec(["--native-installer", exited_pid(), evil, ROOT_STAGING + "/unpacked/Marrowby.app",
                         ROOT_STAGING + "/launched.marker", "9.9.9", "restart"])
        # A program the installer had started would exist before the
        # installer ended; once none runs, its mark would be there.
        self.assertTrue(wait_until(lambda: not any_process_names(program), 10))
        ran = open(proof).read() if os.path.exists(proof) else ""
        self.assertEqual((r.returncode, r.stderr, ran), (1, REFUSAL, ""))
        root_state = L.run(self.lab.client_cmd(["test", "-e", "/root/.config/Marrowby"]), check=False)
        self.assertNotEqual(root_state.returncode, 0, "the installer wrote into root's state")

    def test_the_archive_check_does_not_read_root_only_files(self):
        r = self.pkexec(["--validate-archive", "/etc/shadow"])
        self.assertEqual((r.returncode, r.stdout, r.stderr), (1, "", REFUSAL))

    def test_the_helper_modes_still_run_as_root(self):
        # No journal: the recovery has nothing to restore, as root.
        r = self.pkexec(["--vpn-helper-recover"])
        self.assertEqual((r.returncode, r.stderr), (0, ""))


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv[1])
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(Elevation)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
