#!/usr/bin/env python3
"""The test internet's web servers, in one process:
  check.test (203.0.113.10): /generate_204 over HTTP (the proxy probe) and
      HTTPS (the check through the tunnel); the HTTPS status is read from
      <work>/check-status for each request;
  msg.test (203.0.113.20): "/" over HTTPS;
  sub.test (203.0.113.40): /sub.json over HTTPS, the file <work>/subscription.json;
  bulk.test (203.0.113.30): /bytes/<n> over HTTP;
  and on every server: /bytes/<n> (declared length), /chunked/<n> (no
  declared length), /redirect?to=<url> (302).
    web_peer.py <work folder with server.crt and server.key>
"""
import http.server
import os
import ssl
import sys
import threading
import urllib.parse

work = sys.argv[1]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=b""):
        self.send_response(status)
        if status != 204:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if status != 204:
            self.wfile.write(body)

    def do_GET(self):
        host = self.server.server_address[0]
        secure = isinstance(self.connection, ssl.SSLSocket)
        if self.path == "/generate_204":
            status = 204
            if secure:
                with open(os.path.join(work, "check-status")) as f:
                    status = int(f.read().strip() or "204")
            return self.reply(status)
        if self.path == "/sub.json":
            with open(os.path.join(work, "subscription.json"), "rb") as f:
                return self.reply(200, f.read())
        if self.path.startswith("/bytes/"):
            n = int(self.path[len("/bytes/"):])
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            chunk = b"x" * 65536
            while n > 0:
                self.wfile.write(chunk[:min(n, len(chunk))])
                n -= min(n, len(chunk))
            return None
        if self.path.startswith("/chunked/"):
            n = int(self.path[len("/chunked/"):])
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            while n > 0:
                piece = min(n, 1000)
                self.wfile.write(b"%x\r\n%s\r\n" % (piece, b"y" * piece))
                n -= piece
            self.wfile.write(b"0\r\n\r\n")
            return None
        if self.path.startswith("/redirect?to="):
            self.send_response(302)
            self.send_header("Location", urllib.parse.unquote(self.path[len("/redirect?to="):]))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return None
        if self.path == "/":
            return self.reply(200, b"<html>" + host.encode() + b"</html>")
        return self.reply(404)


def serve(address, port, secure):
    server = http.server.ThreadingHTTPServer((address, port), Handler)
    server.daemon_threads = True
    if secure:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(work, "server.crt"), os.path.join(work, "server.key"))
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()


serve("203.0.113.10", 80, False)
serve("203.0.113.10", 443, True)
serve("203.0.113.20", 443, True)
serve("203.0.113.40", 443, True)
serve("203.0.113.30", 80, False)
threading.Event().wait()
