#!/usr/bin/python3
"""A loopback HTTPS model source with faults, for the assistant's tests.

    model_source.py CERT KEY FILE PORTS_FILE LOG_FILE

Serves FILE under every path, in the way the first path segment says:

    /good/...          the file, with ETag and Range/If-Range (200 or 206)
    /wrong/...         as /good, but one byte differs (another digest)
    /long/...          the file and one byte more, announced as such
    /cut/...?after=N   a fresh request gets N bytes, then the connection drops;
                       a Range request is served as /good
    /norange/...       the whole file (200) even to a Range request
    /stale/...         a Range request gets a 206 that starts elsewhere
    /drip/...?sizes=A,B,..&delay=S
                       the first chunks of the given sizes, S seconds apart,
                       then the rest in one go; Range as /good
    /status/CODE/...   that status and a short body
    /redirect/...?to=U a 302 to U

Writes "<port>" to PORTS_FILE once it listens, and one line per request to
LOG_FILE: "<method> <path> range=<Range or ->".
"""
import http.server
import os
import ssl
import sys
import threading
import time
import urllib.parse

cert, key, model, ports_file, log_file = sys.argv[1:6]
log_lock = threading.Lock()
CHUNK = 1 << 20


def log(line):
    with log_lock:
        with open(log_file, "a") as f:
            f.write(line + "\n")


def etag():
    st = os.stat(model)
    return '"%x-%x"' % (int(st.st_mtime), st.st_size)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def stream(self, start, end, flip=False, sizes=(), delay=0.0, stop_after=None):
        """Sends bytes [start, end) of the model (the byte at 4096 inverted
        with flip); the first chunks have the given sizes, each followed by
        a pause; with stop_after, nothing from that offset on. False when it
        stopped early."""
        plan = list(sizes)
        with open(model, "rb") as f:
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

    def parse_range(self, total):
        value = self.headers.get("Range")
        if not value or not value.startswith("bytes=") or not value.endswith("-"):
            return None
        if_range = self.headers.get("If-Range")
        if if_range is not None and if_range != etag():
            return None
        first = int(value[len("bytes="):-1])
        return first if first < total else -1

    def serve(self, flip=False, honour_range=True, sizes=(), delay=0.0, stop_after=None):
        total = os.path.getsize(model)
        first = self.parse_range(total) if honour_range else None
        if first == -1:
            self.reply(416, b"", [("Content-Range", "bytes */%d" % total)])
            return
        if first is None:
            self.send_response(200)
            self.send_header("Content-Length", str(total))
            start = 0
        else:
            self.send_response(206)
            self.send_header("Content-Range", "bytes %d-%d/%d" % (first, total - 1, total))
            self.send_header("Content-Length", str(total - first))
            start = first
            stop_after = None
        self.send_header("ETag", etag())
        self.send_header("Accept-Ranges", "bytes")
        self.end_headers()
        if not self.stream(start, total, flip, sizes, delay, stop_after):
            self.close_connection = True
            self.connection.shutdown(2)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        log("%s %s range=%s" % (self.command, url.path, self.headers.get("Range", "-")))
        parts = url.path.split("/")
        kind = parts[1] if len(parts) > 1 else ""
        total = os.path.getsize(model)
        if kind == "good":
            self.serve()
        elif kind == "wrong":
            self.serve(flip=True)
        elif kind == "long":
            self.send_response(200)
            self.send_header("Content-Length", str(total + 1))
            self.end_headers()
            self.stream(0, total)
            self.wfile.write(b"!")
        elif kind == "cut":
            self.serve(stop_after=int(query.get("after", total // 2)))
        elif kind == "norange":
            self.serve(honour_range=False)
        elif kind == "stale":
            if self.headers.get("Range"):
                self.reply(206, b"x", [("Content-Range", "bytes 0-0/%d" % total)])
            else:
                self.serve()
        elif kind == "drip":
            sizes = [int(s) for s in query.get("sizes", "").split(",") if s]
            self.serve(sizes=sizes, delay=float(query.get("delay", "0.1")))
        elif kind == "status":
            self.reply(int(parts[2]), b"failure")
        elif kind == "redirect":
            self.reply(302, b"", [("Location", query["to"])])
        else:
            self.reply(404, b"missing")


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    open(log_file, "a").close()
    tmp = ports_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % server.server_address[1])
    os.rename(tmp, ports_file)
    server.serve_forever()


main()
