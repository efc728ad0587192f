#!/usr/bin/env python3
"""A DNS server on 127.0.0.53:53 (UDP) inside the test's network namespace,
which run.sh names in the namespace's resolv.conf:

  held.test     A 127.0.0.1, but every answer is held back until a query
                for release.test arrives; after that held.test is answered
                at once
  release.test  releases the held answers; itself NXDOMAIN
  other names   NXDOMAIN at once

A test thereby keeps a connection's name lookup pending for as long as it
wants, without a clock.
"""
import socket
import struct
import threading

ADDRESS = ("127.0.0.53", 53)
TYPE_A = 1


def question(query):
    """The question's name (lower case), type and the offset after it."""
    labels, at = [], 12
    while query[at] != 0:
        length = query[at]
        labels.append(query[at + 1:at + 1 + length].decode("ascii", "replace").lower())
        at += 1 + length
    qtype, = struct.unpack(">H", query[at + 1:at + 3])
    return ".".join(labels), qtype, at + 5


def answer(query, addresses, rcode=0):
    """A response to the query with the given IPv4 answers."""
    _, _, end = question(query)
    header = query[:2] + struct.pack(">HHHHH", 0x8180 | rcode, 1, len(addresses), 0, 0)
    records = b"".join(struct.pack(">HHHIH", 0xC00C, TYPE_A, 1, 60, 4) + socket.inet_aton(a) for a in addresses)
    return header + query[12:end] + records


def main():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(ADDRESS)
    held, released, lock = [], False, threading.Lock()
    print("ready", flush=True)
    while True:
        query, peer = sock.recvfrom(512)
        try:
            name, qtype, _ = question(query)
        except (IndexError, struct.error):
            continue
        if name == "held.test":
            reply = answer(query, ["127.0.0.1"] if qtype == TYPE_A else [])
            with lock:
                if not released:
                    held.append((reply, peer))
                    continue
            sock.sendto(reply, peer)
        elif name == "release.test":
            with lock:
                released = True
                waiting, held[:] = list(held), []
            for reply, to in waiting:
                sock.sendto(reply, to)
            sock.sendto(answer(query, [], rcode=3), peer)
        else:
            sock.sendto(answer(query, [], rcode=3), peer)


if __name__ == "__main__":
    main()
