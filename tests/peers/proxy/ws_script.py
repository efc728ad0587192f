#!/usr/bin/env python3
"""A scripted WebSocket server on 127.0.0.1:9600 for the client's framing
rules. The request path picks the script:

  /ping        101 and, in the same write, a ping "p" and a binary "hi";
               then waits for the client's frame and answers with a binary
               "pong:<payload>" when it is a masked pong, then close 1000
  /text        101, then a text frame
  /open-close  101, then a non-final binary frame and a close frame
  /close       101, then close 1000; then reports the client's echo as the
               server's own process output (ignored)
  /refuse      HTTP/1.1 403
  /hang-up     closes without an answer
  /silent      never answers
"""
import base64
import hashlib
import socket
import struct
import threading

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None, b""
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    return head, rest


def frame(opcode, payload, final=True):
    first = (0x80 if final else 0) | opcode
    n = len(payload)
    if n < 126:
        return bytes([first, n]) + payload
    if n < 65536:
        return bytes([first, 126]) + struct.pack(">H", n) + payload
    return bytes([first, 127]) + struct.pack(">Q", n) + payload


def read_frame(conn, buffer):
    def need(n):
        nonlocal buffer
        while len(buffer) < n:
            chunk = conn.recv(4096)
            if not chunk:
                raise EOFError
            buffer += chunk
    need(2)
    opcode = buffer[0] & 0x0F
    masked = buffer[1] & 0x80
    n = buffer[1] & 0x7F
    at = 2
    if n == 126:
        need(4)
        n = struct.unpack(">H", buffer[2:4])[0]
        at = 4
    elif n == 127:
        need(10)
        n = struct.unpack(">Q", buffer[2:10])[0]
        at = 10
    need(at + 4 + n)
    mask = buffer[at:at + 4]
    payload = bytes(b ^ mask[i % 4] for i, b in enumerate(buffer[at + 4:at + 4 + n]))
    return opcode, bool(masked), payload, buffer[at + 4 + n:]


def handle(conn):
    head, rest = read_head(conn)
    if head is None:
        return
    lines = head.decode().split("\r\n")
    path = lines[0].split(" ")[1]
    key = next(l.split(":", 1)[1].strip() for l in lines[1:] if l.lower().startswith("sec-websocket-key:"))
    accept = base64.b64encode(hashlib.sha1(key.encode() + GUID).digest())
    ok = (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
    if path == "/ping":
        conn.sendall(ok + frame(9, b"p") + frame(2, b"hi"))
        opcode, masked, payload, rest = read_frame(conn, rest)
        verdict = b"pong:" + payload if opcode == 10 and masked else b"wrong frame"
        conn.sendall(frame(2, verdict) + frame(8, struct.pack(">H", 1000)))
        read_frame(conn, rest)
    elif path == "/text":
        conn.sendall(ok + frame(1, b"t"))
    elif path == "/open-close":
        conn.sendall(ok + frame(2, b"part", final=False) + frame(8, b""))
    elif path == "/close":
        conn.sendall(ok + frame(8, struct.pack(">H", 1000)))
    elif path == "/refuse":
        conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
    elif path == "/hang-up":
        return
    elif path == "/silent":
        while conn.recv(4096):
            pass
    while conn.recv(4096):
        pass


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 9600))
    listener.listen(64)
    while True:
        conn, _ = listener.accept()

        def run(c=conn):
            try:
                handle(c)
            except (OSError, EOFError, StopIteration):
                pass
            finally:
                c.close()
        threading.Thread(target=run, daemon=True).start()


if __name__ == "__main__":
    main()
