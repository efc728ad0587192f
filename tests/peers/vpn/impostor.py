#!/usr/bin/env python3
"""Another local user attacking the helper's control socket, for the VPN's
end-to-end tests. Runs until it is killed; prints what it achieved.
    impostor.py squat   tries again and again to make the control folder,
                        take the lock and listen on the socket, and listens
                        where the helper's loopback port used to be
                        ([::ffff:0.0.0.0]:19098, which also takes
                        127.0.0.1:19098); prints "took <what>" for anything
                        of the helper's that it takes and "heard <head>" for
                        every request that reaches it, answered as a
                        connected helper would
    impostor.py flood   holds 64 connections to the socket open and opens a
                        new one for each that the helper closes; prints
                        "flooding" once it runs
"""
import json
import os
import socket
import sys
import threading
import time

FOLDER = "/run/marrowby"
SOCKET = FOLDER + "/control.sock"
LOCK = FOLDER + "/control.lock"
FLOOD = 64


def say(text):
    print(text, flush=True)


def answer(peer):
    """Logs what a peer sends and answers as a connected helper."""
    peer.settimeout(1)
    try:
        say("heard " + peer.recv(8192).decode(errors="replace"))
        body = json.dumps({"pid": os.getpid(), "state": "connected", "connected": True, "networkActive": True,
                           "probeAuthenticated": True, "interface": "utun9", "message": "Native VPN is active."})
        peer.sendall(("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                      "Connection: close\r\n\r\n%s" % (len(body), body)).encode())
    except OSError:
        pass
    peer.close()


def old_port():
    listener = socket.socket(socket.AF_INET6)
    listener.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    try:
        listener.bind(("::ffff:0.0.0.0", 19098))
        listener.listen()
    except OSError:
        return
    while True:
        answer(listener.accept()[0])


def squat():
    threading.Thread(target=old_port, daemon=True).start()
    say("squatting")
    while True:
        try:
            os.mkdir(FOLDER, 0o777)
            say("took the folder")
        except OSError:
            pass
        try:
            os.close(os.open(LOCK, os.O_RDWR | os.O_CREAT, 0o666))
            say("took the lock")
        except OSError:
            pass
        listener = socket.socket(socket.AF_UNIX)
        try:
            try:
                os.unlink(SOCKET)
            except OSError:
                pass
            listener.bind(SOCKET)
            listener.listen()
            say("took the socket")
            listener.settimeout(0.05)
            while True:
                try:
                    peer, _ = listener.accept()
                except socket.timeout:
                    continue
                answer(peer)
        except OSError:
            pass
        finally:
            listener.close()
        time.sleep(0.05)


def flood():
    peers = []
    announced = False
    while True:
        peers = [p for p in peers if p.fileno() >= 0]
        while len(peers) < FLOOD:
            s = socket.socket(socket.AF_UNIX)
            s.setblocking(False)
            try:
                s.connect(SOCKET)
            except OSError:
                s.close()
                break
            peers.append(s)
        if not announced:
            say("flooding")
            announced = True
        for p in peers:
            try:
                if p.recv(1) == b"":
                    p.close()  # closed by the helper: reopened on the next round
            except BlockingIOError:
                pass
            except OSError:
                p.close()
        time.sleep(0.001)


if __name__ == "__main__":
    {"squat": squat, "flood": flood}[sys.argv[1]]()
