#!/usr/bin/python3
"""A loopback HTTPS file server that misbehaves on request, for every test
of a download: the resumable download's own table, the updater's checks
and the assistant's model acquisition.

    https_fault_peer.py CERT KEY ADDRESS PORT ROOT CONTROL_FILE LOG_FILE READY_FILE

Serves the files under ROOT with an ETag ("<mtime>-<size>" in hexadecimal),
Last-Modified and Range with If-Range (200, 206 or 416), streamed from disk
so a file of a gigabyte costs no memory. PORT 0 takes a free port.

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
  wrong                       the byte at 4096 inverted (another digest)
  norange                     always the whole file with 200
  stale                       a Range request gets a 206 that starts elsewhere
  status/CODE                 that status and a short body (control: code=CODE)
  rangestatus code=C          status C with no body to any Range request
  redirect   to=URL           302 to URL
Parameters for any fault: etag=TEXT sends this ETag instead (etag=none sends
none), modified=none sends no Last-Modified.
Each request is logged as
  "<method> <path> range=<Range or -> if-range=<If-Range or -> <status>".
Writes the port to READY_FILE (atomically) once it listens.
"""
import email.utils
import http.server
import json
import os
import ssl
import sys
import threading
import time
import urllib.parse

cert, key, address, port, root, control_file, log_file, ready_file = sys.argv[1:9]
log_lock = threading.Lock()
CHUNK = 1 << 20
FAULTS = {"good", "cut", "stall", "drip", "long", "unsized", "wrong", "norange", "stale", "status", "rangestatus",
          "redirect"}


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
    name = parts[1] if len(parts) > 2 else ""
    if name not in FAULTS:
        return "good", query, path
    params = dict(query)
    rest = parts[2:]
    if name == "status" and rest:
        params["code"] = rest.pop(0)
    return name, params, "/" + "/".join(rest)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def log(self, status):
        with log_lock, open(log_file, "a") as f:
            f.write("%s %s range=%s if-range=%s %d\n" % (self.command, self.url.path, self.headers.get("Range", "-"),
                                                         self.headers.get("If-Range", "-"), status))

    def reply(self, status, body=b"", headers=()):
        self.log(status)
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def stream(self, path, start, end, flip=False, sizes=(), delay=0.0, stop_after=None):
        """Sends bytes [start, end) of the file; the first pieces have the
        given sizes, each followed by a pause; with stop_after, nothing from
        that offset on. False when it stopped early."""
        plan = list(sizes)
        with open(path, "rb") as f:
            f.seek(start)
            position = start
            while position < end:
                dripping = bool(plan)
                size = min(plan.pop(0) if plan else CHUNK, end - position)
                if stop_after is not None:
                    size = min(size, stop_after - position)
                    if size <= 0:
                        return False
                data = f.read(size)
                if flip and position <= 4096 < position + len(data):
                    i = 4096 - position
                    data = data[:i] + bytes([data[i] ^ 0xFF]) + data[i + 1:]
                self.wfile.write(data)
                position += len(data)
                if dripping:
                    self.wfile.flush()
                    time.sleep(delay)
        return True

    def do_GET(self):
        self.url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(self.url.query))
        name, params, relative = fault_of(self.url.path, query)
        if name == "status":
            self.reply(int(params.get("code", 500)), b"failure")
            return
        if name == "redirect":
            self.reply(302, b"", [("Location", params["to"])])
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
        self.send_header("Content-Length", str(total - start + (1 if name == "long" else 0)))
        self.end_headers()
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


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that hang up early are what the tests are about


def main():
    server = Server((address, int(port)), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    open(log_file, "a").close()
    with open(ready_file + ".tmp", "w") as f:
        f.write("%d\n" % server.server_address[1])
    os.rename(ready_file + ".tmp", ready_file)
    server.serve_forever()


main()
