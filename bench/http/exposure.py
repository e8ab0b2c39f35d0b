#!/usr/bin/env python3
"""What hostile callers cost `orvalo server`: one scenario against a running server.

    exposure.py PORT PID TOKEN SCENARIO

Prints one line "SCENARIO: ..." with the figures. Scenarios:
  notoken   64 connections without the token, each announcing 8,000,000 bytes and sending
            all but one: peak RSS growth, how many read a 401
  token     the same 64 with the token, announcing 8,000,001 bytes: how many were answered
            at once (503), how many held, peak RSS growth once the held ones sent all but
            one byte
  chunked   64 connections with the token sending 8 chunks of 1 MiB: peak RSS growth
  docs      200 connections asking twice for the largest documentation file and reading
            nothing: RSS growth
  idle      2,000 connections that send nothing: RSS per connection
  keep      2,000 kept-alive connections after one /health each: RSS per connection
  head      1,000 connections each holding an unfinished 60 KiB head: RSS per connection
  cap       2,000 connections that send nothing, then GET /health: its latency
"""
import resource
import socket
import sys
import threading
import time

PORT, PID, TOKEN, SCENARIO = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)


def status(key):
    with open(f"/proc/{PID}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return -1


def connect():
    s = socket.create_connection(("127.0.0.1", PORT))
    s.settimeout(30)
    return s


def read_status(s, limit=30):
    s.settimeout(limit)
    data = b""
    try:
        while b"\r\n\r\n" not in data:
            d = s.recv(4096)
            if not d:
                break
            data += d
    except OSError:
        pass
    return data[9:12].decode() if data.startswith(b"HTTP/1.1 ") else ""


def bodies(head, length, count):
    """`count` connections sending `head` and all but one byte of a `length` body."""
    replies = []
    lock = threading.Lock()

    def one():
        s = connect()
        s.sendall(head)
        part = b" " * 65536
        left = length - 1
        try:
            while left > 0:
                n = min(left, len(part))
                s.sendall(part[:n])
                left -= n
        except OSError:
            pass
        got = read_status(s, 2)
        with lock:
            replies.append((s, got))

    threads = [threading.Thread(target=one) for _ in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return replies


def per_connection(count, prepare):
    before = status("VmRSS")
    conns = []
    for _ in range(count):
        s = connect()
        prepare(s)
        conns.append(s)
    time.sleep(1)
    after = status("VmRSS")
    return f"{count} connections: RSS {before} -> {after} KiB, {(after - before) / count:.1f} KiB each"


before_hwm = status("VmHWM")
if SCENARIO == "notoken":
    head = b"POST /api/v1/uploadCode HTTP/1.1\r\nHost: x\r\nContent-Length: 8000000\r\n\r\n"
    replies = bodies(head, 8000000, 64)
    n401 = sum(1 for _, r in replies if r == "401")
    print(f"notoken: peak RSS {before_hwm} -> {status('VmHWM')} KiB; {n401} of 64 read a 401")
elif SCENARIO == "token":
    head = (f"POST /api/v1/getTaskStatus HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {TOKEN}\r\n"
            "Content-Length: 8000001\r\n\r\n").encode()
    replies = bodies(head, 8000001, 64)
    held = [s for s, r in replies if r == ""]
    codes = {}
    for _, r in replies:
        codes[r or "held"] = codes.get(r or "held", 0) + 1
    print(f"token: peak RSS {before_hwm} -> {status('VmHWM')} KiB; replies {codes}")
elif SCENARIO == "chunked":
    head = (f"POST /api/v1/getTaskStatus HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {TOKEN}\r\n"
            "Transfer-Encoding: chunked\r\n\r\n").encode()
    chunk = b"100000\r\n" + b" " * 0x100000 + b"\r\n"
    conns = []

    def one():
        s = connect()
        conns.append(s)
        try:
            s.sendall(head)
            for _ in range(8):
                s.sendall(chunk)
        except OSError:
            pass

    threads = [threading.Thread(target=one) for _ in range(64)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    time.sleep(1)
    print(f"chunked: peak RSS {before_hwm} -> {status('VmHWM')} KiB")
elif SCENARIO == "docs":
    def ask(s):
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.sendall(b"GET /swagger/swagger-ui-bundle.js HTTP/1.1\r\nHost: x\r\n\r\n" * 2)
    print("docs: " + per_connection(200, ask))
elif SCENARIO == "idle":
    print("idle: " + per_connection(2000, lambda s: None))
elif SCENARIO == "keep":
    def keep(s):
        s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
        read_status(s)
    print("keep: " + per_connection(2000, keep))
elif SCENARIO == "head":
    fields = b"".join(b"X-F%03d: %s\r\n" % (i, b"v" * 500) for i in range(120))
    print("head: " + per_connection(1000, lambda s: s.sendall(b"GET /health HTTP/1.1\r\n" + fields)))
elif SCENARIO == "cap":
    conns = []
    for _ in range(2000):
        try:
            conns.append(connect())
        except OSError:
            break
    start = time.monotonic()
    s = connect()
    s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
    got = read_status(s, 120)
    took = (time.monotonic() - start) * 1000
    print(f"cap: {len(conns)} idle connections, GET /health -> {got or 'no reply'} after {took:.0f} ms")
