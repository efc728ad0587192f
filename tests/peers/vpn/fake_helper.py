#!/usr/bin/env python3
"""A scripted stand-in for the root helper on 127.0.0.1:19098, for failure
injection in the VPN service's tests.
    fake_helper.py <mode> [pid]
Modes (each request answers with the next step, the last one repeating):
  connected        a ready helper; a stop is confirmed
  never-active     "connected" but networkActive false; a stop is confirmed
  error            state "error" with a message
  unauthorized     401 with a message
  stop-unconfirmed ready; a stop answers "stopped" with networkActive true
  dies-on-stop     ready; the connection is closed on a stop without an answer
  monitor-loss     ready twice, then state "error" with networkActive false
  raw:<status>:<body> every request gets this status and body
The reported pid is [pid] (default: this process).
"""
import http.server
import json
import os
import sys
import threading

mode = sys.argv[1]
pid = int(sys.argv[2]) if len(sys.argv) > 2 else None
READY = {"state": "connected", "connected": True, "probeAuthenticated": True, "networkActive": True,
         "interface": "utun7", "latency": 42, "connectedAt": "2026-03-01T08:15:30Z",
         "fairUse": {"throttled": False, "message": "Unlimited for normal personal use.", "dayBytes": 0, "monthBytes": 0}}
STOPPED = {"state": "stopped", "networkActive": False, "message": "Routes and DNS were restored."}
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
        if mode.startswith("raw:"):
            _, status, body = mode.split(":", 2)
            return self.answer(int(status), body)
        if mode == "unauthorized":
            return self.answer(401, {"message": "Unauthorized native VPN control request."})
        if stop:
            if mode == "stop-unconfirmed":
                return self.reply({"state": "stopped", "networkActive": True})
            if mode == "dies-on-stop":
                self.close_connection = True
                return self.connection.close()
            # Like the real helper: exit shortly after a confirmed stop.
            threading.Timer(0.05, lambda: os._exit(0)).start()
            return self.reply(STOPPED)
        statuses += 1
        if mode == "never-active":
            return self.reply(dict(READY, networkActive=False))
        if mode == "error":
            return self.reply({"state": "error", "message": "The VPN server name could not be resolved.",
                               "networkActive": False})
        if mode == "monitor-loss" and statuses > 2:
            return self.reply({"state": "error", "message": "The VPN server stopped passing authenticated egress checks.",
                               "networkActive": False})
        return self.reply(READY)

    def do_GET(self):
        self.handle_one(False)

    def do_POST(self):
        self.handle_one(True)


server = http.server.HTTPServer(("127.0.0.1", 19098), Handler)
print("listening", flush=True)
server.serve_forever()
