#!/usr/bin/python3
"""A fake PowerSchool portal over HTTPS, for the school client's tests.

Serves the pages of pages/ with the portal's sign-in flow and cookie kinds,
logs every request as one JSON line, and injects faults set in a control
file (JSON, read again on every request):

  username, password        the account that signs in (default student / pass word)
  attendance_status         status of /guardian/attendance.html (default 200)
  redirects                 {path: Location} answered with 302 instead of the page
  hold                      {path: release-file}: the first request of that path
                            waits until the file exists; a client that closes
                            the connection meanwhile is logged as {"event": "closed"}
  concurrent_window         seconds within which the three guardian pages must all
                            have been requested (default 2, stretched by the tests'
                            time scale); a late one gets 503. A client that asks for
                            them one after the other never has all three in time.
  lookup_reply              the body of /ws/xte/assignment/lookup (default: assignments)
  pages                     {path: file of pages/} served in place of the default page of
                            /guardian/home.html, the three guardian pages, /guardian/scores.html
                            or /ws/xte/assignment/lookup (the *_portal files hold the markup
                            that real portals serve)
  signout_after_login       answer the guardian pages with the sign-in page

Requests to the user services' fake hosts (fake_hosts.HOSTS: forum,
translation, MyMemory, service) are answered by fake_hosts.handle().

Generic endpoints for request tests: /test/body?size=N[&chunked=1],
/test/latin1, /test/redirect?to=URL, /test/stall?seconds=N, /test/empty.

Usage: fake_portal.py --cert C --key K --log L --control F --pages DIR
       --listen ADDR:PORT [--listen ...] [--ready-file P]
"""

import argparse
import base64
import json
import os
import secrets
import select
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# The user services' fake hosts share this server, its log and its control file.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "services"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import fake_hosts  # noqa: E402
from time_scale import scaled  # noqa: E402

GUARDIAN_PAGES = {
    "/guardian/myschedule.html": "myschedule.html",
    "/guardian/myschedulematrix.html": "myschedulematrix.html",
    "/guardian/attendance.html": "attendance.html",
}

DEFAULT_LOOKUP = [
    {"_name": "assignment", "_id": 5001, "_assignmentsections": [{
        "name": "Worksheet 1.2", "duedate": "2025-09-12", "totalpointvalue": 10,
        "_assignmentscores": [{"scorepoints": 9, "scorepercent": 90, "scorelettergrade": "A-",
                               "islate": False, "ismissing": False, "isexempt": False,
                               "isincomplete": False}]}]},
    {"_name": "assignment", "_id": 5002, "_assignmentsections": [{
        "name": "Quiz 1", "duedate": "2025-09-19", "totalpointvalue": 20,
        "_assignmentscores": []}]},
]


class Portal:
    def __init__(self, args):
        self.pages = args.pages
        self.control_path = args.control
        self.log_path = args.log
        self.lock = threading.Lock()
        self.sessions = {}  # JSESSIONID -> {"token": str, "signed_in": bool}
        self.guardian_seen = {}  # JSESSIONID -> {path: arrival}
        self.held = set()  # (path, release file) already held once
        self.cond = threading.Condition(self.lock)

    def control(self):
        try:
            with open(self.control_path, encoding="utf-8") as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def log(self, entry):
        line = json.dumps(entry, sort_keys=True) + "\n"
        with self.lock:
            with open(self.log_path, "a", encoding="utf-8") as f:
                f.write(line)

    def page(self, name, **values):
        with open(os.path.join(self.pages, name), encoding="utf-8") as f:
            html = f.read()
        for key, value in values.items():
            html = html.replace("{{" + key + "}}", value)
        return html


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "PowerSchool"
    sys_version = ""

    def log_message(self, fmt, *args):
        pass

    @property
    def portal(self):
        return self.server.portal

    # ---- plumbing ----

    def cookies(self):
        jar = {}
        for header in self.headers.get_all("Cookie") or []:
            for part in header.split(";"):
                if "=" in part:
                    k, v = part.strip().split("=", 1)
                    jar[k] = v
        return jar

    def session(self):
        sid = self.cookies().get("JSESSIONID")
        with self.portal.lock:
            return sid, self.portal.sessions.get(sid)

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def record(self, body):
        url = urllib.parse.urlsplit(self.path)
        self.portal.log({
            "time": time.time(),
            "method": self.command,
            "path": url.path,
            "query": url.query,
            "host": self.headers.get("Host", ""),
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": base64.b64encode(body).decode("ascii"),
            "client": self.client_address[0],
            "client_port": self.client_address[1],
        })

    def send(self, status, body=b"", content_type="text/html; charset=utf-8", headers=()):
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        if content_type:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def redirect(self, location, headers=()):
        self.send(302, b"", None, [("Location", location)] + list(headers))

    def client_closed(self):
        """True when the client has closed its side of the connection.

        While a request waits for its answer the client sends nothing more
        (no pipelining), so anything readable is a TLS close or the end of
        the TCP stream."""
        try:
            readable, _, _ = select.select([self.connection], [], [], 0)
            return bool(readable)
        except (OSError, ValueError):
            return True

    def hold(self, path, control):
        release = (control.get("hold") or {}).get(path)
        if not release:
            return True
        with self.portal.lock:
            if (path, release) in self.portal.held:
                return True
            self.portal.held.add((path, release))
        self.portal.log({"event": "holding", "path": path, "time": time.time()})
        while not os.path.exists(release):
            if self.client_closed():
                self.portal.log({"event": "closed", "path": path, "time": time.time()})
                return False
            time.sleep(0.02)
        return True

    # ---- routes ----

    def do_GET(self):
        self.handle_request(b"")

    def do_POST(self):
        self.handle_request(self.read_body())

    def handle_request(self, body):
        self.record(body)
        control = self.portal.control()
        url = urllib.parse.urlsplit(self.path)
        path = url.path
        query = urllib.parse.parse_qs(url.query)
        if not self.hold(path, control):
            self.close_connection = True
            return
        redirects = control.get("redirects") or {}
        if path in redirects:
            return self.redirect(redirects[path])
        if fake_hosts.handle(self, path, body, control):
            return
        if path.startswith("/test/"):
            return self.test_endpoint(path, query)
        if path == "/public/" and self.command == "GET":
            return self.login_page()
        if path == "/guardian/home.html" and self.command == "POST":
            return self.sign_in(body, control)
        sid, state = self.session()
        if not state or not state.get("signed_in"):
            return self.redirect("/public/")
        pages = control.get("pages") or {}
        if path == "/guardian/home.html":
            return self.send(200, self.portal.page(pages.get(path, "home.html")))
        if path in GUARDIAN_PAGES:
            return self.guardian_page(sid, path, control, pages.get(path, GUARDIAN_PAGES[path]))
        if path == "/guardian/scores.html":
            frn = (query.get("frn") or [""])[0]
            return self.send(200, self.portal.page(pages.get(path, "scores.html"),
                                                   sectionid=frn[3:] if len(frn) > 3 else "",
                                                   storecode=(query.get("fg") or [""])[0]))
        if path == "/ws/xte/assignment/lookup" and self.command == "POST":
            return self.lookup(body, control, pages.get(path))
        self.send(404, "<p>Not found</p>")

    def login_page(self, feedback=""):
        sid = secrets.token_hex(16)
        token = secrets.token_hex(8)
        with self.portal.lock:
            self.portal.sessions[sid] = {"token": token, "signed_in": False}
        html = self.portal.page("login.html", pstoken=token, contextData="ctx-" + token)
        html = html.replace("<!--FEEDBACK-->", feedback)
        host = self.headers.get("Host", "").split(":")[0]
        self.send(200, html, headers=[
            ("Set-Cookie", "JSESSIONID=%s; Path=/; Secure; HttpOnly" % sid),
            ("Set-Cookie", "psaid=%s; Domain=%s; Path=/; Secure" % (token, host)),
            ("Set-Cookie", "uiStateCookie=closed; Path=/guardian"),
        ])

    def sign_in(self, body, control):
        form = urllib.parse.parse_qs(body.decode("utf-8", "replace"), keep_blank_values=True)
        value = lambda k: (form.get(k) or [None])[0]
        sid, state = self.session()
        good = (state is not None and value("pstoken") == state["token"]
                and value("account") == control.get("username", "student")
                and value("pw") == control.get("password", "pass word")
                and value("dbpw") == value("pw"))
        if not good:
            return self.login_page('<div class="feedback-alert">Invalid Username or Password!</div>')
        with self.portal.lock:
            state["signed_in"] = True
        self.redirect("/guardian/home.html", [("Set-Cookie", "lastHref=home; Path=/guardian; Secure")])

    def guardian_page(self, sid, path, control, name):
        if control.get("signout_after_login"):
            return self.send(200, self.portal.page("login.html", pstoken="x", contextData="x"))
        window = scaled(control.get("concurrent_window", 2))
        with self.portal.cond:
            seen = self.portal.guardian_seen.setdefault(sid, {})
            seen[path] = time.time()
            self.portal.cond.notify_all()
            all_seen = self.portal.cond.wait_for(lambda: len(seen) == len(GUARDIAN_PAGES), timeout=window)
        if not all_seen:
            return self.send(503, "<p>The three pages were not requested together.</p>")
        if path == "/guardian/attendance.html" and control.get("attendance_status", 200) != 200:
            return self.send(control["attendance_status"], "<p>Server error</p>")
        self.send(200, self.portal.page(name))

    def lookup(self, body, control, name):
        try:
            request = json.loads(body.decode("utf-8"))
        except ValueError:
            return self.send(400, "bad json", "text/plain")
        if not isinstance(request, dict):
            return self.send(400, "bad lookup", "text/plain")
        reply = control.get("lookup_reply")
        if reply is None and name:
            reply = self.portal.page(name)
        if reply is None:
            reply = json.dumps(DEFAULT_LOOKUP)
        self.send(200, reply, "application/json;charset=UTF-8")

    def test_endpoint(self, path, query):
        get = lambda k, d="": (query.get(k) or [d])[0]
        if path == "/test/body":
            size = int(get("size", "0"))
            if get("chunked") == "1":
                self.send_response(200)
                self.send_header("Content-Type", "text/plain; charset=utf-8")
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                left = size
                while left > 0:
                    n = min(left, 65536)
                    self.wfile.write(b"%x\r\n" % n + b"a" * n + b"\r\n")
                    left -= n
                self.wfile.write(b"0\r\n\r\n")
                return
            return self.send(200, b"a" * size, "text/plain; charset=utf-8")
        if path == "/test/latin1":
            return self.send(200, "<p>caf\u00e9</p>".encode("latin-1"), "text/html; charset=iso-8859-1")
        if path == "/test/redirect":
            return self.redirect(get("to", "/"))
        if path == "/test/empty":
            return self.send(200, b"", "text/plain")
        if path == "/test/echo":
            return self.send(200, json.dumps({"cookies": self.cookies()}), "application/json")
        if path == "/test/stall":
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", "10")
            self.end_headers()
            self.wfile.write(b"abc")
            self.wfile.flush()
            deadline = time.time() + float(get("seconds", "30"))
            while time.time() < deadline and not self.client_closed():
                time.sleep(0.05)
            self.close_connection = True
            return
        self.send(404, "<p>Not found</p>")


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, context, portal):
        family = socket.AF_INET6 if ":" in address[0] else socket.AF_INET
        self.address_family = family
        super().__init__(address, Handler)
        self.socket = context.wrap_socket(self.socket, server_side=True)
        self.portal = portal

    def handle_error(self, request, client_address):
        # Aborted transfers (reset or closed by the client) are expected.
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--control", required=True)
    parser.add_argument("--pages", required=True)
    parser.add_argument("--listen", action="append", required=True)
    parser.add_argument("--ready-file")
    args = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(args.cert, args.key)
    portal = Portal(args)
    servers = []
    for address in args.listen:
        host, port = address.rsplit(":", 1)
        server = Server((host.strip("[]"), int(port)), context, portal)
        servers.append(server)
        threading.Thread(target=server.serve_forever, daemon=True).start()
    if args.ready_file:
        with open(args.ready_file + ".tmp", "w") as f:
            f.write(" ".join("%s:%d" % s.server_address[:2] for s in servers))
        os.rename(args.ready_file + ".tmp", args.ready_file)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
