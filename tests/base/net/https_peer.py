#!/usr/bin/python3
"""A loopback HTTPS server for the HTTP client tests, plus a plain TCP
listener that records any cleartext connection.

    https_peer.py CERT KEY PORTS_FILE LOG_FILE CLEARTEXT_LOG

Writes "<https port> <cleartext port>" to PORTS_FILE once both listen.
"""
import http.server
import os
import select
import socket
import ssl
import sys
import threading
import time
import urllib.parse

cert, key, ports_file, log_file, cleartext_log = sys.argv[1:6]
log_lock = threading.Lock()
barriers = {}
barriers_lock = threading.Lock()


def log(path, line):
    with log_lock:
        with open(path, "a") as f:
            f.write(line + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if status != 204:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length else b""
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        log(log_file, "%s %s" % (self.command, self.path))
        n = int(query.get("n", "0"))
        if url.path == "/bytes":
            self.reply(200, b"x" * n)
        elif url.path == "/chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            left = n
            while left > 0:
                part = min(left, 1000)
                self.wfile.write(b"%x\r\n%s\r\n" % (part, b"y" * part))
                left -= part
            self.wfile.write(b"0\r\n\r\n")
        elif url.path == "/nocontent":
            self.reply(204)
        elif url.path == "/status":
            self.reply(int(query["code"]), b"failure")
        elif url.path == "/redirect":
            headers = [("Location", query["to"])]
            if "cookie" in query:
                headers.append(("Set-Cookie", query["cookie"]))
            self.reply(int(query.get("code", "302")), b"", headers)
        elif url.path == "/loop":
            self.reply(302, b"", [("Location", "/loop")])
        elif url.path == "/declared":
            # Declares n bytes, then waits to see whether the client reads on.
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            self.wfile.flush()
            readable, _, _ = select.select([self.connection], [], [], 3)
            closed = False
            if readable:
                try:
                    closed = self.connection.recv(1) == b""
                except (OSError, ssl.SSLError):
                    closed = True
            if closed:
                log(log_file, "declared %s closed before the body" % query.get("tag", ""))
                self.close_connection = True
                return
            log(log_file, "declared %s body sent" % query.get("tag", ""))
            self.wfile.write(b"z" * n)
        elif url.path == "/slow":
            time.sleep(float(query.get("seconds", "5")))
            self.reply(200, b"late")
        elif url.path == "/together":
            # Answers only once n requests with the same tag are in flight.
            with barriers_lock:
                barrier = barriers.setdefault(query["tag"], threading.Barrier(n, timeout=5))
            try:
                barrier.wait()
                self.reply(200, b"together")
            except threading.BrokenBarrierError:
                self.reply(503, b"alone")
        elif url.path == "/echo":
            lines = [self.command, self.headers.get("Cookie", "-"), self.headers.get("Authorization", "-"),
                     self.headers.get("Content-Type", "-"), body.decode()]
            self.reply(200, "\n".join(lines).encode())
        else:
            self.reply(404, b"missing")

    do_GET = do_POST = do_PUT = do_HEAD = do_DELETE = handle_any


def serve_cleartext(listener):
    while True:
        conn, _ = listener.accept()
        conn.settimeout(2)
        try:
            data = conn.recv(4096)
        except OSError:
            data = b""
        log(cleartext_log, "cleartext connection: %r" % data[:200])
        conn.close()


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    plain = socket.socket()
    plain.bind(("127.0.0.1", 0))
    plain.listen(16)
    threading.Thread(target=serve_cleartext, args=(plain,), daemon=True).start()
    open(log_file, "a").close()
    open(cleartext_log, "a").close()
    tmp = ports_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d %d\n" % (server.server_address[1], plain.getsockname()[1]))
    os.rename(tmp, ports_file)
    server.serve_forever()


main()
