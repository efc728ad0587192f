#!/usr/bin/env python3
"""Writes random subscriptions in the accepted YAML subset, each followed by
the node dictionaries that PyYAML's reading of it gives, as JSON lines:
{"text": ..., "nodes": [...]}. Values are limited to strings, 1- to
10-digit integers and lower-case Booleans, where the subset and YAML agree."""
import json
import random
import sys

import yaml

rng = random.Random(int(sys.argv[1]) if len(sys.argv) > 1 else 7)
count = int(sys.argv[2]) if len(sys.argv) > 2 else 200
PROPERTY_MAP = [("cipher", "cipher"), ("password", "password"), ("uuid", "uuid"), ("alterId", "alterId"),
                ("tls", "tls"), ("servername", "serverName"), ("sni", "serverName"),
                ("skip-cert-verify", "skipCertVerify"), ("network", "network"), ("udp", "udp"), ("flow", "flow")]
LETTERS = "abcdefghijklmnopqrstuvwxyz"


def word():
    return "w" + "".join(rng.choice(LETTERS + "-_.") for _ in range(rng.randint(0, 8)))


def scalar():
    """(yaml text, python value)"""
    kind = rng.randint(0, 5)
    if kind == 0:
        return word(), None
    if kind == 1:
        n = rng.randint(1, 9999999999)
        return str(n), n
    if kind == 2:
        b = rng.choice([True, False])
        return ("true" if b else "false"), b
    if kind == 3:
        s = word() + rng.choice(["", " it's", " a:b", " #x", ", y"])
        return "'" + s.replace("'", "''") + "'", s
    if kind == 4:
        s = word() + rng.choice(["", "\t", "\n", "\\", '"', "/", "\u00e9", "\U0001F600"])
        out = '"'
        for ch in s:
            out += {"\t": "\\t", "\n": "\\n", "\\": "\\\\", '"': '\\"', "/": "\\/", "\u00e9": "\\u00e9",
                    "\U0001F600": "\\U0001F600"}.get(ch, ch)
        return out + '"', s
    s = word() + " " + word()
    return s, s


def fix(text, value):
    return value if value is not None else text


def node(i, flow):
    props = [("name", "n%d" % i), ("type", rng.choice(["ss", "vmess", "trojan", "vless"])),
             ("server", "s%d.example" % i), ("port", str(rng.randint(1, 65535)))]
    extra = rng.sample([p for p, _ in PROPERTY_MAP], rng.randint(0, 5))
    for key in extra:
        props.append((key, scalar()[0]))
    wsopts = rng.random() < 0.3
    if flow:
        parts = ["%s: %s" % (k, v) for k, v in props]
        if wsopts:
            parts.append("ws-opts: {path: %s, headers: {Host: %s}}" % (scalar()[0], scalar()[0]))
        return "  - {" + ", ".join(parts) + "}\n"
    lines = "  - %s: %s\n" % props[0]
    for k, v in props[1:]:
        lines += "    %s: %s\n" % (k, v)
    if wsopts:
        lines += "    ws-opts:\n      path: %s\n      headers:\n        Host: %s\n" % (scalar()[0], scalar()[0])
    return lines


def expected(doc):
    out = []
    for m in yaml.safe_load(doc)["proxies"]:
        d = {"id": m["name"], "name": m["name"], "type": m["type"], "server": m["server"], "port": int(m["port"])}
        for prop, key in PROPERTY_MAP:
            if prop in m:
                d[key] = m[prop]
        ws = m.get("ws-opts")
        if isinstance(ws, dict):
            if "path" in ws:
                d["wsPath"] = ws["path"]
            headers = ws.get("headers")
            if isinstance(headers, dict):
                if "Host" in headers:
                    d["wsHost"] = headers["Host"]
                elif "host" in headers:
                    d["wsHost"] = headers["host"]
        out.append(d)
    return out


for _ in range(count):
    text = "proxies:\n" + "".join(node(i, rng.random() < 0.5) for i in range(rng.randint(1, 4)))
    print(json.dumps({"text": text, "nodes": expected(text)}))
