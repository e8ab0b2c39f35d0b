#!/usr/bin/env python3
"""Load for the held-requests benchmark: opens IDLE keep-alive connections (each answers one
GET /health and then stays open, silent) and sends HELD synchronous submissions that the
simulator keeps waiting. Prints "ready" when the idle connections are open and every
submission is sent; runs until killed, then prints how the submissions ended.

    held.py PORT HELD IDLE BODY_FILE"""
import signal
import socket
import sys
import threading

port, held, idle, body_file = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
body = open(body_file, "rb").read()


def read_reply(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == b"content-length":
            length = int(v.strip())
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        rest += chunk
    return head + b"\r\n\r\n" + rest


idle_socks = []
for _ in range(idle):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /health HTTP/1.1\r\nHost: bench\r\nConnection: keep-alive\r\n\r\n")
    if b" 200 " not in read_reply(s).split(b"\r\n", 1)[0]:
        sys.exit("an idle connection's first request failed")
    idle_socks.append(s)

outcomes = []
lock = threading.Lock()


def submit():
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"POST /api/v1/submitTask HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
              b"Content-Length: %d\r\n\r\n" % len(body) + body)
    reply = read_reply(s)
    with lock:
        outcomes.append(reply.split(b"\r\n", 1)[0].decode(errors="replace"))


threads = [threading.Thread(target=submit, daemon=True) for _ in range(held)]
for t in threads:
    t.start()
print("ready", flush=True)


def stop(*_):
    with lock:
        print("submissions answered while held: %d" % len(outcomes), flush=True)
    sys.exit(0)


signal.signal(signal.SIGTERM, stop)
signal.pause()
