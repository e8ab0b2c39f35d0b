#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into corpus/<target>/ (checked in).

    seed_corpus.py [TARGET...]     only the targets named (default: all)

Run again after changing the seeds; the files are named after their content's hash, so
rerunning adds nothing twice."""
import base64
import hashlib
import io
import json
import os
import subprocess
import sys
import tarfile
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ONLY = set(sys.argv[1:])


def put(target, data):
    if ONLY and target not in ONLY:
        return
    if isinstance(data, str):
        data = data.encode()
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "seed-" + hashlib.sha1(data).hexdigest()[:16]), "wb") as f:
        f.write(data)


# Request bodies: first byte picks the route (see targets/fuzz_requests.cpp).
code = {"id": 1, "code_repo_name": "demo", "code_repo_vis": 0, "is_public": True,
        "git_url": "https://u:p@example.com/demo.git", "git_branch": "main", "verify_mode": "",
        "git_user_name": "u", "git_password": "p", "ssh_key": "", "mount_path": ""}
resource = {"clusterID": "c1", "type": "GPU", "name": "1xA100", "totalCount": 1,
            "availableCount": 1,
            "resources": [{"type": "GPU", "name": "A100", "availableValue": 1, "number": 1}]}
data = {"id": 7, "name": "mnist", "version": "v1", "path": "/datasets/mnist",
        "identifier": "mnist-v1", "owner": "alice", "mount_path": "/data/mnist", "git_id": 0}
submit = {"code_config": code, "resource": resource, "image": 12, "command": "infer.py",
          "run_args": ["--a=1"], "dataset": data, "model": data, "task_output": "/out"}
bodies = [
    (0, data), (0, {"mount_path": ""}), (1, {"RunConfig": {"code_config": code}}),
    (1, {"code_config": code, "command": "x.py"}), (2, submit), (2, {}),
    (3, {"labelName": "l", "jobSetID": "j"}), (3, {"label_name": "", "job_set_id": 5}),
    (4, {"labelName": "l", "jobSetID": "j"}), (5, submit), (6, {"task_id": "abc"}),
    (6, {"taskID": ["x"]}),
]
for route, body in bodies:
    put("fuzz_requests", bytes([route]) + json.dumps(body).encode())
for route in range(7):
    put("fuzz_requests", bytes([route]) + b'{"a":1e999,"b":"\\ud800","c":[[[[]]]],"d":null}')
    put("fuzz_requests", bytes([route]) + b"   ")
    put("fuzz_requests", bytes([route]) + b'{"id":"12","image":-1,"git_id":18446744073709551616}')

# Settings documents.
put("fuzz_settings", """authUrl: "/auth/login"
username: "demo"
password: "secret"
baseUrl: "http://127.0.0.1:31203/"
testUrl: "http://127.0.0.1:31203/sim/health"
timeout: 30
tokenTtl: 3600
hostPath: "/tmp/host-models"
subPath: ""
mysqlDsn: "u:p@tcp(127.0.0.1:3306)/db?charset=utf8mb4"
""")
put("fuzz_settings", "timeout: abc\nbaseUrl: [1, 2]\n")
put("fuzz_settings", "&a [*a]\n")
put("fuzz_settings", "---\n- a\n- b\n...\n")
put("fuzz_settings", "")
put("fuzz_settings", "authurl: x\nAuthUrl: y\ntimeout: 99999999999999999999\n")

# Content-Disposition values.
for v in [
    'attachment; filename="result.zip"',
    "attachment; filename=result.tar.gz",
    "attachment; filename*=UTF-8''%E7%BB%93%E6%9E%9C.zip",
    "attachment; filename*0*=UTF-8''a%20b; filename*1=.tar.gz",
    'attachment; filename="../../etc/passwd"',
    'attachment; filename="/"',
    'attachment; filename=".."',
    'form-data; name="f"; filename="a\\"b.zip"',
    "inline",
    'attachment; filename="x"; filename="y"',
]:
    put("fuzz_disposition", v)

# Train option texts, NUL-separated: code, resource, dataset, model, run args, command, output.
def opts(*fields):
    return b"\0".join(f.encode() if isinstance(f, str) else f for f in fields)

put("fuzz_train_options", opts(json.dumps(code), json.dumps(resource), json.dumps(data),
                              json.dumps(data), '["--epochs=3","--lr=0.01"]', "train.py", "/out"))
put("fuzz_train_options", opts('{"git_url":"file:///r","git_branch":"main"}', "{}", "{}", "",
                              '["a=1","--dataset=x","b = 2 "]', "t.py", "out"))
put("fuzz_train_options", opts("{", "[]", "null", "{}", '["novalue"]', "", ""))
put("fuzz_train_options", opts("{}", "{}", "{}", "", "[1,2]", "x", "k=v\n--a=b\n=c\nd=="))

# Task files of `train --spec` (YAML, or JSON, which YAML reads too).
put("fuzz_task_file", """code_config: {git_url: "https://example.com/org/repo.git", git_branch: main}
resource: {clusterID: cluster-1, resources: [{type: GPU, name: A100, availableValue: 1}]}
image: 12
command: train.py
run_args: ["--epochs=3"]
dataset: {name: mnist, mount_path: /data/mnist}
model_name:
  name: base
  path: /models/base
task_output: ./results
""")
put("fuzz_task_file", json.dumps({"code_config": code, "resource": resource, "image": 7,
                                  "command": "t.py", "dataset": data, "task_output": "/o"}))
put("fuzz_task_file", b"dataset: {name: \xff}\n")  # a nested text that is not UTF-8
put("fuzz_task_file", "dataset:\n  name: x\n  mount_pth: /d\n")
put("fuzz_task_file", "image: 99999999999999999999\ncommand: [a]\n")
put("fuzz_task_file", "Dataset: {ID: 1, Name: a, name: b}\nremote_log:\ncommand: ~\n")
put("fuzz_task_file", "resource: &r {clusterID: c}\nmodel_name: *r\nrun_args: [*r]\n")
put("fuzz_task_file", "code_config: {is_public: yes, git_port: 1.5}\n---\nimage: 1\n")
put("fuzz_task_file", "- image\n")

# The task list's paging cursors and query texts.
def cursor(created, task):
    return base64.urlsafe_b64encode((created + "|" + task).encode()).decode().rstrip("=")

c1 = cursor("2026-01-02 03:04:05.123456", "task-1")
c2 = cursor("2026-12-31 23:59:59", "0f6c2a")
for q in [c1, c2, "cursor=" + c1, "limit=10&cursor=%s&status=running" % c2,
          "cursor=%s&cursor=%s" % (c1, c2), "cursor=" + c1[:-1] + "B", "cursor=" + c1 + "A",
          "cursor=%ZZ&limit=0", "limit=501&status=done", "limit=050&status=FAILED",
          "foo=1", "status=Pending&limit=1", "cursor=" + cursor("2026-01-02", "x"),
          "cursor=" + cursor("2026-01-02 03:04:05", "")]:
    put("fuzz_task_cursor", q)
# The same position with a spare bit set, and with a character too many: refused.
c3 = cursor("2026-01-02 03:04:05", "ta")
put("fuzz_task_cursor", c3[:-1] + chr(ord(c3[-1]) + 1))
put("fuzz_task_cursor", c1 + "A")

# Repository addresses and branch names, NUL-separated.
for address, branch in [
    ("https://example.com/org/repo.git", "main"), ("git://127.0.0.1:9418/repo", "feature/x"),
    ("ssh://git@host:22/r.git", ""), ("git@git.example.com:org/r.git", "release-1.0"),
    ("http://u:p@host/r", "refs/heads/../x"), ("user@[::1]:r", "a..b"),
    ("file:///tmp/r", "main"), ("/local/path", "HEAD"), ("ext::sh -c x", "x.lock"),
    ("ssh://-oProxyCommand=x/r", "-b"), ("ssh://%2doProxy/r", "@{-1}"),
    ("git+ssh://a@-b/r", "a/.b"), ("[host]:path", "a b"), ("h:", "x\ny"),
]:
    put("fuzz_repository_address", address + "\0" + branch)

# API tokens and "Authorization" values, NUL-separated.
for token, header in [
    ("s3cret", "Bearer s3cret"), ("s3cret", "bearer\t s3cret \t"), ("s3cret", "Bearers3cret"),
    ("s3cret", "Basic czNjcmV0"), ("", "Bearer "), ("a b", "Bearer a b"),
    ("s3cret", "BEARER s3cre"), ("tok", "Bearer tok\r\n"), (" tok\t", "Bearer tok"),
    ("a\nb", "Bearer a\nb"),
]:
    put("fuzz_bearer_token", token + "\0" + header)

# Archives: the first byte picks the extension (see targets/fuzz_extract.cpp).
EXT = [".zip", ".tar", ".tar.gz", ".tgz", ".tar.bz2", ".tbz2", ".tar.xz", ".txz", ".tar.lz4",
       ".tlz4", ".tar.zst", ".tzst", ".tar.br", ".tbr", ".tar.sz", ".tsz", ".rar", ".TAR.GZ",
       ".Zip", ".bin"]


def tar_bytes(members, mode="w"):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode=mode) as t:
        for m in members:
            info = tarfile.TarInfo(m["name"])
            body = m.get("data", b"")
            info.type = m.get("type", tarfile.REGTYPE)
            info.linkname = m.get("link", "")
            info.size = len(body) if info.type == tarfile.REGTYPE else 0
            info.mode = 0o755 if info.type == tarfile.DIRTYPE else 0o644
            t.addfile(info, io.BytesIO(body) if info.type == tarfile.REGTYPE else None)
    return buf.getvalue()


plain = [{"name": "result", "type": tarfile.DIRTYPE},
         {"name": "result/summary.txt", "data": b"loss=0.1\n"},
         {"name": "result/link", "type": tarfile.SYMTYPE, "link": "summary.txt"}]
hostile = [
    [{"name": "../sibling/escape", "data": b"x"}],
    [{"name": "/tmp/absolute-escape", "data": b"x"}],
    [{"name": "up", "type": tarfile.SYMTYPE, "link": "../sibling"}, {"name": "up/x", "data": b"x"}],
    [{"name": "hard", "type": tarfile.LNKTYPE, "link": "../sibling/h"}],
    [{"name": "a", "data": b"1"}, {"name": "a", "data": b"2"}],
    [{"name": "fifo", "type": tarfile.FIFOTYPE}],
]
tars = [tar_bytes(plain)] + [tar_bytes(h) for h in hostile]


def compress(raw, tool_args):
    return subprocess.run(tool_args, input=raw, stdout=subprocess.PIPE, check=True).stdout


def have(tool):
    return subprocess.run(["sh", "-c", "command -v " + tool], stdout=subprocess.DEVNULL).returncode == 0


compressors = {".tar.gz": ["gzip", "-c"], ".tgz": ["gzip", "-c"], ".TAR.GZ": ["gzip", "-c"],
               ".tar.bz2": ["bzip2", "-c"], ".tbz2": ["bzip2", "-c"],
               ".tar.xz": ["xz", "-c"], ".txz": ["xz", "-c"],
               ".tar.lz4": ["lz4", "-c"], ".tlz4": ["lz4", "-c"],
               ".tar.zst": ["zstd", "-c", "-q"], ".tzst": ["zstd", "-c", "-q"],
               ".tar.br": ["brotli", "-c"], ".tbr": ["brotli", "-c"]}
for i, ext in enumerate(EXT):
    sel = bytes([i])
    if ext in (".tar", ".bin"):
        for raw in tars:
            put("fuzz_extract", sel + raw)
    elif ext in compressors:
        if have(compressors[ext][0]):
            for raw in tars[:3]:
                put("fuzz_extract", sel + compress(raw, compressors[ext]))
    elif ext.lower() == ".zip":
        for names in ([("result/summary.txt", b"loss")], [("../sibling/z", b"x")],
                      [("/abs", b"x")], [("d/", b""), ("d/f", b"y")]):
            buf = io.BytesIO()
            with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
                for n, b in names:
                    z.writestr(n, b)
            put("fuzz_extract", sel + buf.getvalue())
    elif ext in (".tar.sz", ".tsz"):
        # framed snappy: stream identifier and one uncompressed chunk (no CRC check by the
        # reader is assumed; libFuzzer mutates from here)
        raw = tars[0][:1024]
        chunk = b"\x01" + (len(raw) + 4).to_bytes(3, "little") + b"\0\0\0\0" + raw
        put("fuzz_extract", sel + b"\xff\x06\x00\x00sNaPpY" + chunk)
    elif ext == ".rar":
        put("fuzz_extract", sel + b"Rar!\x1a\x07\x01\x00" + b"\0" * 32)
        put("fuzz_extract", sel + b"Rar!\x1a\x07\x00" + b"\0" * 32)
print("corpus written under", os.path.join(HERE, "corpus"))
