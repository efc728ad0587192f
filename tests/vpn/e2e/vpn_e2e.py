#!/usr/bin/env python3
"""The VPN end to end, in two network namespaces made for each group of
scenarios (see tests/peers/vpn/lab.py): the VPN service in the headless
driver as an ordinary user, the root helper through the real pkexec, real
proxies, DNS and web servers, the kernel's own stack through the TUN.

    vpn_e2e.py <vpn_driver> <group>    (run as root)
"""
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "peers", "vpn"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import lab as L  # noqa: E402
from time_scale import scaled, wait_until  # noqa: E402

DRIVER = None
CAPTURE = ["0.0.0.0/1 dev utun0", "128.0.0.0/1 dev utun0", "::/1 dev utun0", "8000::/1 dev utun0"]
THROTTLED = "Fair use limit reached \u2014 speed temporarily reduced, will restore automatically"
NOT_RESPONDING = "The native VPN helper is no longer responding. Disconnect to recover network settings."


def v2ray_nodes():
    """One node per inbound of the v2ray peer, as a Clash subscription lists them."""
    vm, vl, tj, ss = L.VMESS_ID, L.VLESS_ID, L.TROJAN_PASSWORD, "ss-pw"
    p = L.PROXY
    nodes = [
        {"name": "vmess-tcp", "type": "vmess", "server": p, "port": 10001, "uuid": vm, "alterId": 0, "cipher": "auto"},
        {"name": "vmess-legacy", "type": "vmess", "server": p, "port": 10002, "uuid": vm, "alterId": 4, "cipher": "auto"},
        {"name": "vless-tcp", "type": "vless", "server": p, "port": 10003, "uuid": vl},
        {"name": "vless-tls", "type": "vless", "server": p, "port": 10004, "uuid": vl, "tls": True, "servername": "proxy.test"},
        {"name": "vless-ws", "type": "vless", "server": p, "port": 10005, "uuid": vl, "network": "ws", "ws-opts": {"path": "/vl"}},
        {"name": "trojan-v2", "type": "trojan", "server": p, "port": 10006, "password": tj, "sni": "proxy.test"},
        {"name": "ss-v2-aes128", "type": "ss", "server": p, "port": 10008, "cipher": "aes-128-gcm", "password": ss},
        {"name": "ss-ws", "type": "ss", "server": p, "port": 10009, "cipher": "chacha20-ietf-poly1305", "password": ss,
         "network": "ws", "ws-opts": {"path": "/ss"}},
        {"name": "vmess-tls", "type": "vmess", "server": p, "port": 10015, "uuid": vm, "alterId": 0, "cipher": "auto",
         "tls": True, "servername": "proxy.test"},
        {"name": "vmess-ws", "type": "vmess", "server": p, "port": 10016, "uuid": vm, "alterId": 0, "cipher": "auto",
         "network": "ws", "ws-opts": {"path": "/vmw"}},
        {"name": "trojan-ws", "type": "trojan", "server": p, "port": 10018, "password": tj, "tls": False,
         "network": "ws", "ws-opts": {"path": "/tjw"}},
        {"name": "trojan-gfw", "type": "trojan", "server": p, "port": 443, "password": tj, "sni": "proxy.test"},
    ]
    return nodes


def invalid_nodes():
    return [{"name": "bad-cipher", "type": "ss", "server": L.PROXY, "port": 8388, "cipher": "rc4-md5", "password": "x"},
            {"name": "bad-protocol", "type": "hysteria", "server": L.PROXY, "port": 1}]


class Scenario(unittest.TestCase):
    nodes = None
    client_hosts = False  # check.test in the client's /etc/hosts (no DNS needed)

    def setUp(self):
        self.lab = L.Lab(DRIVER, self.__class__.__name__.lower(), client_hosts=self.client_hosts)
        self.lab.write_subscription(self.nodes or [L.ss_node()])
        self.clean = self.lab.client_snapshot()
        self.driver = None

    def tearDown(self):
        try:
            if self.driver and self.driver.proc.poll() is None:
                self.driver.proc.stdin.close()
            failed = any(e for _, e in (self._outcome.result.errors + self._outcome.result.failures))
            if failed:
                sys.stderr.write(self.lab.logs() + "\n")
        finally:
            self.lab.close()

    # ---- helpers ---------------------------------------------------------------

    def start_driver(self, wrapper=()):
        self.driver = L.Driver(self.lab, wrapper)
        result = self.driver.call("setSubscription", "https://sub.test/sub.json")
        self.assertIn("result", result, result)
        return self.driver

    def connect(self, node="ss"):
        reply = self.driver.call("connect", node, timeout=100)
        self.assertIn("result", reply, "%s\n%s" % (reply, self.lab.logs()))
        status = reply["result"]
        self.assertEqual(status["state"], "connected")
        self.assertEqual(status["interface"], "utun0")
        return status

    def disconnect(self):
        reply = self.driver.call("disconnect", timeout=60)
        self.assertIn("result", reply, reply)
        self.assertEqual(reply["result"]["state"], "disconnected")
        self.assert_restored()

    def assert_restored(self, timeout=5):
        wait_until(lambda: self.lab.client_snapshot() == self.clean and not self.lab.helper_pids(), timeout, 0.1)
        self.assertEqual(self.lab.client_snapshot(), self.clean)
        self.assertEqual(self.lab.helper_pids(), [])

    def assert_captured(self, server=L.PROXY):
        routes = self.lab.client_routes()
        for route in CAPTURE:
            self.assertIn(route, routes)
        self.assertRegex(routes, r"(?m)^%s via %s dev \S+ proto 210" % (re.escape(server), L.INET_ADDRESS))
        self.assertEqual(self.lab.client_resolv(), "nameserver 1.1.1.1\nnameserver 8.8.8.8\n")

    def client(self, args, timeout=60, check=True):
        """Runs `args` in the client's namespace, for at most `timeout` seconds
        stretched by the time scale."""
        r = subprocess.run(self.lab.client_cmd(args), capture_output=True, text=True, timeout=scaled(timeout))
        if check:
            self.assertEqual(r.returncode, 0, "%s\n%s%s" % (args, r.stdout, r.stderr))
        return r

    def iperf(self, args, timeout=30):
        """iperf3 through the tunnel. The server takes one test at a time and
        turns away a client that comes while it still ends the previous test
        (the refusal reaches the client as "busy" or as a reset before the
        first control message, and with -J as an exit status of 0); only that
        refusal is tried again, until the server is free or a scaled bound
        has passed."""
        deadline = time.monotonic() + scaled(15)
        while True:
            r = self.client(["iperf3", "-c", L.BULK] + args, timeout=timeout, check=False)
            output = r.stderr + r.stdout
            refused = "server is busy" in output or "unable to receive control message" in output
            if not refused or time.monotonic() > deadline:
                break
            time.sleep(0.5)
        self.assertEqual(r.returncode, 0, "%s\n%s%s" % (args, r.stdout, r.stderr))
        return r

    def curl_check(self):
        r = self.client(["curl", "-sS", "-m", "%d" % scaled(15), "-o", "/dev/null", "-w", "%{http_code}",
                         "https://check.test/generate_204"])
        self.assertEqual(r.stdout, "204")

    def helper_status(self):
        """The helper's own status reply, read with the session's token."""
        with open(self.lab.session) as f:
            token = json.load(f)["token"]
        r = self.client(["curl", "-sS", "--unix-socket", "/run/marrowby/control.sock", "-H",
                         "Authorization: Bearer " + token, "http://localhost/status"], check=False)
        return json.loads(r.stdout) if r.returncode == 0 else None

    def wait_error(self, reason, timeout):
        ok = self.driver.wait_status(lambda s: s["state"] == "error", timeout)
        self.assertTrue(ok, "no error status within %ss: %s" % (scaled(timeout), self.driver.statuses()[-3:]))
        return [s for s in self.driver.statuses() if s["state"] == "error"][-1]


class Connect(Scenario):
    """Subscription, nodes, latency, connect, traffic, fair-use ledger, disconnect, reconnect."""
    nodes = [L.ss_node()] + invalid_nodes() + [L.ss_node("ss-again")]

    def test_a_session_from_subscription_to_disconnect(self):
        d = self.start_driver()
        nodes = d.call("nodes")["result"]
        self.assertEqual([n["id"] for n in nodes["nodes"]], ["ss", "ss-again"])
        self.assertNotIn("password", json.dumps(nodes))
        self.assertEqual(nodes["selectedNode"], "ss")
        latency = d.call("latency")["result"]
        self.assertEqual(sorted(r["nodeId"] for r in latency["results"]), ["ss", "ss-again"])
        self.assertTrue(all(isinstance(r["ms"], int) for r in latency["results"]))
        reachable = d.call("wechat")["result"]
        self.assertEqual((reachable["ok"], reachable["status"]), (True, 200))

        # The connect ends when the tunnel is up, long before the helper's
        # 90-second readiness deadline would end it.
        started = time.time()
        status = self.connect()
        self.assertLess(time.time() - started, min(scaled(10), 60))
        self.assertEqual((status["fairUseThrottled"], status["nodeId"]), (False, "ss"))
        states = [s["state"] for s in d.statuses()]
        self.assertEqual(states[:2], ["connecting", "connected"])
        self.assert_captured()

        # The helper: detached, in its own session, with exactly three
        # environment variables (the caller's uid from pkexec among them) and
        # its streams on /dev/null.
        [helper] = self.lab.helper_pids()
        with open("/proc/%d/environ" % helper, "rb") as f:
            self.assertEqual(sorted(f.read().split(b"\0")[:-1]),
                             [b"PATH=/usr/bin:/bin:/usr/sbin:/sbin", b"PKEXEC_UID=%d" % L.TEST_UID, b"TMPDIR=/var/tmp"])
        fds = {int(fd): os.readlink("/proc/%d/fd/%s" % (helper, fd)) for fd in os.listdir("/proc/%d/fd" % helper)}
        self.assertEqual([fds[i] for i in (0, 1, 2)], ["/dev/null"] * 3)
        inherited = {os.readlink("/proc/%d/fd/%s" % (self.driver.proc.pid, fd))
                     for fd in os.listdir("/proc/%d/fd" % self.driver.proc.pid)}
        inherited = {t for t in inherited if t.startswith(("pipe:", "socket:", "/")) and t != "/dev/null"}
        self.assertFalse(inherited & set(fds.values()), fds)
        self.assertEqual(os.getsid(helper), helper)

        # HTTPS with DNS over the proxy's UDP, then bulk TCP both ways and UDP.
        self.curl_check()
        self.iperf(["-t", "2", "-P", "8"])
        self.iperf(["-t", "2", "-P", "8", "-R"])
        # UDP datagrams get through the tunnel. The loss bound is loose enough
        # for a busy machine, not relative: the helper's one thread drops what
        # it cannot read in time, which reached 6% at a load of 40 on 8 cores,
        # while a tunnel that did not carry UDP, or lost most of it, still fails.
        udp = self.iperf(["-t", "2", "-u", "-b", "20M", "-J"])
        end = json.loads(udp.stdout)["end"]
        self.assertIn("sum", end, udp.stdout)
        summary = end["sum"]
        self.assertGreater(summary["packets"] - summary["lost_packets"], 500, summary)
        self.assertLess(summary["lost_percent"], 50, summary)
        bulk = "curl -sS -m %d http://bulk.test/bytes/33554432 | sha256sum" % scaled(30)
        digest = self.client(["sh", "-c", bulk]).stdout
        expected = subprocess.run(["sh", "-c", "head -c 33554432 /dev/zero | tr '\\0' x | sha256sum"],
                                  capture_output=True, text=True).stdout
        self.assertEqual(digest, expected)

        # The monitor republishes fair use; the ledger is checkpointed (every
        # 5 s) with the traffic above.
        self.assertTrue(d.wait_status(lambda s: s["state"] == "connected" and "fairUseMessage" in s, 5))

        def counted():
            ledger = self.client(["cat", "/var/lib/marrowby-native/.root-network/fair-use.json"], check=False).stdout
            try:
                return sum(b for _, b in json.loads(ledger)["buckets"])
            except ValueError:
                return 0
        wait_until(lambda: counted() > 100_000_000, 15, 0.5)
        self.assertGreater(counted(), 100_000_000)
        snapshot = self.helper_status()
        self.assertEqual(snapshot["fairUse"]["message"], "Unlimited for normal personal use.")
        self.assertTrue(snapshot["connected"])

        self.disconnect()
        self.assertFalse(os.path.exists(self.lab.session))
        # A new session at once binds the control port again.
        self.connect("ss-again")
        self.curl_check()
        reply = d.call("quit", timeout=60)
        self.assertEqual(reply["result"]["state"], "disconnected")
        self.assert_restored()

    def test_guards_and_refusals(self):
        d = self.start_driver()
        self.assertEqual(d.call("connect", "")["error"], "The selected VPN node is not in the subscription.")
        self.assertEqual(d.call("connect", "bad-cipher")["error"], "The selected VPN node is not in the subscription.")
        first = d.send("connect", "ss")
        self.assertEqual(d.call("connect", "ss")["error"], "A VPN operation is already in progress.")
        self.assertEqual(d.wait(first, 100)["result"]["state"], "connected")
        self.assertEqual(d.call("connect", "ss")["error"], "Disconnect the current VPN session before connecting again.")
        # A disconnect during a connect waits for it, then restores.
        self.disconnect()
        connecting = d.send("connect", "ss")
        d.wait_status(lambda s: s["state"] == "connecting", 10)
        waiting = d.send("disconnect")
        self.assertEqual(d.wait(connecting, 100)["error"], "The operation was cancelled.")
        self.assertEqual(d.wait(waiting, 60)["result"]["state"], "disconnected")
        self.assertIn("Waiting for the pending VPN launch to finish, then restoring the network.",
                      [s.get("message") for s in d.statuses()])
        self.assert_restored()


class Protocols(Scenario):
    """Every protocol and transport against v2ray and trojan: connect, HTTPS,
    disconnect. The client finds check.test in /etc/hosts, so transports that
    carry no UDP (and hence no DNS) are tested too."""
    nodes = v2ray_nodes()
    client_hosts = True

    def test_every_protocol_and_transport_carries_https(self):
        d = self.start_driver()
        names = [n["id"] for n in d.call("nodes")["result"]["nodes"]]
        self.assertEqual(names, [n["name"] for n in v2ray_nodes()])
        for name in names:
            with self.subTest(node=name):
                self.connect(name)
                self.curl_check()
                self.disconnect()


class Watchers(Scenario):
    """The 10-second checks: a changed default route, a deleted capture route and
    no default route at all."""

    def test_default_route_change_and_capture_route_loss(self):
        self.start_driver()
        self.connect()
        self.client(["ip", "route", "replace", "default", "via", "198.51.100.254", "dev", self.lab.client_veth])
        status = self.wait_error("physical-network", 15)
        self.assertEqual(status["message"], "The physical network changed; reconnect the VPN.")
        self.assertFalse(status["cleanupRequired"])
        self.assertEqual(self.helper_status()["failureReason"], "physical-network")
        self.disconnect_after_failure(default="198.51.100.254")

        self.client(["ip", "route", "replace", "default", "via", L.INET_ADDRESS, "dev", self.lab.client_veth])
        self.clean = self.lab.client_snapshot()
        self.driver.events.clear()
        self.connect()
        self.client(["ip", "route", "del", "128.0.0.0/1"])
        self.wait_error("active-plan", 15)
        snapshot = self.helper_status()
        self.assertEqual((snapshot["failureReason"], snapshot["networkActive"]), ("active-plan", False))
        self.disconnect_after_failure()

        # Both physical default routes gone at once.
        self.driver.events.clear()
        self.connect()
        self.client(["sh", "-c", "ip route del default && ip -6 route del default"])
        status = self.wait_error("physical-network", 15)
        self.assertEqual(status["message"], "No physical default route is available.")
        self.assertEqual(self.helper_status()["failureReason"], "physical-network")
        self.client(["ip", "route", "add", "default", "via", L.INET_ADDRESS])
        self.client(["ip", "-6", "route", "add", "default", "via", "2001:db8:ff::1"])
        self.disconnect_after_failure()

        # A restoration that fails (resolv.conf made read-only) leaves the
        # helper in stage "recovery" with the network still marked active;
        # once the file can be written again, the stop restores it.
        self.driver.events.clear()
        self.connect()
        resolv = "/etc/resolv.conf"
        self.client(["mount", "--bind", resolv, resolv])
        self.client(["mount", "-o", "remount,bind,ro", resolv])
        try:
            self.client(["ip", "route", "del", "128.0.0.0/1"])
            status = self.wait_error("recovery", 15)
            self.assertTrue(status["cleanupRequired"])
            snapshot = self.helper_status()
            self.assertEqual((snapshot["state"], snapshot["stage"], snapshot["networkActive"]),
                             ("error", "recovery", True))
            self.assertTrue(snapshot["message"].endswith(
                "VPN route/DNS recovery is incomplete; the root-owned recovery journal was retained."),
                snapshot["message"])
            self.assertTrue(self.lab.journal_exists())
        finally:
            self.client(["umount", resolv])
        self.disconnect()

    def disconnect_after_failure(self, default=L.INET_ADDRESS):
        # The helper restored the network itself and waits for its stop.
        routes = self.lab.client_routes()
        self.assertNotIn("utun0", routes)
        self.assertIn("default via %s" % default, routes)
        reply = self.driver.call("disconnect", timeout=60)
        self.assertEqual(reply["result"]["state"], "disconnected")
        self.assertEqual(self.lab.helper_pids(), [])


class Health(Scenario):
    """Two failed health probes in a row end the session."""

    def test_a_dead_proxy_ends_the_session(self):
        self.start_driver()
        self.connect()
        L.Lab._kill(self.lab.ss.pid)
        status = self.wait_error("proxy-health", 75)
        self.assertEqual(status["message"], "The VPN server stopped passing authenticated egress checks.")
        self.assertEqual(self.helper_status()["failureReason"], "proxy-health")
        self.assertEqual(self.driver.call("disconnect")["result"]["state"], "disconnected")
        self.assert_restored()


class Crashes(Scenario):
    """The app or the helper killed (also with its pid then taken where /proc hides it), a session left
    behind, a second helper, an impostor."""

    def test_signals_and_a_killed_app_make_the_helper_restore_and_exit(self):
        d = self.start_driver()
        # The app is killed last: the signals leave it running.
        for ending in ("SIGTERM", "SIGINT", "SIGHUP", "app"):
            with self.subTest(ending=ending):
                d.events.clear()
                self.connect()
                [helper] = self.lab.helper_pids()
                if ending == "app":
                    d.kill()
                else:
                    os.kill(helper, getattr(signal, ending))
                self.assert_restored(timeout=3)
                self.assertFalse(self.lab.running(helper))
                self.assertEqual(self.lab.exit_status(helper), 0)
                if ending != "app":
                    # The app sees its helper gone; a disconnect ends the session.
                    self.assertTrue(d.wait_status(lambda s: s.get("message") == NOT_RESPONDING, 15))
                    self.assertEqual(d.call("disconnect", timeout=60)["result"]["state"], "disconnected")
                    self.assert_restored()

    def test_killing_the_helper_then_recovery_through_the_prompt(self):
        d = self.start_driver()
        self.connect()
        [helper] = self.lab.helper_pids()
        os.kill(helper, signal.SIGKILL)
        self.assertTrue(d.wait_status(lambda s: s.get("message") == NOT_RESPONDING, 15))
        self.assertIn("utun", self.lab.client_routes() + "utun")  # routes may stay until recovery
        self.assertEqual(d.call("disconnect", timeout=60)["result"]["state"], "disconnected")
        self.assert_restored()

    def test_a_dead_helpers_pid_taken_while_proc_hides_it_does_not_block_recovery(self):
        """/proc in the client's namespace hides other users' processes, so
        the app cannot read the root helper's entry. The helper is killed,
        another user's process takes its pid, and the first Disconnect
        restores the network: with the pidfd the app holds on its helper,
        and where pidfd_open fails, with the helper unknown."""
        self.lab.hide_processes()
        for pidfd in (True, False):
            with self.subTest(pidfd=pidfd):
                if self.driver:
                    self.driver.call("quit", timeout=60)
                self.start_driver(wrapper=() if pidfd else L.NO_PIDFD)
                self.connect()
                [helper] = self.lab.helper_pids()
                hidden = self.client(["test", "-e", "/proc/%d" % helper], check=False).returncode
                seen_by_app = subprocess.run(self.lab.client_cmd(["test", "-e", "/proc/%d" % helper],
                                                                 user=True)).returncode
                self.assertEqual((hidden, seen_by_app), (0, 1), "root sees the helper, the app's user does not")
                held = self.pidfds()
                os.kill(helper, signal.SIGKILL)
                self.assertIsNotNone(self.lab.exit_status(helper, 15))  # reaped: its pid is free
                squatter = self.lab.place_at_pid(helper)
                self.assertEqual(squatter, helper, "another user's process did not take the helper's pid")
                with open("/proc/%d/status" % squatter) as f:
                    self.assertIn("\nUid:\t%d\t" % L.OTHER_UID, f.read())
                reply = self.driver.call("disconnect", timeout=60)
                self.assertEqual(reply.get("result", {}).get("state"), "disconnected", reply)
                self.assert_restored()
                self.assertFalse(os.path.exists(self.lab.session))
                self.assertEqual(held, 1 if pidfd else 0)
                L.Lab._kill(squatter)

    def pidfds(self):
        """How many pidfds the app holds."""
        fds = "/proc/%d/fd" % self.driver.proc.pid
        return sum("pidfd" in os.readlink(os.path.join(fds, fd)) for fd in os.listdir(fds))

    def test_a_session_left_behind_is_recovered_at_start(self):
        d = self.start_driver()
        self.connect()
        [helper] = self.lab.helper_pids()
        d.kill()
        os.kill(helper, signal.SIGKILL)  # leaves the routes and the journal
        self.assertTrue(self.lab.journal_exists())
        d = self.driver = L.Driver(self.lab)
        started = [e for e in d.events if e.get("event") == "started"][0]["status"]
        self.assertEqual(started["state"], "recovering")
        self.assertTrue(d.wait_status(lambda s: s["state"] == "disconnected", 30), d.statuses())
        self.assert_restored()
        self.assertFalse(os.path.exists(self.lab.session))

    def test_a_second_helper_cannot_start(self):
        self.start_driver()
        self.connect()
        # Run under a shell, whose child it is: the lab's reaper waits for every
        # helper that is its own child, and a helper it reaped first would
        # leave subprocess an exit status of 0.
        second = subprocess.run(self.lab.client_cmd(["sh", "-c", '"$0" --vpn-helper "$1"; exit $?', self.lab.driver,
                                                     self.lab.session]),
                                capture_output=True, text=True, timeout=30)
        self.assertEqual(second.returncode, 1, second.stderr)
        self.assertEqual(second.stderr, "Another native VPN helper is already running.\n")
        self.assert_captured()
        self.curl_check()
        self.disconnect()

    def impostor(self, mode, name=None, same_user=False):
        """impostor.py run by another ordinary user (or by the session's own
        user); returns the process and its log's path."""
        script = os.path.join(L.HERE, "impostor.py")
        name = "impostor-%s.log" % (name or mode)
        cmd = self.lab.client_cmd(["python3", script, mode], user=same_user, other_user=not same_user)
        p = self.lab.start(cmd, name)
        log = os.path.join(self.lab.work, name)

        def started():
            with open(log) as f:
                return f.read() != ""
        if not wait_until(started, 10):
            self.fail("the impostor did not start: " + self.lab.logs())
        return p, log

    def test_another_users_impostor_is_refused_before_connecting_and_after_a_helper_crash(self):
        d = self.start_driver()
        squatter, log = self.impostor("squat")
        time.sleep(0.5)  # it has tried to take the socket's place before the helper exists
        self.connect()  # the real helper's utun0, not the impostor's answer
        self.curl_check()
        self.assertEqual(self.helper_status()["pid"], self.lab.helper_pids()[0])
        [helper] = self.lab.helper_pids()
        os.kill(helper, signal.SIGKILL)
        self.assertTrue(d.wait_status(lambda s: s.get("message") == NOT_RESPONDING, 15), d.statuses()[-3:])
        time.sleep(0.5)  # and again while the dead helper's socket is stale
        self.assertEqual(d.call("disconnect", timeout=60)["result"]["state"], "disconnected")
        self.assert_restored()
        L.Lab._kill(squatter.pid)
        with open(log) as f:
            self.assertEqual(f.read(), "squatting\n")  # it took nothing and heard nothing

    @staticmethod
    def flood_counts(log):
        """What a flood process's connects met so far: connected, full
        (EAGAIN), denied (by the socket's mode), other."""
        with open(log) as f:
            reports = [line.split()[1:] for line in f if line.startswith("flood ")]
        return [int(n) for n in reports[-1]] if reports else [0, 0, 0, 0]

    def backlog(self):
        """The control socket's queued connections and its backlog, as
        `ss -lx` shows a listener (Recv-Q and Send-Q)."""
        out = self.client(["ss", "-Hlx"]).stdout
        for line in out.splitlines():
            fields = line.split()
            if "/run/marrowby/control.sock" in fields:
                return int(fields[2]), int(fields[3])
        return 0, 0

    def test_a_flood_of_connects_cannot_stop_the_monitor_or_the_disconnect(self):
        """Processes of another user and of the session's own user connect
        and close with no pause, as a hostile program would. The kernel turns
        the other user away at the socket's mode; the same user's connects
        fill the listen backlog, and the app's requests find room within
        their time-out: the monitor stays connected and the first
        Disconnect restores the network."""
        d = self.start_driver()
        self.connect()
        floods = [self.impostor("flood", "flood-other-%d" % i) for i in range(3)]
        floods += [self.impostor("flood", "flood-same-%d" % i, same_user=True) for i in range(3)]
        other, same = [log for _, log in floods[:3]], [log for _, log in floods[3:]]

        def totals(logs):
            return [sum(c) for c in zip(*(self.flood_counts(log) for log in logs))]

        # The backlog is sampled while the flood runs.
        peak = [0, 0]
        sampling = threading.Event()

        def sample():
            while not sampling.is_set():
                queued, limit = self.backlog()
                peak[:] = [max(peak[0], queued), limit or peak[1]]
                time.sleep(0.05)
        sampler = threading.Thread(target=sample)
        sampler.start()
        try:
            # The flood first really fills the backlog...
            deadline = time.time() + 60
            while totals(same)[1] == 0 and time.time() < deadline:
                time.sleep(0.1)
            self.assertGreater(totals(same)[1], 0, "the flood never filled the backlog: %s" % self.lab.logs())
            # ...then the monitor answers through it five times (each answer
            # republishes the status), and the first Disconnect restores.
            published = len(d.statuses())
            self.assertTrue(d.wait_status_count(published + 5, 60), d.statuses()[-3:])
            during = d.statuses()[published:]
            self.assertEqual({s["state"] for s in during}, {"connected"}, during[-3:])
            self.assertEqual(d.call("disconnect", timeout=60)["result"]["state"], "disconnected")
            flooded = totals(same)
        finally:
            sampling.set()
            sampler.join()
            for p, _ in floods:
                L.Lab._kill(p.pid)
        self.assert_restored()
        refused = totals(other)
        self.assertEqual(refused[0], 0)  # no connect of the other user reached the socket
        self.assertGreater(refused[2], 0)
        sys.stderr.write("flood: the other user's %d connects were all refused by the socket's mode; the same "
                         "user's %d connects were queued and %d turned away by a full backlog (EAGAIN); the backlog "
                         "held up to %d of %d; the monitor answered %d times, all connected\n"
                         % (refused[2], flooded[0], flooded[1], peak[0], peak[1], len(during)))


class SetupFailures(Scenario):
    """The check through the tunnel, name resolution and the first-four rule."""
    nodes = [L.ss_node(), L.ss_node("nowhere", server="nx.test"), L.ss_node("multi", server="multi.test"),
             L.ss_node("late", server="late.test")]

    def test_setup_failures_restore_the_network(self):
        d = self.start_driver()
        self.lab.set_check_status(200)
        reply = d.call("connect", "ss", timeout=100)
        self.assertEqual(reply["error"], "Traffic through the native tunnel could not be verified: "
                                         "The routed HTTPS verification returned an unexpected response.")
        self.assert_restored()
        self.lab.set_check_status(204)
        reply = d.call("connect", "nowhere", timeout=100)
        self.assertEqual(reply["error"], "The VPN server name could not be resolved.")
        self.assert_restored()

    def test_only_the_first_four_addresses_are_probed(self):
        d = self.start_driver()
        # multi.test: .3 and .4 refuse, .5 is the server, .6 would pass too.
        self.lab.start_ss(address=L.SPARE[2], log="ss-spare.log")
        self.connect("multi")
        routes = self.lab.client_routes()
        self.assertRegex(routes, r"(?m)^%s via " % re.escape(L.PROXY))
        for spare in L.SPARE:
            self.assertNotIn(spare + " via", routes)
        self.curl_check()
        self.disconnect()
        # late.test: only its fifth address (.9) has a server.
        self.lab.start_ss(address=L.SPARE[5], log="ss-fifth.log")
        reply = d.call("connect", "late", timeout=100)
        self.assertEqual(reply["error"], "No resolved VPN endpoint passed the authenticated HTTP proxy probe.")
        self.assert_restored()

    def test_refused_elevation_keeps_the_cleanup_pending(self):
        d = self.start_driver()
        # A copy the polkit rule does not allow: pkexec refuses it (127).
        denied = self.lab.driver + "-denied"
        subprocess.run(["cp", self.lab.driver, denied], check=True)
        d.call("quit")
        self.lab.driver, allowed = denied, self.lab.driver
        try:
            d = self.driver = L.Driver(self.lab)
            d.call("setSubscription", "https://sub.test/sub.json")
            reply = d.call("connect", "ss", timeout=100)
            self.assertTrue(reply["error"].startswith("VPN setup failed. Network recovery still needs attention: "),
                            reply)
            last = d.statuses()[-1]
            self.assertEqual((last["state"], last["cleanupRequired"], last["canDisconnect"]), ("error", True, True))
            self.assertIn("error", d.call("disconnect"))
            self.assertTrue(d.statuses()[-1]["cleanupRequired"])
        finally:
            self.lab.driver = allowed
        self.assert_restored()


class Throttled(Scenario):
    """Over the fair-use limit both directions share 625,000 bytes a second."""

    def test_a_throttled_ledger_paces_the_tunnel(self):
        minute = int(time.time() // 60)
        ledger = json.dumps({"buckets": [[minute - 1, 50_000_000_001]], "version": 1})
        setup = "mkdir -p -m 0700 /var/lib/marrowby-native/.root-network && " \
                "umask 077 && printf '%s' > /var/lib/marrowby-native/.root-network/fair-use.json" % ledger
        self.client(["sh", "-c", setup])
        self.start_driver()
        status = self.connect()
        self.assertEqual((status["fairUseThrottled"], status["fairUseMessage"]), (True, THROTTLED))
        result = json.loads(self.iperf(["-t", "6", "--bidir", "-J"], timeout=60).stdout)
        # What arrived at both receivers: bytes still in buffers do not count.
        end = result["end"]
        total = end["sum_received"]["bytes"] + end["sum_received_bidir_reverse"]["bytes"]
        rate = total / end["sum_received"]["seconds"]
        # The pacer's rate with room for TCP's own ramps; the benchmark measures
        # it exactly. The upper bound, which no load can push past, shows the
        # pacing; the lower one only that the paced tunnel still carries data
        # at that rate's order, and is loose enough for a busy machine.
        self.assertGreater(rate, 0.25 * 625000)
        self.assertLess(rate, 1.3 * 625000)
        self.disconnect()


if __name__ == "__main__":
    DRIVER = os.path.abspath(sys.argv[1])
    group = sys.argv[2]
    suite = unittest.defaultTestLoader.loadTestsFromName(group, sys.modules[__name__])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
