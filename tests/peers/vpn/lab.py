"""A private two-namespace network for the VPN's end-to-end tests.

"The internet" (namespace mrt-i-<tag>) has no default route, so nothing can
leave the machine; its services answer on addresses of its loopback: DNS on
1.1.1.1 and 8.8.8.8 (dnsmasq), the proxies on 203.0.113.5 (ss-server, v2ray
with an inbound per protocol and transport, trojan), HTTP and HTTPS on
203.0.113.10 (check.test), .20 (msg.test) and .40 (sub.test), and iperf3 and
bulk data on 203.0.113.30. "The user's machine" (mrt-c-<tag>) reaches it
through a veth default route; it has /etc and /var/lib overlaid and /run and
/root on tmpfs in a private mount namespace, with a system D-Bus and polkitd
whose rule lets the unprivileged test user run exactly the driver (the
program the lab is given) through pkexec.

Every process is started here and ended here by pid; the namespaces and the
temporary folder are removed at the end. The machine's own routes and
resolv.conf are compared before and after.
"""
import ctypes
import grp
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
from time_scale import scaled, wait_until  # noqa: E402
PROXY_PEERS = os.path.join(HERE, "..", "proxy")

PROXY = "203.0.113.5"
CHECK = "203.0.113.10"
MESSAGING = "203.0.113.20"
BULK = "203.0.113.30"
SUBSCRIPTION = "203.0.113.40"
# Extra proxy addresses for the first-four rule of name resolution (the
# resolver orders them as text: .3, .4, .5, .6, .7, .8, .9).
SPARE = ["203.0.113.3", "203.0.113.4", "203.0.113.6", "203.0.113.7", "203.0.113.8", "203.0.113.9"]
INET_ADDRESS = "198.51.100.1"
CLIENT_ADDRESS = "198.51.100.2"
# Runs a command where pidfd_open fails (see no_pidfd.py).
NO_PIDFD = ["python3", os.path.join(HERE, "no_pidfd.py")]
TEST_UID = 65534  # nobody: an ordinary user that exists everywhere
OTHER_UID = 4242  # another ordinary user, who attacks the test user's VPN
SS_PASSWORD = "ss-pw"
SS_CIPHER = "chacha20-ietf-poly1305"
VMESS_ID = "b831381d-6324-4d53-ad4f-8cda48b30811"
VLESS_ID = "27848739-7e62-4138-9fd3-098a63964b6b"
TROJAN_PASSWORD = "trojan-pw"


def run(args, check=True, **kwargs):
    return subprocess.run(args, check=check, capture_output=True, text=True, **kwargs)


def machine_state():
    """The machine's own routes and resolv.conf."""
    with open("/etc/resolv.conf", "rb") as f:
        resolv = f.read()
    return (run(["ip", "route"]).stdout, run(["ip", "-6", "route"]).stdout, resolv)


def become_subreaper():
    """Orphans of our processes (the helper, once its launcher has exited)
    become our children, so we can reap them and end them by pid."""
    PR_SET_CHILD_SUBREAPER = 36
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


class Lab:
    def __init__(self, driver, name="lab", client_hosts=False):
        become_subreaper()
        # Adopted helpers are reaped as they exit, as init would: a zombie
        # would still look alive to the app's liveness test.
        self.closed = threading.Event()
        self.client_hosts = client_hosts
        self.adopted = set()  # helper pids seen; reaped once they exit
        self.exits = {}  # the exit status of each reaped helper
        self.tag = "%x" % (os.getpid() & 0xFFFFF)
        self.inet = "mrt-i-" + self.tag
        self.client = "mrt-c-" + self.tag
        self.work = tempfile.mkdtemp(prefix="mrt-%s-" % name, dir="/tmp")
        os.chmod(self.work, 0o755)
        self.pids = []  # every process we started, ended by pid
        self.before = machine_state()
        self.inet_anchor = None
        self.client_anchor = None
        # The driver must sit where no ordinary user can replace it.
        self.bin = os.path.join(self.work, "bin")
        os.mkdir(self.bin, 0o755)
        self.driver = os.path.join(self.bin, "vpn_driver")
        shutil.copy(driver, self.driver)
        os.chmod(self.driver, 0o755)
        self.state = os.path.join(self.work, "state")
        os.mkdir(self.state, 0o700)
        os.chown(self.state, TEST_UID, TEST_UID)
        self.session = os.path.join(self.state, "vpn-runtime", "session.json")
        self.check_status_file = os.path.join(self.work, "check-status")
        self.subscription_file = os.path.join(self.work, "subscription.json")
        try:
            self._certificates()
            self._topology()
            self._inet_services()
            self._client_side()
        except BaseException:
            self.close()
            raise
        threading.Thread(target=self._reaper, daemon=True).start()

    # ---- set-up --------------------------------------------------------------

    def _certificates(self):
        run([os.path.join(HERE, "make_certs.sh"), self.work])

    def _topology(self):
        i, c = self.inet, self.client
        run(["ip", "netns", "add", i])
        run(["ip", "netns", "add", c])
        vi, vc = "mi" + self.tag, "mc" + self.tag
        run(["ip", "link", "add", vi, "netns", i, "type", "veth", "peer", "name", vc, "netns", c])
        for ns, dev, v4, v6 in ((i, vi, INET_ADDRESS, "2001:db8:ff::1"), (c, vc, CLIENT_ADDRESS, "2001:db8:ff::2")):
            ip = ["ip", "-n", ns]
            run(ip + ["link", "set", "lo", "up"])
            run(ip + ["link", "set", dev, "up"])
            run(ip + ["addr", "add", v4 + "/24", "dev", dev])
            run(ip + ["-6", "addr", "add", v6 + "/64", "dev", dev, "nodad"])
        for address in ["1.1.1.1", "8.8.8.8", PROXY, CHECK, MESSAGING, BULK, SUBSCRIPTION] + SPARE:
            run(["ip", "-n", i, "addr", "add", address + "/32", "dev", "lo"])
        run(["ip", "-n", i, "-6", "addr", "add", "2001:db8:1::10/128", "dev", "lo"])
        run(["ip", "-n", c, "route", "add", "default", "via", INET_ADDRESS])
        run(["ip", "-n", c, "-6", "route", "add", "default", "via", "2001:db8:ff::1"])
        self.client_veth = vc

    def _anchor(self, ns, script):
        """A root process in namespace `ns` and a private mount namespace set
        up by `script`; later commands join both through nsenter."""
        path = os.path.join(self.work, "anchor-%s.sh" % ns)
        with open(path, "w") as f:
            f.write("set -e\nmount --make-rprivate /\n" + script + "\necho ready\nexec sleep infinity\n")
        p = subprocess.Popen(["ip", "netns", "exec", ns, "unshare", "-m", "--propagation", "private", "bash", path],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.pids.append(p.pid)
        line = p.stdout.readline()
        if line.strip() != "ready":
            raise RuntimeError("anchor of %s failed: %s" % (ns, p.stderr.read()))
        return p.pid

    def inet_cmd(self, args):
        return ["nsenter", "-t", str(self.inet_anchor), "-m", "-n"] + args

    def client_cmd(self, args, user=False, other_user=False):
        prefix = ["nsenter", "-t", str(self.client_anchor), "-m", "-n"]
        if user:
            prefix += ["setpriv", "--reuid=%d" % TEST_UID, "--regid=%d" % TEST_UID, "--clear-groups",
                       "env", "-i", "PATH=/usr/bin:/bin", "HOME=" + self.state, "XDG_CONFIG_HOME=" + self.state]
        if other_user:
            prefix += ["setpriv", "--reuid=%d" % OTHER_UID, "--regid=%d" % OTHER_UID, "--clear-groups",
                       "env", "-i", "PATH=/usr/bin:/bin"]
        return prefix + args

    def start(self, args, log, stdin=subprocess.DEVNULL, stdout=None):
        out = stdout if stdout is not None else open(os.path.join(self.work, log), "w")
        p = subprocess.Popen(args, stdin=stdin, stdout=out, stderr=subprocess.STDOUT if stdout is None else
                             open(os.path.join(self.work, log), "w"), text=True)
        self.pids.append(p.pid)
        return p

    def _inet_services(self):
        w = self.work
        hosts = "".join("%s %s\n" % (CHECK, n) for n in ("check.test",)) + \
            "%s msg.test\n%s sub.test\n%s bulk.test\n%s proxy.test\n127.0.0.1 localhost\n" % (
                MESSAGING, SUBSCRIPTION, BULK, PROXY)
        with open(w + "/inet-hosts", "w") as f:
            f.write(hosts)
        with open(w + "/inet-resolv", "w") as f:
            f.write("nameserver 1.1.1.1\n")
        self.inet_anchor = self._anchor(self.inet, "mount --bind %s/inet-hosts /etc/hosts\n"
                                        "mount --bind %s/inet-resolv /etc/resolv.conf" % (w, w))
        with open(self.check_status_file, "w") as f:
            f.write("204")
        dns = ["dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--bind-interfaces",
               "--conf-file=/dev/null", "--pid-file=", "--user=root", "--log-facility=-",
               "--listen-address=1.1.1.1,8.8.8.8,%s" % INET_ADDRESS,
               "--address=/check.test/%s" % CHECK, "--address=/msg.test/%s" % MESSAGING,
               "--address=/sub.test/%s" % SUBSCRIPTION, "--address=/bulk.test/%s" % BULK,
               "--host-record=proxy.test,%s" % PROXY,
               ] + ["--address=/multi.test/%s" % a for a in (SPARE[3], SPARE[0], PROXY, SPARE[1], SPARE[2], SPARE[4])] \
              + ["--address=/late.test/%s" % a for a in (SPARE[5], SPARE[0], SPARE[1], SPARE[3], SPARE[4])]
        self.start(self.inet_cmd(dns), "dnsmasq.log")
        self.start(self.inet_cmd(["python3", os.path.join(HERE, "web_peer.py"), w]), "web.log")
        self.ss = self.start_ss()
        with open(os.path.join(PROXY_PEERS, "v2ray-server.json")) as f:
            v2 = f.read().replace("@CERTS@", w).replace('"127.0.0.1"', '"%s"' % PROXY)
        config = json.loads(v2)
        config["dns"] = {"servers": ["1.1.1.1"]}
        config["outbounds"] = [{"protocol": "freedom", "settings": {"domainStrategy": "UseIP"}}]
        with open(w + "/v2ray.json", "w") as f:
            json.dump(config, f)
        self.start(self.inet_cmd(["v2ray", "-config", w + "/v2ray.json"]), "v2ray.log")
        with open(os.path.join(PROXY_PEERS, "trojan-server.json")) as f:
            tj = json.loads(f.read().replace("@CERTS@", w))
        tj["local_addr"], tj["local_port"], tj["remote_addr"], tj["remote_port"] = PROXY, 443, CHECK, 80
        with open(w + "/trojan.json", "w") as f:
            json.dump(tj, f)
        self.start(self.inet_cmd(["trojan", "-c", w + "/trojan.json"]), "trojan.log")
        self.start(self.inet_cmd(["iperf3", "-s", "-B", BULK]), "iperf3.log")
        self.wait_inet([(PROXY, 8388), (PROXY, 443), (PROXY, 10001), (PROXY, 10018), (CHECK, 80), (CHECK, 443),
                        (SUBSCRIPTION, 443), (BULK, 5201)])

    def start_ss(self, address=PROXY, port=8388, log="ss.log"):
        return self.start(self.inet_cmd(["ss-server", "-s", address, "-p", str(port), "-k", SS_PASSWORD,
                                         "-m", SS_CIPHER, "-u", "-d", "1.1.1.1"]), log)

    def wait_inet(self, endpoints):
        probe = "import socket,sys\nfor h,p in %r:\n  socket.create_connection((h,p),1).close()\n" % (endpoints,)
        if wait_until(lambda: run(self.inet_cmd(["python3", "-c", probe]), check=False).returncode == 0, 10):
            return
        raise RuntimeError("the internet's services did not start:\n" + self.logs())

    def _client_side(self):
        w = self.work
        for d in ("etc-upper", "etc-work", "lib-upper", "lib-work"):
            os.mkdir(os.path.join(w, d))
        with open(os.path.join(HERE, "polkit.rules.in")) as f:
            rules = f.read().replace("@PROGRAM@", self.driver).replace("@UID@", str(TEST_UID))
        with open(w + "/50-marrowby-test.rules", "w") as f:
            f.write(rules)
        script = "\n".join([
            "mount -t overlay overlay -o lowerdir=/etc,upperdir=%s/etc-upper,workdir=%s/etc-work /etc" % (w, w),
            "rm -f /etc/resolv.conf; printf 'nameserver %s\\n' > /etc/resolv.conf" % INET_ADDRESS,
            "cat %s/ca.crt >> /etc/ssl/certs/ca-certificates.crt" % w,
            # Names that need no DNS, for tests of transports that carry no UDP.
            "printf '%s check.test\\n' >> /etc/hosts" % CHECK if self.client_hosts else "true",
            "mkdir -p /etc/polkit-1/rules.d && cp %s/50-marrowby-test.rules /etc/polkit-1/rules.d/" % w,
            "mount -t overlay overlay -o lowerdir=/var/lib,upperdir=%s/lib-upper,workdir=%s/lib-work /var/lib" % (w, w),
            "mount -t tmpfs -o mode=0755 tmpfs /run",
            # Root's home is the lab's own: nothing run as root here writes the machine's.
            "mount -t tmpfs -o mode=0700 tmpfs /root",
            "mkdir -p /run/dbus",
            "dbus-daemon --system --fork --print-pid > %s/dbus.pid" % w,
            "(/usr/lib/polkit-1/polkitd --no-debug > %s/polkitd.log 2>&1 & echo $! > %s/polkitd.pid)" % (w, w),
            # Whether polkitd owns its name yet (`busctl status` of it fails in
            # the namespace: the bus cannot give its credentials).
            "for i in $(seq %d); do busctl --system call org.freedesktop.DBus /org/freedesktop/DBus "
            "org.freedesktop.DBus NameHasOwner s org.freedesktop.PolicyKit1 2>/dev/null | grep -qx 'b true' "
            "&& break; sleep 0.05; done" % round(scaled(5) / 0.05),
        ])
        self.client_anchor = self._anchor(self.client, script)
        for name in ("dbus.pid", "polkitd.pid"):
            with open(os.path.join(w, name)) as f:
                self.pids.append(int(f.read().split()[0]))

    # ---- helpers for tests ---------------------------------------------------

    def set_check_status(self, code):
        with open(self.check_status_file, "w") as f:
            f.write(str(code))

    def write_subscription(self, proxies):
        with open(self.subscription_file, "w") as f:
            json.dump({"proxies": proxies}, f)

    def client_routes(self):
        return run(self.client_cmd(["ip", "route"])).stdout + run(self.client_cmd(["ip", "-6", "route"])).stdout

    def client_resolv(self):
        return run(self.client_cmd(["cat", "/etc/resolv.conf"])).stdout

    def journal_exists(self):
        return run(self.client_cmd(["test", "-e", "/var/lib/marrowby-native/.root-network/journal.json"]),
                   check=False).returncode == 0

    def client_snapshot(self):
        return (self.client_routes(), self.client_resolv(), self.journal_exists())

    def hide_processes(self):
        """Mounts a /proc of its own in the client's mount namespace with
        hidepid=invisible, so that ordinary users there (the app) see only
        their own processes. polkitd's group is exempt, as a system hardened
        this way must exempt it: it reads the process that asks for rights.
        A new instance rather than a remount: the namespace's /proc is the
        machine's, and a remount would hide the machine's processes too."""
        exempt = grp.getgrnam("polkitd").gr_gid
        run(["nsenter", "-t", str(self.client_anchor), "-m", "mount", "-t", "proc", "-o",
             "hidepid=invisible,gid=%d" % exempt, "proc", "/proc"])

    def place_at_pid(self, pid, uid=OTHER_UID, attempts=100):
        """Starts `sleep` as `uid` at `pid`, which must be free (its process
        ended and reaped), and returns its pid, or None. ns_last_pid makes
        `pid` the next one the kernel hands out (the helper runs in the
        machine's pid namespace, so this is the machine's counter, which is
        only set back: later pids are handed out from there, skipping those
        in use); a process started elsewhere on the machine in between may
        take it first, so the child that gets another pid ends, and the
        placement is tried again once that process has ended (on a busy
        machine most live only briefly)."""
        for _ in range(attempts):
            with open("/proc/sys/kernel/ns_last_pid", "w") as f:
                f.write(str(pid - 1))
            # The pipe closes when the child has become `uid` and exec'd (its
            # end closes on exec) or has ended.
            done, started = os.pipe()
            child = os.fork()
            if child == 0:
                try:
                    if os.getpid() == pid:
                        os.setgroups([])
                        os.setgid(uid)
                        os.setuid(uid)
                        os.execv("/bin/sleep", ["sleep", "600"])
                finally:
                    os._exit(1)
            os.close(started)
            os.read(done, 1)
            os.close(done)
            if child == pid:
                self.pids.append(child)
                return child
            os.waitpid(child, 0)
            if not wait_until(lambda: not os.path.exists("/proc/%d" % pid), 10):
                return None  # held by a process of the machine
        return None

    def _reaper(self):
        while not self.closed.wait(0.05):
            self.helper_pids()

    def reap(self):
        """Reaps the helpers that have exited (adopted when their launcher
        ended); other children are left to whoever started them."""
        for pid in list(self.adopted):
            try:
                done, status = os.waitpid(pid, os.WNOHANG)
                if done == pid:
                    self.exits[pid] = os.waitstatus_to_exitcode(status)
                    self.adopted.discard(pid)
            except ChildProcessError:
                self.adopted.discard(pid)

    def exit_status(self, pid, timeout=5):
        """The exit status of an adopted helper, once it has been reaped
        (waiting at most `timeout` seconds, stretched by the time scale)."""
        def reaped():
            self.reap()
            return pid in self.exits
        wait_until(reaped, timeout)
        return self.exits.get(pid)

    def running(self, pid):
        self.reap()
        try:
            with open("/proc/%d/stat" % pid) as f:
                return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
        except OSError:
            return False

    def helper_pids(self):
        """Helper processes of this lab (their command line names our session file)."""
        self.reap()
        pids = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    argv = f.read().split(b"\0")
            except OSError:
                continue
            if len(argv) >= 3 and argv[0] == self.driver.encode() and argv[1] == b"--vpn-helper":
                pids.append(int(entry))
        self.adopted.update(pids)
        return pids

    def logs(self):
        out = []
        for name in sorted(os.listdir(self.work)):
            if name.endswith(".log"):
                with open(os.path.join(self.work, name), errors="replace") as f:
                    out.append("--- %s\n%s" % (name, f.read()[-3000:]))
        return "\n".join(out)

    # ---- tear-down -----------------------------------------------------------

    def close(self):
        self.closed.set()
        for pid in self.helper_pids():
            self._kill(pid)
        for pid in reversed(self.pids):
            self._kill(pid)
        for ns in (self.client, self.inet):
            run(["ip", "netns", "del", ns], check=False)
        shutil.rmtree(self.work, ignore_errors=True)
        after = machine_state()
        if after != self.before:
            raise AssertionError("the machine's routes or resolv.conf changed")

    @staticmethod
    def _kill(pid):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            return
        try:
            os.waitpid(pid, 0)
        except ChildProcessError:
            wait_until(lambda: not os.path.exists("/proc/%d" % pid), 2, interval=0.02)


class Driver:
    """The headless app as the unprivileged test user, driven by lines."""

    def __init__(self, lab, wrapper=()):
        """`wrapper`: a command that runs the driver's (see NO_PIDFD)."""
        self.lab = lab
        self.proc = lab.start(list(wrapper) + lab.client_cmd([lab.driver, "serve", lab.state], user=True),
                              "driver.log", stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.events = []
        self.replies = {}
        self.buffer = b""  # output not yet split into lines
        self.next_id = 0
        started = self._read_until(lambda: any(e.get("event") == "started" for e in self.events), 10)
        if not started:
            raise RuntimeError("the driver did not start:\n" + lab.logs())

    def _read_line(self, timeout):
        """Handles the next whole line of the driver's output, waiting at most `timeout`."""
        while b"\n" not in self.buffer:
            ready, _, _ = select.select([self.proc.stdout.fileno()], [], [], timeout)
            if not ready:
                return False
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                raise RuntimeError("the driver ended:\n" + self.lab.logs())
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        message = json.loads(line)
        if "id" in message:
            self.replies[message["id"]] = message
        else:
            self.events.append(message)
        return True

    def _read_until(self, done, timeout):
        """Reads the driver's lines until `done` holds; False once `timeout`
        seconds, stretched by the tests' time scale, have passed."""
        deadline = time.time() + scaled(timeout)
        while not done():
            left = deadline - time.time()
            if left <= 0:
                return False
            self._read_line(left)
        return True

    def send(self, op, argument=None):
        self.next_id += 1
        rid = str(self.next_id)
        self.proc.stdin.write("%s %s%s\n" % (rid, op, "" if argument is None else " " + argument))
        self.proc.stdin.flush()
        return rid

    def wait(self, rid, timeout=120):
        if not self._read_until(lambda: rid in self.replies, timeout):
            raise AssertionError("no reply to request %s within %ss" % (rid, scaled(timeout)))
        return self.replies.pop(rid)

    def call(self, op, argument=None, timeout=120):
        return self.wait(self.send(op, argument), timeout)

    def statuses(self):
        return [e["status"] for e in self.events if e.get("event") == "vpn"]

    def wait_status(self, predicate, timeout):
        return self._read_until(lambda: any(predicate(s) for s in self.statuses()), timeout)

    def wait_status_count(self, count, timeout):
        """Waits until `count` statuses have been published in all."""
        return self._read_until(lambda: len(self.statuses()) >= count, timeout)

    def kill(self):
        Lab._kill(self.proc.pid)


def ss_node(name="ss", server=PROXY, port=8388):
    return {"name": name, "type": "ss", "server": server, "port": port, "cipher": SS_CIPHER, "password": SS_PASSWORD,
            "udp": True}
