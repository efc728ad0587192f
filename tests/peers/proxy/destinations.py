#!/usr/bin/env python3
"""Destination servers behind the proxies, all on loopback inside the test's
network namespace:

  127.0.0.1:80, [::1]:80  /generate_204 -> 204, /bytes/N -> N bytes, else 404;
                          a request line that is not HTTP gets a 400 page
  127.0.0.2:80            200 (a captive portal)
  127.0.0.3:80            HTTP/2 204
  127.0.0.4:80            HTTP/1.1 2040
  127.0.0.5:80            40000 header bytes without an end
  127.0.0.6:80            closes at once
  127.0.0.7:80            never answers
  127.0.0.1:7007          TCP echo until the client's end of stream
  127.0.0.1:5353          UDP echo (datagrams up to 65535 bytes)
  127.0.0.1:9555          a listener that never accepts (connects hang)
"""
import socket
import sys
import threading


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data and len(data) < 65536:
        chunk = conn.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


def main_site(conn):
    head = read_head(conn)
    line = head.split(b"\r\n", 1)[0].split(b" ")
    if len(line) < 3 or not line[2].startswith(b"HTTP/"):
        body = b"<html>bad request</html>"
        conn.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s" % (len(body), body))
        return
    path = line[1]
    if path == b"/generate_204":
        conn.sendall(b"HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
    elif path.startswith(b"/bytes/"):
        n = int(path[7:])
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % n)
        while n > 0:
            piece = min(n, 65536)
            conn.sendall(b"x" * piece)
            n -= piece
    else:
        conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")


def reply(text):
    def handler(conn):
        read_head(conn)
        conn.sendall(text)
    return handler


def endless_header(conn):
    read_head(conn)
    conn.sendall(b"HTTP/1.1 204 No Content\r\n" + b"X-Filler: " + b"y" * 40000)
    conn.recv(1)


def close_at_once(conn):
    pass


def silent(conn):
    while conn.recv(4096):
        pass


def echo(conn):
    while True:
        data = conn.recv(65536)
        if not data:
            break
        conn.sendall(data)


def serve(family, address, port, handler):
    listener = socket.socket(family, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((address, port))
    listener.listen(128)

    def run(conn):
        try:
            handler(conn)
        except OSError:
            pass
        finally:
            conn.close()

    def loop():
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=run, args=(conn,), daemon=True).start()
    threading.Thread(target=loop, daemon=True).start()


def udp_echo(port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", port))

    def loop():
        while True:
            data, peer = sock.recvfrom(65535)
            sock.sendto(data, peer)
    threading.Thread(target=loop, daemon=True).start()


def never_accepting(port):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", port))
    listener.listen(0)
    fillers = []
    for _ in range(4):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        fillers.append(s)
    return listener, fillers


if __name__ == "__main__":
    serve(socket.AF_INET, "127.0.0.1", 80, main_site)
    serve(socket.AF_INET6, "::1", 80, main_site)
    serve(socket.AF_INET, "127.0.0.2", 80, reply(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"))
    serve(socket.AF_INET, "127.0.0.3", 80, reply(b"HTTP/2 204\r\n\r\n"))
    serve(socket.AF_INET, "127.0.0.4", 80, reply(b"HTTP/1.1 2040 No Content\r\n\r\n"))
    serve(socket.AF_INET, "127.0.0.5", 80, endless_header)
    serve(socket.AF_INET, "127.0.0.6", 80, close_at_once)
    serve(socket.AF_INET, "127.0.0.7", 80, silent)
    serve(socket.AF_INET, "127.0.0.1", 7007, echo)
    udp_echo(5353)
    keep = never_accepting(9555)
    print("ready", flush=True)
    threading.Event().wait()
