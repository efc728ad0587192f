#!/usr/bin/env python3
"""The whole VPN path under load, in the end-to-end lab (two namespaces,
real peers; see tests/peers/vpn/lab.py):

  ours:  iperf3 -> kernel -> TUN -> packet engine -> flow bridge -> proxy
         connection (Shadowsocks chacha20-ietf-poly1305) -> ss-server -> iperf3
  peer:  iperf3 -> ss-tunnel (shadowsocks-libev, same server and cipher) ->
         ss-server -> iperf3
  bare:  iperf3 straight over the veth (the limit of the namespace path)

Ours and the peer alternate, round by round, so both see the same machine.
Printed: goodput medians with the ratio's median and range, the helper's CPU
seconds per GB carried, the time from the connect to "connected", the
largest request/response gap across a 10-second plan check, and the paced
rate of a throttled ledger.

    path_bench.py <vpn_driver> [rounds] [seconds]
"""
import json
import os
import socket
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "peers", "vpn"))
import lab as L  # noqa: E402

TUNNEL_PORT = 15201
BARE_PORT = 5202
ECHO_PORT = 7007


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def iperf(lab, host, port, streams, reverse, seconds, bidir=False):
    args = ["iperf3", "-c", host, "-p", str(port), "-t", str(seconds), "-P", str(streams), "-J"]
    if reverse:
        args.append("-R")
    if bidir:
        args.append("--bidir")
    for attempt in range(5):
        r = subprocess.run(lab.client_cmd(args), capture_output=True, text=True, timeout=seconds + 60)
        result = json.loads(r.stdout) if r.stdout.strip() else {}
        if r.returncode == 0 and "sum_received" in result.get("end", {}):
            return result["end"]
        time.sleep(1)  # the server may still be finishing the previous test
    raise RuntimeError("iperf3 failed: " + r.stdout[-500:] + r.stderr[-500:])


def received(end):
    return end["sum_received"]["bytes"], end["sum_received"]["seconds"]


def main():
    driver = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    lab = L.Lab(driver, "bench")
    try:
        lab.start(lab.inet_cmd(["iperf3", "-s", "-B", L.PROXY, "-p", str(BARE_PORT)]), "iperf-bare.log")
        lab.start(lab.inet_cmd(["python3", "-c", ECHO_SERVER, L.BULK, str(ECHO_PORT)]), "echo.log")
        lab.start(lab.client_cmd(["ss-tunnel", "-s", L.PROXY, "-p", "8388", "-k", L.SS_PASSWORD, "-m", L.SS_CIPHER,
                                  "-b", "127.0.0.1", "-l", str(TUNNEL_PORT), "-L", "%s:5201" % L.BULK]), "ss-tunnel.log")
        lab.wait_inet([(L.PROXY, BARE_PORT), (L.BULK, ECHO_PORT)])
        time.sleep(0.5)  # ss-tunnel listens
        lab.write_subscription([L.ss_node()])
        d = L.Driver(lab)
        d.call("setSubscription", "https://sub.test/sub.json")
        d.call("nodes")
        started = time.time()
        reply = d.call("connect", "ss", timeout=100)
        connect_seconds = time.time() - started
        if "result" not in reply:
            raise RuntimeError(reply)
        [helper] = lab.helper_pids()

        print("whole path: %d rounds of %d s each, ours and the ss-tunnel peer alternating" % (rounds, seconds))
        print("%-16s %10s %10s %10s  %-22s" % ("", "ours", "ss-libev", "bare veth", "ours/ss-libev"))
        cpu_total, bytes_total = 0.0, 0
        for streams, reverse in ((1, False), (1, True), (8, False), (8, True)):
            ours, peer, ratios = [], [], []
            for _ in range(rounds):
                before = cpu_seconds(helper)
                b, s = received(iperf(lab, L.BULK, 5201, streams, reverse, seconds))
                cpu_total += cpu_seconds(helper) - before
                bytes_total += b
                ours.append(b * 8 / s / 1e6)
                b, s = received(iperf(lab, "127.0.0.1", TUNNEL_PORT, streams, reverse, seconds))
                peer.append(b * 8 / s / 1e6)
                ratios.append(ours[-1] / peer[-1])
            b, s = received(iperf(lab, L.PROXY, BARE_PORT, streams, reverse, seconds))
            bare = b * 8 / s / 1e6
            label = "%d stream%s %s" % (streams, "s" if streams > 1 else "", "down" if reverse else "up")
            print("%-16s %7.0f Mb %7.0f Mb %7.0f Mb  %.2fx (%.2f-%.2f)" % (
                label, statistics.median(ours), statistics.median(peer), bare, statistics.median(ratios),
                min(ratios), max(ratios)))
        print("helper CPU: %.2f s per GB carried (goal: at least 1.0x the ss-libev path)" % (cpu_total / (bytes_total / 1e9)))
        print("connect to connected: %.2f s (goal: within 1.5 s after the prompt on loopback)" % connect_seconds)

        # A 1-byte request/response loop across a 10-second plan check.
        gaps = echo_gaps(lab, 12.0)
        gaps.sort()
        print("request/response over 12 s (%d round trips): p50 %.2f ms, p99.9 %.2f ms, largest %.2f ms"
              " (goal: no stall above 20 ms)" % (len(gaps), gaps[len(gaps) // 2] * 1e3,
                                                 gaps[int(len(gaps) * 0.999)] * 1e3, gaps[-1] * 1e3))
        d.call("disconnect")

        # The pacer: both directions together over a throttled ledger.
        minute = int(time.time() // 60)
        ledger = json.dumps({"buckets": [[minute - 1, 50_000_000_001]], "version": 1})
        subprocess.run(lab.client_cmd(["sh", "-c", "umask 077 && printf '%s' > "
                                       "/var/lib/marrowby-native/.root-network/fair-use.json" % ledger]), check=True)
        d.call("connect", "ss", timeout=100)
        end = iperf(lab, L.BULK, 5201, 1, False, 10, bidir=True)
        total = end["sum_received"]["bytes"] + end["sum_received_bidir_reverse"]["bytes"]
        rate = total / end["sum_received"]["seconds"]
        print("throttled, both directions together: %.0f B/s = %.3fx the pacer's 625,000 B/s (goal: within 5%%)" % (
            rate, rate / 625000))
        d.call("disconnect")
    finally:
        lab.close()


def echo_gaps(lab, seconds):
    script = ("import socket,sys,time\n"
              "s=socket.create_connection((sys.argv[1],int(sys.argv[2])));s.setsockopt(6,1,1)\n"
              "end=time.time()+float(sys.argv[3]);out=[]\n"
              "while time.time()<end:\n"
              " t=time.perf_counter();s.sendall(b'x');s.recv(1);out.append(time.perf_counter()-t)\n"
              "print(' '.join('%.6f'%g for g in out))\n")
    r = subprocess.run(lab.client_cmd(["python3", "-c", script, L.BULK, str(ECHO_PORT), str(seconds)]),
                       capture_output=True, text=True, timeout=seconds + 30, check=True)
    return [float(g) for g in r.stdout.split()]


ECHO_SERVER = ("import socket,sys,threading\n"
               "l=socket.socket();l.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
               "l.bind((sys.argv[1],int(sys.argv[2])));l.listen(8)\n"
               "def serve(c):\n"
               " c.setsockopt(6,1,1)\n"
               " while True:\n"
               "  b=c.recv(4096)\n"
               "  if not b: return\n"
               "  c.sendall(b)\n"
               "while True:\n"
               " c,_=l.accept();threading.Thread(target=serve,args=(c,),daemon=True).start()\n")

if __name__ == "__main__":
    main()
