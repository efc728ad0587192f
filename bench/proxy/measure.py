#!/usr/bin/env python3
"""Runs inside the peers' namespace (see run.sh): one TCP stream (iperf3)
through our client and through the reference client of each protocol, on
the same server, alternately, for several rounds. Prints each path's
Gbit/s, client CPU seconds and minor page faults per GiB, then per row and
direction the median ratio ours / reference with its min-max over the
rounds.

  measure.py <tools-dir>     PROXY_BENCH_ROUNDS (5), PROXY_BENCH_SECONDS (3)

PROXY_BENCH_BASELINE=<tools-dir of an earlier build> adds that build's
forwarder to every round, in turn with the other two, and prints ours /
earlier per row: a before-and-after from one run.
"""
import json
import os
import socket
import statistics
import subprocess
import sys
import time

tools = sys.argv[1]
baseline = os.environ.get("PROXY_BENCH_BASELINE")
work = os.environ["MB_PROXY_PEERS_DIR"]
rounds = int(os.environ.get("PROXY_BENCH_ROUNDS", "5"))
seconds = os.environ.get("PROXY_BENCH_SECONDS", "3")
ticks = os.sysconf("SC_CLK_TCK")
log = open(os.path.join(work, "bench-clients.log"), "ab")
children = []

VMESS_ID = "b831381d-6324-4d53-ad4f-8cda48b30811"
VLESS_ID = "27848739-7e62-4138-9fd3-098a63964b6b"


def start(*command):
    child = subprocess.Popen(command, stdout=log, stderr=log)
    children.append(child)
    return child


def write(name, value):
    path = os.path.join(work, name)
    with open(path, "w") as f:
        f.write(value if isinstance(value, str) else json.dumps(value))
    return path


def listening(port):
    # Checked without connecting: a stray connection through a client would
    # reach iperf3 as a bogus test.
    out = subprocess.run(["ss", "-Hltn", f"sport = :{port}"], capture_output=True, text=True).stdout
    return bool(out.strip())


def cpu(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def faults(pid):
    """Minor page faults so far: a client that reuses its buffers makes few."""
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[7])


def io_counts(pid):
    """Bytes and calls of read(2)- and write(2)-like calls so far (/proc/<pid>/io)."""
    with open(f"/proc/{pid}/io") as f:
        return {k: int(v) for k, v in (line.split(":") for line in f)}


# The system calls that read a socket: Go reads with read(2), Asio with
# recvfrom(2); counted by the kernel's tracepoints, which cost far less than
# strace.
READ_CALLS = ("read", "readv", "recvfrom", "recvmsg")


def count_reads(pid):
    """Starts counting the socket reads of `pid`; returns the perf process."""
    events = ",".join(f"syscalls:sys_enter_{name}" for name in READ_CALLS)
    out = os.path.join(work, f"reads-{pid}.txt")
    return subprocess.Popen(["perf", "stat", "-x", ",", "-e", events, "-p", str(pid), "-o", out],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL), out


def reads_counted(counter):
    process, out = counter
    process.send_signal(2)
    process.wait()
    total = 0
    with open(out) as f:
        for line in f:
            fields = line.strip().split(",")
            if len(fields) > 2 and fields[2].startswith("syscalls:") and fields[0].isdigit():
                total += int(fields[0])
    return total


# Where a client's CPU goes while it downloads, by the part of the program
# the samples fall in: the kernel (socket reads and writes, waiting), the
# TLS library (opening records), the C library (copies, allocation) and the
# program itself (event loop, session, handing bytes on).
STAGES = (("kernel", lambda dso: dso.startswith("[kernel")),
          ("tls", lambda dso: dso.startswith(("libcrypto", "libssl"))),
          ("libc", lambda dso: dso.startswith(("libc.", "libstdc++", "ld-linux"))))


def stage_costs(pid, port):
    """CPU seconds per GiB of each stage, from one profiled download."""
    data = os.path.join(work, f"perf-{pid}.data")
    recorder = subprocess.Popen(["perf", "record", "-e", "cpu-clock", "-F", "2000", "-o", data, "-p", str(pid)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.3)
    cost = measure(port, SimpleClient(pid), "down", False)[1]
    recorder.send_signal(2)
    recorder.wait()
    report = subprocess.run(["perf", "report", "-i", data, "--stdio", "--sort", "dso", "-q"],
                            capture_output=True, text=True).stdout
    shares = {"program": 0.0}
    for name, _ in STAGES:
        shares[name] = 0.0
    for line in report.splitlines():
        fields = line.split()
        if len(fields) < 2 or not fields[0].endswith("%"):
            continue
        share, dso = float(fields[0].rstrip("%")) / 100, fields[1]
        stage = next((name for name, test in STAGES if test(dso)), "program")
        shares[stage] += share
    return {name: share * cost for name, share in shares.items()}


class SimpleClient:
    def __init__(self, pid):
        self.pid = pid


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def server_pid():
    """The v2ray server that tests/peers/proxy/run.sh started for this run."""
    config = os.path.join(work, "v2ray.json")
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        if args and args[0].endswith(b"v2ray") and config.encode() in args:
            return int(entry)
    sys.exit("bench: the v2ray server is not running")


def ours(port, node, build=tools):
    path = write(f"node-{port}.json", node)
    return start(os.path.join(build, "proxy-forward"), str(port), path, "127.0.0.1", "5201")


# The servers (tests/peers/proxy): v2ray's Shadowsocks inbound, fast enough
# that the client decides the speed; v2ray's VMess and VLESS+TLS inbounds;
# v2ray's Trojan+TLS inbound.
SS = {"id": "b", "name": "b", "type": "ss", "server": "127.0.0.1", "port": 10008, "cipher": "aes-128-gcm",
      "password": "ss-pw"}
VMESS = {"id": "b", "name": "b", "type": "vmess", "server": "127.0.0.1", "port": 10001, "uuid": VMESS_ID,
         "alterId": 0, "cipher": "aes-128-gcm"}
VLESS = {"id": "b", "name": "b", "type": "vless", "server": "127.0.0.1", "port": 10004, "uuid": VLESS_ID,
         "tls": True, "serverName": "proxy.test"}
TROJAN = {"id": "b", "name": "b", "type": "trojan", "server": "127.0.0.1", "port": 10006, "password": "trojan-pw",
          "serverName": "proxy.test"}

v2ray_client = write("v2ray-client.json", {
    "log": {"loglevel": "warning"},
    "inbounds": [
        {"tag": "vm", "listen": "127.0.0.1", "port": 20001, "protocol": "dokodemo-door",
         "settings": {"address": "127.0.0.1", "port": 5201, "network": "tcp"}},
        {"tag": "vl", "listen": "127.0.0.1", "port": 20003, "protocol": "dokodemo-door",
         "settings": {"address": "127.0.0.1", "port": 5201, "network": "tcp"}}],
    "outbounds": [
        {"tag": "vmess", "protocol": "vmess", "settings": {"vnext": [{"address": "127.0.0.1", "port": 10001,
         "users": [{"id": VMESS_ID, "alterId": 0, "security": "aes-128-gcm"}]}]}},
        {"tag": "vless", "protocol": "vless", "settings": {"vnext": [{"address": "127.0.0.1", "port": 10004,
         "users": [{"id": VLESS_ID, "encryption": "none"}]}]},
         "streamSettings": {"network": "tcp", "security": "tls",
                            "tlsSettings": {"serverName": "proxy.test", "allowInsecure": True}}}],
    "routing": {"rules": [
        {"type": "field", "inboundTag": ["vm"], "outboundTag": "vmess"},
        {"type": "field", "inboundTag": ["vl"], "outboundTag": "vless"}]}})
trojan_client = write("trojan-client.json", {
    "run_type": "forward", "local_addr": "127.0.0.1", "local_port": 20006,
    "remote_addr": "127.0.0.1", "remote_port": 10006, "target_addr": "127.0.0.1", "target_port": 5201,
    "password": ["trojan-pw"], "log_level": 2, "udp_timeout": 60,
    "ssl": {"verify": False, "verify_hostname": False, "cert": "", "sni": "proxy.test", "alpn": ["http/1.1"],
            "reuse_session": True, "session_ticket": False, "curves": "",
            "cipher": "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256",
            "cipher_tls13": "TLS_AES_128_GCM_SHA256"},
    "tcp": {"no_delay": True, "keep_alive": True, "reuse_port": False, "fast_open": False, "fast_open_qlen": 20}})

start("iperf3", "-s", "-p", "5201")
ss_tunnel = start("ss-tunnel", "-s", "127.0.0.1", "-p", "10008", "-l", "30390", "-k", "ss-pw", "-m",
                  "aes-128-gcm", "-L", "127.0.0.1:5201")
v2ray = start("v2ray", "-config", v2ray_client)
trojan = start("trojan", "-c", trojan_client)
ours_ss, ours_vmess, ours_vless, ours_trojan = (ours(31001, SS), ours(31002, VMESS), ours(31003, VLESS),
                                                ours(31004, TROJAN))
ports = [5201, 30390, 20001, 20003, 20006, 31001, 31002, 31003, 31004]
earlier = [None] * 4
if baseline:
    earlier = [ours(32001 + i, node, baseline) for i, node in enumerate((SS, VMESS, VLESS, TROJAN))]
    ports += [32001, 32002, 32003, 32004]
for port in ports:
    for _ in range(200):
        if listening(port):
            break
        time.sleep(0.05)
    else:
        sys.exit(f"bench: nothing listens on {port}")


SERVER = server_pid()


def measure(port, client, direction, sized, counts=False):
    """Gbit/s, the client's CPU seconds per GiB and the cores the server kept
    busy, of one iperf3 run; with `counts`, also the server's bytes per write
    (its TLS record in a download) and read, and the client's socket reads."""
    args = ["iperf3", "-c", "127.0.0.1", "-p", str(port), "-J"]
    # Builds before the chunk counters wrapped ended a VMess stream after
    # 65536 chunks: about 1 GiB up (our chunks hold 16368 bytes) but only
    # about 128 MiB down, since v2ray sends chunks of 2 KiB. So that such a
    # build still serves as PROXY_BENCH_BASELINE, both VMess rows of a
    # direction move a fixed amount: 400 MB up, 100 MB down.
    if sized:
        args += ["-n", "400M" if direction == "up" else "100M"]
    else:
        args += ["-t", seconds]
    if direction == "down":
        args.append("-R")
    for attempt in range(5):
        faults_before = faults(client.pid) if client else 0
        if counts:
            server_io = io_counts(SERVER)
            counter = count_reads(client.pid)
            time.sleep(0.2)
        before, server_before, began = cpu(client.pid) if client else 0, cpu(SERVER), time.monotonic()
        report = json.loads(subprocess.run(args, capture_output=True, text=True).stdout)
        after, server_after, wall = cpu(client.pid) if client else 0, cpu(SERVER), time.monotonic() - began
        faults_after = faults(client.pid) if client else 0
        if counts:
            client_reads = reads_counted(counter)
            server_io = {k: v - server_io[k] for k, v in io_counts(SERVER).items()}
        if "error" not in report:
            break
        # iperf3 refuses a test while the last one's end is still on its
        # way through a proxy ("the server is busy").
        time.sleep(0.5)
    else:
        sys.exit(f"bench: iperf3 through port {port} failed: {report['error']}")
    end = report["end"]["sum_received"]
    gib = end["bytes"] / 2**30
    client_cost = ((after - before) / ticks / gib) if gib else 0.0
    server_busy = (server_after - server_before) / ticks / wall
    server_cost = ((server_after - server_before) / ticks / gib) if gib else 0.0
    client_faults = ((faults_after - faults_before) / gib) if gib else 0.0
    extra = {}
    if counts:
        extra = {"server_write": server_io["wchar"] / max(1, server_io["syscw"]),
                 "server_read": server_io["rchar"] / max(1, server_io["syscr"]),
                 "reads_per_mib": client_reads / (gib * 1024) if gib else 0.0,
                 "read_size": end["bytes"] / max(1, client_reads)}
    return end["bits_per_second"] / 1e9, client_cost, server_busy, server_cost, client_faults, extra


def spread(values):
    return f"{statistics.median(values):5.2f}x [{min(values):.2f}-{max(values):.2f}]"


ROWS = [
    ("shadowsocks aes-128-gcm (v2ray server)", "ss-tunnel", 30390, ss_tunnel, 31001, ours_ss, 32001, earlier[0],
     False),
    ("vmess aead aes-128-gcm", "v2ray", 20001, v2ray, 31002, ours_vmess, 32002, earlier[1], True),
    ("vless+tls", "v2ray", 20003, v2ray, 31003, ours_vless, 32003, earlier[2], False),
    ("trojan+tls (v2ray server)", "trojan", 20006, trojan, 31004, ours_trojan, 32004, earlier[3], False),
]
TLS_ROWS = ("vless+tls", "trojan+tls (v2ray server)")

print(f"one TCP stream per run, {rounds} rounds, ours and the reference alternately; load average {loadavg()}")
direct = {d: measure(5201, None, d, False)[0] for d in ("up", "down")}
print("server: the v2ray server's CPU seconds per GiB, and the cores it kept busy during a run")
print(f"direct loopback: {direct['up']:.2f} Gbit/s up, {direct['down']:.2f} Gbit/s down")
summary = []
for label, ref_name, ref_port, ref, our_port, our, base_port, base, sized in ROWS:
    for direction in ("up", "down"):
        speed, cost, ceiling, ref_runs, our_runs, gain = [], [], [], [], [], []
        for r in range(rounds):
            order = [("ref", ref_port, ref), ("ours", our_port, our)]
            if base:
                # Each of the three goes first, second and last in turn.
                order.append(("earlier", base_port, base))
                order = order[r % 3:] + order[:r % 3]
            elif r % 2:
                order.reverse()
            result = {}
            for who, port, client in order:
                result[who] = measure(port, client, direction, sized, label in TLS_ROWS)
            ref_runs.append(result["ref"])
            our_runs.append(result["ours"])
            speed.append(result["ours"][0] / result["ref"][0])
            if base:
                gain.append((result["ours"][0] / result["earlier"][0], result["ours"][1] / result["earlier"][1]))
            if result["ref"][1]:
                cost.append(result["ours"][1] / result["ref"][1])
            # With a core for each process, a path moves at most one GiB per
            # CPU second of its costliest process, the client or the server.
            ceiling.append(max(result["ref"][1], result["ref"][3]) / max(result["ours"][1], result["ours"][3]))
        med = lambda runs, i: statistics.median(run[i] for run in runs)
        print(f"{label} {direction}: ours {med(our_runs, 0):.2f} Gbit/s {med(our_runs, 1):.2f} CPU s/GiB "
              f"{med(our_runs, 4):.0f} faults/GiB "
              f"(server {med(our_runs, 3):.2f} CPU s/GiB, {med(our_runs, 2):.2f} cores busy); "
              f"{ref_name} {med(ref_runs, 0):.2f} Gbit/s {med(ref_runs, 1):.2f} CPU s/GiB "
              f"{med(ref_runs, 4):.0f} faults/GiB "
              f"(server {med(ref_runs, 3):.2f} CPU s/GiB, {med(ref_runs, 2):.2f} cores busy)")
        if label in TLS_ROWS:
            # Down: the server writes its records and the client reads them;
            # up: the client's records are what the server reads.
            key = "server_write" if direction == "down" else "server_read"
            what = "writes (records)" if direction == "down" else "reads"
            counts = lambda runs, k: statistics.median(run[5][k] for run in runs)
            print(f"  server {what}: {counts(our_runs, key):.0f} B serving ours, {counts(ref_runs, key):.0f} B serving "
                  f"{ref_name}; client socket reads: ours {counts(our_runs, 'reads_per_mib'):.0f}/MiB of "
                  f"{counts(our_runs, 'read_size'):.0f} B, {ref_name} {counts(ref_runs, 'reads_per_mib'):.0f}/MiB of "
                  f"{counts(ref_runs, 'read_size'):.0f} B")
            if direction == "down":
                for who, port, client in (("ours", our_port, our), (ref_name, ref_port, ref)):
                    stages = stage_costs(client.pid, port)
                    print(f"  {who} CPU s/GiB by stage (one profiled run): " +
                          ", ".join(f"{name} {value:.2f}" for name, value in stages.items()))
        summary.append((f"{label} {direction}", ref_name, spread(speed), spread(cost) if cost else "n/a",
                        spread(ceiling), gain))

print(f"\nratios ours / reference, median [min-max] of {rounds} rounds; load average now {loadavg()}")
print("goals: throughput >= 1.25x v2ray, >= 1.5x ss-tunnel; CPU per GiB <= 0.8x")
print("ceiling: the throughput ratio the CPU costs allow when every process has a core of its own")
for row, ref_name, speed, cost, ceiling, gain in summary:
    print(f"{row:46s} throughput {speed} of {ref_name}, CPU/GiB {cost}, ceiling {ceiling}")
if baseline:
    print(f"\nours / the earlier build ({baseline}), median [min-max] of {rounds} rounds")
    for row, _, _, _, _, gain in summary:
        print(f"{row:46s} throughput {spread([g[0] for g in gain])}, CPU/GiB {spread([g[1] for g in gain])}")

print("\negress probe latency over 200 probes (p50 / p99 ms; a p50 above 10 ms means Nagle or a timer fault)")
probe = os.path.join(tools, "proxy-probe-latency")
for label, node in (("direct GET on loopback (anchor)", None), ("probe shadowsocks", SS), ("probe vmess", VMESS),
                    ("probe vless+tls", VLESS)):
    target = "direct" if node is None else write("probe-node.json", node)
    p50, p99 = subprocess.run([probe, target, "200"], capture_output=True, text=True).stdout.split()
    print(f"{label:34s} {p50:>7s} / {p99:>7s} ms")

for child in children:
    child.terminate()
for child in children:
    child.wait()
