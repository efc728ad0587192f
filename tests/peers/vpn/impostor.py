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
    impostor.py flood   connects to the socket and closes at once, again and
                        again with no pause, as a hostile program would to
                        keep the listen backlog full; prints "flooding" once
                        it runs, then every half second what its connects met
                        so far: "flood <connected> <full> <denied> <other>"
                        (full: EAGAIN, the backlog had no room; denied: the
                        kernel refused the socket to this user)
"""
import errno
import json
import os
import socket
import sys
import threading
import time

FOLDER = "/run/marrowby"
SOCKET = FOLDER + "/control.sock"
LOCK = FOLDER + "/control.lock"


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
    counts = {"connected": 0, "full": 0, "denied": 0, "other": 0}
    say("flooding")
    reported = time.monotonic()
    while True:
        for _ in range(1000):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM | socket.SOCK_NONBLOCK)
            try:
                s.connect(SOCKET)
                counts["connected"] += 1
            except OSError as e:
                if e.errno == errno.EAGAIN:
                    counts["full"] += 1
                elif e.errno in (errno.EACCES, errno.EPERM):
                    counts["denied"] += 1
                else:
                    counts["other"] += 1
            s.close()
        if time.monotonic() - reported >= 0.5:
            say("flood %(connected)d %(full)d %(denied)d %(other)d" % counts)
            reported = time.monotonic()


if __name__ == "__main__":
    {"squat": squat, "flood": flood}[sys.argv[1]]()
