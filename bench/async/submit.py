#!/usr/bin/env python3
"""1,000 asynchronous submissions: sends N submissions of BODY_FILE to
/api/v1/submitInferenceTaskAsync from CONC client threads, spread round-robin over the
replicas on PORTS (comma-separated), timing each reply, then polls
/api/v1/getInferenceTaskAsync (on the first replica: they share the table) until every task
has ended (COMPLETED or FAILED) or WAIT seconds have passed. Prints the reply latencies and
how the tasks ended; exits 1 when a submission was refused (without latencies: a refusal's
is not the work's), or a task is missing, failed or still running.

    submit.py PORTS N CONC BODY_FILE WAIT"""
import http.client
import json
import sys
import threading
import time
from collections import Counter

ports = [int(p) for p in sys.argv[1].split(",")]
n, conc, body_file, wait = (int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], float(sys.argv[5]))
port = ports[0]
body = open(body_file, "rb").read()
latencies, ids, refused = [], [], []
lock = threading.Lock()
counter = iter(range(n))


def client():
    conns = [http.client.HTTPConnection("127.0.0.1", p, timeout=60) for p in ports]
    while True:
        with lock:
            i = next(counter, None)
        if i is None:
            return
        conn = conns[i % len(conns)]
        t0 = time.perf_counter()
        conn.request("POST", "/api/v1/submitInferenceTaskAsync", body,
                     {"Content-Type": "application/json"})
        reply = conn.getresponse().read()
        dt = time.perf_counter() - t0
        doc = json.loads(reply)
        with lock:
            latencies.append(dt)
            if doc.get("code") == 200 and doc.get("data", {}).get("task_id"):
                ids.append(doc["data"]["task_id"])
            else:
                refused.append(reply[:200])


start = time.perf_counter()
threads = [threading.Thread(target=client) for _ in range(conc)]
for t in threads:
    t.start()
for t in threads:
    t.join()
submit_wall = time.perf_counter() - start
if refused:
    # Latencies of refusals measure nothing: say so and stop.
    print("REFUSED: %d of %d submissions were refused, so nothing was measured; the first reply: %s"
          % (len(refused), n, refused[0].decode("utf-8", "replace")))
    sys.exit(1)
lat = sorted(latencies)
pct = lambda p: lat[min(len(lat) - 1, int(round(p / 100.0 * len(lat) + 0.5)) - 1)] * 1000
print("submissions: %d accepted, %d refused, in %.2f s (%d client threads, %d replicas)"
      % (len(ids), len(refused), submit_wall, conc, len(ports)))
print("reply latency ms: p50 %.2f, p90 %.2f, p99 %.2f, max %.2f" % (pct(50), pct(90), pct(99), lat[-1] * 1000))

conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
pending = set(ids)
final = {}
deadline = time.time() + wait
while pending and time.time() < deadline:
    for tid in list(pending):
        conn.request("POST", "/api/v1/getInferenceTaskAsync", json.dumps({"task_id": tid}),
                     {"Content-Type": "application/json"})
        doc = json.loads(conn.getresponse().read())
        status = doc.get("data", {}).get("status", "") if doc.get("code") == 200 else "MISSING"
        if status in ("COMPLETED", "FAILED", "MISSING"):
            final[tid] = (status, doc.get("data", {}).get("error", ""))
            pending.discard(tid)
    if pending:
        time.sleep(1)
ended = time.perf_counter() - start
counts = Counter(s for s, _ in final.values())
print("tasks after %.1f s: %s, still running %d" % (ended, dict(counts), len(pending)))
for tid, (s, e) in list(final.items()):
    if s != "COMPLETED":
        print("  %s %s %s" % (tid, s, e[:200]))
        break
ok = not refused and not pending and counts.get("COMPLETED", 0) == n
sys.exit(0 if ok else 1)
