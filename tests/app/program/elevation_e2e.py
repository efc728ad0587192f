#!/usr/bin/env python3
"""The executable through the real pkexec and polkitd of the VPN lab
(tests/peers/vpn/lab.py), whose rule lets the unprivileged test user run it
as root, as a school's rule lets a student start the VPN's helper. The rule
names the program, not a mode, so the user tries the other modes with it:
the installer on a bundle of their own, whose roll-back would start that
bundle's program, and the archive check on a root-only file. Each refuses
and nothing of the user's runs as root; the helper's modes still run, and
open nothing the user could not: every root-only path they are given
answers alike, and no device node is opened. That holds also for the
user's own file named through a root process's links in /proc (its folder
in root's, its root in a mount namespace of its own), with /proc hiding
other users' processes or not.

    elevation_e2e.py <Marrowby executable>    (run as root)
"""
import ctypes
import json
import os
import stat
import struct
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "peers", "vpn"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
import lab as L  # noqa: E402
from time_scale import scaled, wait_until  # noqa: E402

PROGRAM = None
REFUSAL = "Only the VPN helper may run with rights other than those of the user who started it.\n"
# The session file's answers, as the user reads them.
NOT_OPENED = "The private VPN configuration could not be opened.\n"
NOT_PRIVATE = "The VPN configuration is not a private regular file.\n"
NOT_JSON = "The data couldn't be read because it isn't in the correct format.\n"
UNAUTHENTICATED = "The VPN helper's caller could not be authenticated.\n"
IN_OPEN = 0x20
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


class OpenWatch:
    """An inotify watch for opens of the given paths."""

    def __init__(self, paths):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        self.names = {}
        for path in paths:
            wd = self.libc.inotify_add_watch(self.fd, path.encode(), IN_OPEN)
            if wd < 0:
                raise OSError(ctypes.get_errno(), "inotify_add_watch " + path)
            self.names[wd] = path

    def opened(self):
        """The watched paths opened since the last call."""
        try:
            data = os.read(self.fd, 65536)
        except BlockingIOError:
            return []
        paths, at = [], 0
        while at < len(data):
            wd, _, _, length = struct.unpack_from("iIII", data, at)
            paths.append(self.names.get(wd, wd))
            at += struct.calcsize("iIII") + length
        return paths

    def close(self):
        os.close(self.fd)


def user_file(path, text, mode=0o600):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)
    os.chown(path, L.TEST_UID, L.TEST_UID)


class Elevation(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = L.Lab(PROGRAM, name="elevation")

    @classmethod
    def tearDownClass(cls):
        cls.lab.close()

    def pkexec(self, args):
        """The granted program with `args`, through pkexec as the test user.
        A shell waits for it: the lab reaps every process of the driver's in
        the helper mode, and would take the status of our own child."""
        waiter = ["sh", "-c", 'pkexec "$@"; status=$?; exit $status', "sh"]
        command = self.lab.client_cmd(waiter + [self.lab.driver] + args, user=True)
        return L.run(command, check=False, timeout=scaled(60))

    def root_process(self, script, own_mounts=False):
        """A root process of the user's machine that has run `script` and
        then waits, in a mount namespace of its own if `own_mounts`; ended
        by pid when the test ends."""
        prefix = ["unshare", "-m", "--propagation", "private"] if own_mounts else []
        p = subprocess.Popen(self.lab.client_cmd(prefix + ["sh", "-c", "set -e; %s; echo ready; exec sleep infinity"
                                                           % script]), stdout=subprocess.PIPE, text=True)
        self.addCleanup(p.stdout.close)
        self.addCleanup(p.wait)
        self.addCleanup(p.kill)
        self.assertEqual(p.stdout.readline(), "ready\n")
        return p.pid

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

    def test_the_helper_modes_open_only_the_callers_own_file(self):
        # Root's things in the lab's own /root, and a device node of the
        # user's in the user's own folder.
        L.run(self.lab.client_cmd(["sh", "-c", "set -e; cd /root; printf '{}' > secret.json; "
                                   "printf secret > notjson; chmod 600 secret.json notjson; "
                                   "mkdir -m 0700 dir; mknod -m 0600 dev c 1 3"]))
        # The user's own file that is not JSON, in a folder open to all
        # behind root's /root, and in a mount of a root process's own.
        def users_file(path):
            return "printf 'not json' > {0}; chown {1}:{1} {0}; chmod 600 {0}".format(path, L.TEST_UID)
        L.run(self.lab.client_cmd(["sh", "-c", "set -e; mkdir -m 0755 /root/open; " + users_file("/root/open/nj")]))
        in_roots_folder = self.root_process("cd /root/open")
        in_own_mounts = self.root_process("mount -t tmpfs -o mode=0755 tmpfs /mnt; " + users_file("/mnt/nj"),
                                          own_mounts=True)
        state = self.lab.state
        users_device = os.path.join(state, "dev")
        os.mknod(users_device, 0o600 | stat.S_IFCHR, os.makedev(1, 3))
        os.chown(users_device, L.TEST_UID, L.TEST_UID)
        user_file(os.path.join(state, "notjson"), "not json")
        # A session of the user's that passes every check of the file, for
        # an app that has ended.
        user_file(os.path.join(state, "session.json"), json.dumps({
            "version": 1, "token": "a" * 64, "createdAt": time.time(),
            "parent": {"pid": int(exited_pid()), "uid": L.TEST_UID, "startedSeconds": 1,
                       "startedMicroseconds": 0, "executable": self.lab.driver},
            "node": dict(L.ss_node(), id="ss")}))
        # Root's device as this process sees it, through the namespace's root.
        roots_device = "/proc/%d/root/root/dev" % self.lab.client_anchor
        watch = OpenWatch([roots_device, users_device])
        self.addCleanup(watch.close)

        rows = [
            ("/root/absent", NOT_OPENED),
            ("/root/secret.json", NOT_OPENED),
            ("/root/notjson", NOT_OPENED),
            ("/root/dir", NOT_OPENED),
            ("/etc/shadow", NOT_OPENED),
            ("/root/dev", NOT_OPENED),
            (users_device, NOT_PRIVATE),
            (os.path.join(state, "notjson"), NOT_JSON),
            (os.path.join(state, "session.json"), UNAUTHENTICATED),
            ("/root/open/nj", NOT_OPENED),
        ]
        # The same file through root's processes, which the user's own `cat`
        # may not follow.
        through_roots_processes = [
            ("/proc/%d/cwd/nj" % in_roots_folder, NOT_OPENED),
            ("/proc/%d/root/mnt/nj" % in_own_mounts, NOT_OPENED),
        ]
        for path in ["/root/open/nj"] + [path for path, _ in through_roots_processes]:
            cat = L.run(self.lab.client_cmd(["cat", path], user=True), check=False)
            self.assertNotEqual(cat.returncode, 0, "the user's own cat reads " + path)
        expected, answers = [], []
        for hidden, phase_rows in ((False, rows + through_roots_processes), (True, through_roots_processes)):
            if hidden:
                self.lab.hide_processes()
                self.addCleanup(L.run, self.lab.client_cmd(["umount", "/proc"]))
            for flag in ("--vpn-helper-launch", "--vpn-helper"):
                for path, answer in phase_rows:
                    r = self.pkexec([flag, path])
                    expected.append((hidden, flag, path, 1, answer))
                    answers.append((hidden, flag, path, r.returncode, r.stderr))
        # The answers, and the device nodes opened (none).
        self.maxDiff = None
        self.assertEqual((answers, watch.opened()), (expected, []))

    def test_the_helper_modes_still_run_as_root(self):
        # No journal: the recovery has nothing to restore, as root.
        r = self.pkexec(["--vpn-helper-recover"])
        self.assertEqual((r.returncode, r.stderr), (0, ""))


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv[1])
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(Elevation)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
