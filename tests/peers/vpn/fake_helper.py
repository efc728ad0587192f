#!/usr/bin/env python3
"""A scripted stand-in for the root helper on its control socket
/run/marrowby/control.sock, for failure injection in the VPN service's tests.
    fake_helper.py <replies> <mode> [pid]
<replies> is a JSON file of the statuses it answers with, written by the
helper's own status codec: "ready", "notActive", "failed", "lost", "stopped"
and "unconfirmed"; the fake sets their "pid".
Modes (each request answers with the next step, the last one repeating):
  connected        a ready helper; a stop is confirmed
  never-active     "connected" but networkActive false; a stop is confirmed
  error            state "error" with a message
  unauthorized     401 with a message
  stop-unconfirmed ready; a stop answers "stopped" with networkActive true
  dies-on-stop     ready; the connection is closed on a stop without an answer
  stays-after-stop ready; a stop is confirmed, but the process does not exit
  monitor-loss     ready twice, then state "error" with networkActive false
  raw:<status>:<body> every request gets this status and body ("@PID@" in
                   the body becomes the reported pid)
  size:<n>         a 200 reply of exactly n bytes that names the reported pid
The reported pid is [pid] (default: this process). With MB_FAKE_HELPER_HEARD
set, the head of every request received is appended to that file.
"""
import http.server
import json
import os
import socketserver
import sys
import threading

SOCKET = "/run/marrowby/control.sock"

with open(sys.argv[1]) as f:
    REPLIES = json.load(f)
mode = sys.argv[2]
pid = int(sys.argv[3]) if len(sys.argv) > 3 else None
statuses = 0


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body):
        data = body.encode() if isinstance(body, str) else json.dumps(body).encode()
        self.send_response(status, "OK" if status == 200 else "Error")
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)

    def reply(self, body):
        if isinstance(body, dict):
            body = dict(body, pid=pid if pid is not None else os.getpid())
        self.answer(200, body)

    def handle_one(self, stop):
        global statuses
        heard = os.environ.get("MB_FAKE_HELPER_HEARD")
        if heard:
            with open(heard, "a") as f:
                f.write(self.requestline + "\n" + str(self.headers))
        reported = pid if pid is not None else os.getpid()
        if mode.startswith("raw:"):
            _, status, body = mode.split(":", 2)
            return self.answer(int(status), body.replace("@PID@", str(reported)))
        if mode.startswith("size:"):
            head = '{"pid":%d,"a":"' % reported
            return self.answer(200, head + "x" * (int(mode[5:]) - len(head) - 2) + '"}')
        if mode == "unauthorized":
            return self.answer(401, {"message": "Unauthorized native VPN control request."})
        if stop:
            if mode == "stop-unconfirmed":
                return self.reply(REPLIES["unconfirmed"])
            if mode == "dies-on-stop":
                self.close_connection = True
                return self.connection.close()
            # Like the real helper: exit shortly after a confirmed stop.
            if mode != "stays-after-stop":
                threading.Timer(0.05, lambda: os._exit(0)).start()
            return self.reply(REPLIES["stopped"])
        statuses += 1
        if mode == "never-active":
            return self.reply(REPLIES["notActive"])
        if mode == "error":
            return self.reply(REPLIES["failed"])
        if mode == "monitor-loss" and statuses > 2:
            return self.reply(REPLIES["lost"])
        return self.reply(REPLIES["ready"])

    def do_GET(self):
        self.handle_one(False)

    def do_POST(self):
        self.handle_one(True)


class Server(socketserver.UnixStreamServer):
    def get_request(self):
        request, _ = super().get_request()
        return request, ("local", 0)  # the handler expects an address pair


os.makedirs(os.path.dirname(SOCKET), mode=0o755, exist_ok=True)
if os.path.exists(SOCKET):
    os.unlink(SOCKET)
server = Server(SOCKET, Handler)
os.chmod(SOCKET, 0o666)
print("listening", flush=True)
server.serve_forever()
