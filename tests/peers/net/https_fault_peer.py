#!/usr/bin/python3
"""A loopback HTTPS server that misbehaves on request, for every test of an
HTTPS client: the session's own tests (redirects, cookies, chunked bodies,
bounded responses, time-outs, cancellation), the resumable download's
table, the updater's checks and the assistant's model acquisition. Beside
it, a plain TCP listener records any cleartext connection.

    https_fault_peer.py CERT KEY ADDRESS PORT ROOT CONTROL_FILE LOG_FILE READY_FILE CLEARTEXT_LOG

Serves the files under ROOT with an ETag ("<mtime>-<size>" in hexadecimal),
Last-Modified and Range with If-Range (200, 206 or 416), streamed from disk
so a file of a gigabyte costs no memory. PORT 0 takes a free port; the
cleartext listener always takes one.

A request's fault comes from CONTROL_FILE (read on every request: a JSON
object mapping a path without its query to {"fault": NAME, parameters...}),
or else from the path's first segment when that names a fault, with the
parameters in the query; the file served is then the rest of the path.
  good                        the file as it is (also without any fault)
  cut        after=N          N bytes of the body, then the connection
                              drops (Content-Length as whole)
  stall      after=N          N bytes, then silence
  drip       sizes=A,B,.. delay=S   the first pieces of these sizes, S
                              seconds apart (0.3 by default), then the rest
  long                        Content-Length and body one byte longer
  unsized    extra=N          no length: the file and N more bytes (N < 0:
                              that many fewer), then close
  chunked                     Transfer-Encoding: chunked, pieces of 1000
                              bytes, no length
  hold       wait=S           the head with the length, then up to S seconds
                              (3 by default) for the client to hang up,
                              logged as "<method> <path> closed before the
                              body"; else the body follows
  slow       seconds=S        S seconds (5 by default) of silence first
  together   tag=T n=N        no answer until N requests of this tag wait
                              together; 503 to each after 5 s alone
  wrong                       the byte at 4096 inverted (another digest)
  norange                     always the whole file with 200
  stale                       a Range request gets a 206 that starts elsewhere
  status/CODE                 that status and a short body (control or query:
                              code=CODE); 204 and 304 without a body
  rangestatus code=C          status C with no body to any Range request
  redirect   to=URL code=C cookie=TEXT   C (302 by default) to URL, with
                              Set-Cookie: TEXT when given
  loop                        302 back to the same path
  echo                        200 with the method, the Cookie, Authorization
                              and Content-Type headers ("-" when absent) and
                              the request body, one per line
Parameters for any fault: etag=TEXT sends this ETag instead (etag=none sends
none), modified=none sends no Last-Modified.
GET and POST are answered alike; a request body is read and dropped.
Each request is logged as
  "<method> <path> range=<Range or -> if-range=<If-Range or -> <status>".
Writes "<https port> <cleartext port>" to READY_FILE (atomically) once both
listen; each cleartext connection adds a line to CLEARTEXT_LOG with the
first bytes it sent.
"""
import email.utils
import http.server
import json
import os
import select
import socket
import ssl
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from time_scale import scaled  # noqa: E402

cert, key, address, port, root, control_file, log_file, ready_file, cleartext_log = sys.argv[1:10]
log_lock = threading.Lock()
CHUNK = 1 << 20
CHUNKED_PIECE = 1000
FAULTS = {"good", "cut", "stall", "drip", "long", "unsized", "chunked", "hold", "slow", "together", "wrong", "norange",
          "stale", "status", "rangestatus", "redirect", "loop", "echo"}
# The requests waiting for each other, by tag.
meetings = {}
meetings_lock = threading.Lock()


def note(path, line):
    with log_lock, open(path, "a") as f:
        f.write(line + "\n")


def fault_of(path, query):
    """(name, parameters, file path under ROOT) of a request."""
    try:
        with open(control_file) as f:
            entry = json.load(f).get(path)
    except (OSError, ValueError):
        entry = None
    if entry:
        entry = dict(entry)
        return entry.pop("fault", "good"), entry, path
    parts = path.split("/")
    name = parts[1] if len(parts) > 1 else ""
    if name not in FAULTS:
        return "good", query, path
    params = dict(query)
    rest = parts[2:]
    if name == "status" and rest and rest[0]:
        params["code"] = rest.pop(0)
    return name, params, "/" + "/".join(rest)


def meet(tag, count):
    """True once `count` requests of this tag wait together, False after
    five seconds (stretched by the tests' time scale) without them."""
    with meetings_lock:
        barrier = meetings.setdefault(tag, threading.Barrier(count, timeout=scaled(5)))
    try:
        barrier.wait()
        return True
    except threading.BrokenBarrierError:
        return False


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def log(self, status):
        note(log_file, "%s %s range=%s if-range=%s %d" % (self.command, self.url.path, self.headers.get("Range", "-"),
                                                          self.headers.get("If-Range", "-"), status))

    def reply(self, status, body=b"", headers=()):
        self.log(status)
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if status in (204, 304):  # these carry neither a body nor its length
            self.end_headers()
            return
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def client_left(self, seconds):
        """Waits up to `seconds` for the client to hang up; True if it did."""
        readable, _, _ = select.select([self.connection], [], [], seconds)
        if not readable:
            return False
        try:
            return self.connection.recv(1) == b""
        except (OSError, ssl.SSLError):
            return True

    def stream(self, path, start, end, flip=False, sizes=(), delay=0.0, stop_after=None, chunked=False):
        """Sends bytes [start, end) of the file; the first pieces have the
        given sizes, each followed by a pause; with stop_after, nothing from
        that offset on; with chunked, each piece framed as a chunk. False
        when it stopped early."""
        plan = list(sizes)
        piece = CHUNKED_PIECE if chunked else CHUNK
        with open(path, "rb") as f:
            f.seek(start)
            position = start
            while position < end:
                dripping = bool(plan)
                size = min(plan.pop(0) if plan else piece, end - position)
                if stop_after is not None:
                    size = min(size, stop_after - position)
                    if size <= 0:
                        return False
                data = f.read(size)
                if flip and position <= 4096 < position + len(data):
                    i = 4096 - position
                    data = data[:i] + bytes([data[i] ^ 0xFF]) + data[i + 1:]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data) if chunked else data)
                position += len(data)
                if dripping:
                    self.wfile.flush()
                    time.sleep(delay)
        return True

    def answer(self):
        self.url = urllib.parse.urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        query = dict(urllib.parse.parse_qsl(self.url.query))
        name, params, relative = fault_of(self.url.path, query)
        if name == "status":
            self.reply(int(params.get("code", 500)), b"failure")
            return
        if name == "redirect":
            headers = [("Location", params["to"])]
            if "cookie" in params:
                headers.append(("Set-Cookie", params["cookie"]))
            self.reply(int(params.get("code", 302)), b"", headers)
            return
        if name == "loop":
            self.reply(302, b"", [("Location", self.url.path)])
            return
        if name == "echo":
            lines = [self.command] + [self.headers.get(h, "-") for h in ("Cookie", "Authorization", "Content-Type")]
            self.reply(200, "\n".join(lines + [body.decode()]).encode(), [("Content-Type", "text/plain")])
            return
        if name == "slow":
            time.sleep(float(params.get("seconds", 5)))
        if name == "together" and not meet(params["tag"], int(params["n"])):
            self.reply(503, b"alone")
            return
        if name == "rangestatus" and "Range" in self.headers:
            self.reply(int(params.get("code", 416)))
            return
        path = os.path.join(root, relative.lstrip("/"))
        if not os.path.isfile(path):
            self.reply(404, b"missing")
            return
        st = os.stat(path)
        total = st.st_size
        etag = params.get("etag", '"%x-%x"' % (int(st.st_mtime), total))
        modified = email.utils.formatdate(st.st_mtime, usegmt=True)
        validators = []
        if etag != "none":
            validators.append(("ETag", etag))
        if params.get("modified") != "none":
            validators.append(("Last-Modified", modified))

        first = None
        wanted = self.headers.get("Range", "")
        if wanted.startswith("bytes=") and wanted.endswith("-") and name != "norange":
            if self.headers.get("If-Range") in (None, etag, modified):
                first = int(wanted[len("bytes="):-1])
                if first >= total:
                    self.reply(416, b"", [("Content-Range", "bytes */%d" % total)])
                    return
        if first is not None and name == "stale":
            self.reply(206, b"x", [("Content-Range", "bytes 0-0/%d" % total)] + validators)
            return

        status = 200 if first is None else 206
        start = first or 0
        self.log(status)
        self.send_response(status)
        for header, value in validators:
            self.send_header(header, value)
        self.send_header("Accept-Ranges", "bytes")
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, total - 1, total))
        if name == "unsized":
            self.send_header("Connection", "close")
            self.end_headers()
            extra = int(params.get("extra", 1))
            self.stream(path, start, total + min(extra, 0))
            self.wfile.write(b"\0" * max(extra, 0))
            self.close_connection = True
            return
        if name == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.stream(path, start, total, chunked=True)
            self.wfile.write(b"0\r\n\r\n")
            return
        self.send_header("Content-Length", str(total - start + (1 if name == "long" else 0)))
        self.end_headers()
        if name == "hold" and self.client_left(float(params.get("wait", 3))):
            note(log_file, "%s %s closed before the body" % (self.command, self.url.path))
            self.close_connection = True
            return
        if name == "cut":
            if not self.stream(path, start, total, stop_after=start + int(params.get("after", total // 2))):
                self.close_connection = True
                self.connection.shutdown(2)
            return
        if name == "stall":
            self.stream(path, start, total, stop_after=start + int(params.get("after", 0)))
            self.wfile.flush()
            time.sleep(120)
            return
        sizes = params.get("sizes", [])
        if isinstance(sizes, str):
            sizes = [int(s) for s in sizes.split(",") if s]
        delay = float(params.get("delay", 0.3))
        self.stream(path, start, total, flip=name == "wrong", sizes=sizes if name == "drip" else (), delay=delay)
        if name == "long":
            self.wfile.write(b"!")
            self.close_connection = True

    do_GET = do_POST = answer


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that hang up early are what the tests are about


def record_cleartext(listener):
    """Logs the first bytes of every connection, then closes it."""
    while True:
        conn, _ = listener.accept()
        conn.settimeout(2)
        try:
            data = conn.recv(4096)
        except OSError:
            data = b""
        note(cleartext_log, "cleartext connection: %r" % data[:200])
        conn.close()


def main():
    server = Server((address, int(port)), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    plain = socket.socket(server.address_family)
    plain.bind((address, 0))
    plain.listen(16)
    threading.Thread(target=record_cleartext, args=(plain,), daemon=True).start()
    open(log_file, "a").close()
    open(cleartext_log, "a").close()
    with open(ready_file + ".tmp", "w") as f:
        f.write("%d %d\n" % (server.server_address[1], plain.getsockname()[1]))
    os.rename(ready_file + ".tmp", ready_file)
    server.serve_forever()


main()
