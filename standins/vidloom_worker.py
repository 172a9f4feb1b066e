"""Stand-in for the chain's Python worker module, run as `python -m vidloom_worker`.

Standard library only. Steered by the environment:
  STANDIN_RECORD=<file>   append one JSON line per run
  STANDIN_FAIL=worker:<what>[=<value>],...  with what one of
    exit        exit at once with code 3
    selftest    the self-test fails
    parity      the block check fails its path
    loadtest    the load test fails
    slow=MS     every sub-command and answer waits MS milliseconds
    rung=NAME   the block check's ladder rung NAME fails its numbers
    crashrung=NAME  the block check dies (SIGABRT) when it reaches rung NAME
    hang        selftest, parity and loadtest never end
    flood=BYTES selftest, parity and loadtest print BYTES of chatter before their answer
    pullfail    a pull fails after printing 1000 bytes
    endless     a pull prints lines without end
    garbage     a pull prints bytes that are not text, then a held line of nonsense;
                selftest, parity and loadtest answer with a line that is no JSON
    parts       a parts pull reports "text" and "vae" only
  STANDIN_HELD=<held-blocks string>  what "have" reports (default: all blocks of the pull)
  VL_SHARD_BASE=<url>  a pull downloads <url>/<model>/blocks.json ({"stack", "blocks": {n:
    {"sha256"}}}) and the block files <url>/<model>/<stack>-<n>.safetensors into
    VL_MODELS_DIR/<model>/<format or "checkpoint">/blocks/, proving each digest; it reports
    every proved block of the model in its held line and fails when a block did not prove
  STANDIN_LADDER=<a,b,...>  the block check's ladder (default "fp8-resident,upcast")
  STANDIN_SELFTEST=<json>   the self-test's answer line in place of its own
  STANDIN_SELFTEST_STDERR=<text>  written to standard error by the self-test
  STANDIN_PEAK_MB=<n>       the load test's peak GPU memory (default 3000)
"""
import hashlib
import socket
import urllib.parse
import json
import os
import sys
import threading
import time

ROLE = "worker"


def faults():
    out = {}
    for item in os.environ.get("STANDIN_FAIL", "").split(","):
        if ":" not in item:
            continue
        role, what = item.split(":", 1)
        if role != ROLE:
            continue
        val = ""
        if "=" in what:
            what, val = what.split("=", 1)
        out[what] = val
    return out


FAULTS = faults()


def record(event, **kw):
    path = os.environ.get("STANDIN_RECORD")
    if not path:
        return
    env = {k: v for k, v in os.environ.items()
           if k.startswith(("VL_", "QUORLIN_", "PYTHON")) or k == "PIP_USER"}
    line = json.dumps(dict(role=ROLE, pid=os.getpid(), event=event, argv=sys.argv[1:], env=env, **kw))
    with open(path, "a") as f:
        f.write(line + "\n")


def slow():
    ms = FAULTS.get("slow")
    if ms:
        time.sleep(int(ms) / 1000.0)


def opt(args, name, default=""):
    for a in args:
        if a.startswith(name + "="):
            return a[len(name) + 1:]
    return default


def parse_range(text):
    """'a:b' (half-open) or 'a-b' (inclusive) -> (start, end)."""
    if ":" in text:
        a, b = text.split(":", 1)
        return int(a), int(b)
    if "-" in text:
        a, b = text.split("-", 1)
        return int(a), int(b) + 1
    return 0, 0


def held_runs(stack, nums, fmt):
    nums = sorted(set(nums))
    if not nums:
        return "none="
    runs, a = [], nums[0]
    for p, n in zip(nums, nums[1:] + [None]):
        if n != p + 1:
            runs.append("%d-%d" % (a, p))
            a = n
    return stack + "=" + ",".join(runs) + ("@" + fmt if fmt else "")


class Answer:
    """The body of a plain HTTP/1.1 answer read off its socket: by its length, in chunks, or to
    the end. Light to import, as the worker starts once per chunk of blocks."""

    def __init__(self, sock):
        self.sock, self.raw = sock, sock.makefile("rb")
        line = self.raw.readline(65537).decode("latin-1")
        parts = line.split(" ", 2)
        if len(parts) < 2 or not parts[1].isdigit():
            raise OSError("bad answer: %r" % line[:80])
        self.status, self.reason = int(parts[1]), (parts[2] if len(parts) > 2 else "").strip()
        self.left, self.chunked = None, False
        while True:
            h = self.raw.readline(65537).decode("latin-1").strip()
            if not h:
                break
            k, _, v = h.partition(":")
            k, v = k.strip().lower(), v.strip()
            if k == "content-length" and v.isdigit():
                self.left = int(v)
            elif k == "transfer-encoding" and "chunked" in v.lower():
                self.chunked = True
        # A chunked body starts with a size line to read; a body of no length is done.
        self.done = not self.chunked and self.left == 0
        if self.chunked:
            self.left = 0

    def readinto(self, buf):
        if self.done:
            return 0
        if self.chunked and self.left == 0:
            line = self.raw.readline(1024)
            if not line:
                raise OSError("answer cut short")
            self.left = int(line.split(b";")[0].strip(), 16)
            if self.left == 0:
                self.done = True
                return 0
        view = memoryview(buf)
        if self.left is not None:
            view = view[:self.left]
        n = self.raw.readinto(view)
        if self.left is not None:
            if not n:
                raise OSError("answer cut short")
            self.left -= n
            if self.left == 0:
                if self.chunked:
                    self.raw.readline(16)  # the line end after a chunk
                else:
                    self.done = True
        return n

    def read(self):
        out, buf = bytearray(), bytearray(65536)
        while True:
            n = self.readinto(buf)
            if not n:
                return bytes(out)
            out += buf[:n]

    def __enter__(self):
        return self

    def close(self):
        self.raw.close()
        self.sock.close()

    def __exit__(self, *a):
        self.close()


def get(url):
    """The open answer to a GET of url; anything but 200 is an error."""
    u = urllib.parse.urlsplit(url)
    target = u.path + ("?" + u.query if u.query else "")
    if u.scheme == "https":
        import http.client
        conn = http.client.HTTPSConnection(u.netloc, timeout=30)
        conn.request("GET", target)
        r = conn.getresponse()
    else:
        sock = socket.create_connection((u.hostname, u.port or 80), timeout=30)
        sock.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % (target, u.netloc)).encode())
        r = Answer(sock)
    if r.status != 200:
        r.close()
        raise OSError("HTTP Error %d: %s" % (r.status, r.reason))
    return r


def fetch_block(url, dest, h):
    """Streams url into dest, the digest taken as the bytes arrive."""
    # A buffer that stays in the core's cache from the socket through the digest to the file.
    buf = bytearray(256 << 10)
    view = memoryview(buf)
    with get(url) as r, open(dest, "wb", buffering=0) as f:
        while True:
            n = r.readinto(buf)
            if not n:
                break
            h.update(view[:n])
            f.write(view[:n])


def shard_pull(base, model, start, end, fmt, comp):
    folder = os.path.join(os.environ.get("VL_MODELS_DIR", "."), model, fmt or "checkpoint", "blocks")
    os.makedirs(folder, exist_ok=True)
    if comp:
        names = comp.split(",")
        if "parts" in FAULTS:
            names = ["text", "vae"]
        for c in names:
            with open(os.path.join(folder, c + "-0.safetensors"), "wb") as f:
                f.write(b"part")
        print(json.dumps({"format": fmt or "checkpoint", "blocks": [], "components": names}), flush=True)
        return 0
    with get(base + "/" + model + "/blocks.json") as r:
        manifest = json.loads(r.read())
    stack = manifest.get("stack", "dit")
    pins = manifest.get("blocks", {})
    # The blocks of one pull come at once, each streamed and hashed on its own thread (the
    # socket, the digest and the write all run outside the interpreter lock), as a worker that
    # fills a share at the link's speed would.
    lock = threading.Lock()
    bad = []
    done = [0]

    def one(n):
        dest = os.path.join(folder, "%s-%d.safetensors" % (stack, n))
        want = pins.get(str(n), {}).get("sha256")
        err, proved = None, True
        slow()
        if not os.path.exists(dest):
            h = hashlib.sha256()
            try:
                fetch_block("%s/%s/%s-%d.safetensors" % (base, model, stack, n), dest + ".part", h)
            except Exception as e:  # a refused, cut or stalled answer
                err = "ERROR block %d: %s" % (n, e)
            proved = bool(want) and h.hexdigest() == want
            if proved:
                os.replace(dest + ".part", dest)
            elif os.path.exists(dest + ".part"):
                os.remove(dest + ".part")
        with lock:
            if err:
                print(err, flush=True)
            if not proved:
                bad.append(n)
                print("ERROR block %d: digest mismatch" % n, flush=True)
            done[0] += 1
            print(json.dumps({"blocks": done[0], "blocks_total": end - start}), flush=True)

    nums = list(range(start, end))

    def run():
        while True:
            with lock:
                if not nums:
                    return
                n = nums.pop(0)
            one(n)

    threads = [threading.Thread(target=run) for _ in range(min(4, len(nums)))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    held = []
    for name in os.listdir(folder):
        if name.startswith(stack + "-") and name.endswith(".safetensors"):
            num = name[len(stack) + 1:-len(".safetensors")]
            if num.isdigit() and int(num) < 1000000:
                held.append(int(num))
    runs = held_runs(stack, held, fmt)
    print("held: " + runs, flush=True)
    # What it holds now, as "have" would tell it, so that nobody has to ask.
    print(json.dumps(have_info(runs, fmt or "checkpoint")), flush=True)
    return 1 if bad else 0


def cmd_pull(args):
    model = args[0] if args else ""
    if "pullfail" in FAULTS:
        print("E" * 999, flush=True)
        return 1
    if "endless" in FAULTS:
        while True:
            print(json.dumps({"note": "still pulling"}), flush=True)
    if "garbage" in FAULTS:
        sys.stdout.buffer.write(bytes(range(256)) * 4 + b"\nheld: dit=9-x,,@\n")
        sys.stdout.flush()
        return 0
    base = os.environ.get("VL_SHARD_BASE", "")
    if base:
        blocks = opt(args, "--blocks")
        start, end = parse_range(blocks) if blocks else (0, 0)
        return shard_pull(base.rstrip("/"), model, start, end, opt(args, "--format"), opt(args, "--component"))
    blocks = opt(args, "--blocks")
    fmt = opt(args, "--format")
    start, end = parse_range(blocks) if blocks else (0, 8)
    total = max(end - start, 0)
    for i in range(1, total + 1):
        slow()
        print(json.dumps({"blocks": i, "blocks_total": total}), flush=True)
    held = "all" if not blocks else "dit=%d-%d" % (start, end - 1)
    if fmt and held != "all":
        held += "@" + fmt
    print("held: " + held, flush=True)
    return 0


def held_on_disk(model):
    """The held-blocks string of the block files a sharded pull left, or None."""
    root = os.path.join(os.environ.get("VL_MODELS_DIR", "."), model)
    nums, stack, fmt = [], "dit", ""
    if os.path.isdir(root):
        for sub in sorted(os.listdir(root)):
            folder = os.path.join(root, sub, "blocks")
            if not os.path.isdir(folder):
                continue
            for name in os.listdir(folder):
                base = name[:-len(".safetensors")] if name.endswith(".safetensors") else ""
                st, _, num = base.rpartition("-")
                if st and st not in ("vae", "rest", "text") and num.isdigit():
                    nums.append(int(num))
                    stack = st
                    fmt = "" if sub == "checkpoint" else sub
    return held_runs(stack, nums, fmt) if nums else None


def have_info(held, fmt="checkpoint"):
    """The have line of a held-blocks string."""
    info = {"format": fmt, "components": ["text", "vae", "rest"], "blockMB": {"dit": {"cuda": 410, "cpu": 820}}}
    if held == "all":
        info["blocks"] = "all"
    else:
        pairs = []
        body = held.split("@", 1)[0].split("=", 1)[-1]
        for piece in body.split(","):
            piece = piece.strip()
            if "-" in piece:
                a, b = piece.split("-", 1)
                pairs.append([int(a), int(b) + 1])
        info["blocks"] = pairs
        stack = held.split("=", 1)[0]
        if stack not in ("", "dit", "none"):
            info["stacks"] = {stack: pairs}
    return info


def cmd_have(args):
    held = os.environ.get("STANDIN_HELD") or held_on_disk(args[0] if args else "") or "all"
    print(json.dumps(have_info(held)), flush=True)
    return 0


def answer(obj):
    """The answer line of a check, after the faults that bend it."""
    if "hang" in FAULTS:
        while True:
            time.sleep(1)
    flood = int(FAULTS.get("flood") or 0)
    chunk = "x" * 1023 + "\n"
    while flood > 0:
        sys.stdout.write(chunk[:flood])
        flood -= len(chunk)
    if flood < 0:
        sys.stdout.write("\n")
    if "garbage" in FAULTS:
        print("\x00\xff not json {", flush=True)
        return
    print(json.dumps(obj), flush=True)


def cmd_selftest(args):
    slow()
    ok = "selftest" not in FAULTS
    res = {"ok": ok, "backend": os.environ.get("VL_BACKEND", "cpu"), "gpu": "Stand-in GPU", "torch": "2.5.0-standin",
           "checks": [{"name": "matmul", "rel_err": 0.0001, "ok": ok}]}
    if not ok:
        res["error"] = "matmul mismatch"
    if os.environ.get("STANDIN_SELFTEST"):
        res = json.loads(os.environ["STANDIN_SELFTEST"])
    if os.environ.get("STANDIN_SELFTEST_STDERR"):
        print(os.environ["STANDIN_SELFTEST_STDERR"], file=sys.stderr, flush=True)
    print("INFO running self-test", flush=True)
    answer(res)
    return 0


def cmd_parity(args):
    block = int(opt(args, "--block", "0") or 0)
    device = opt(args, "--device", "cuda")
    failing = "parity" in FAULTS

    def measure(rung):
        ok = not failing and FAULTS.get("rung") != rung
        return ok, (0.002 if ok else 0.9)

    if "--ladder" not in args:
        ok, err = measure("fp8-resident")
        slow()
        answer({"ok": ok, "block": block, "device": device, "path": "fp8-resident", "rel_err": err, "blockMB": 410,
                "probes": {"ms": 12}})
        return 0
    ladder = [r for r in os.environ.get("STANDIN_LADDER", "fp8-resident,upcast").split(",") if r]
    skip = [r for r in opt(args, "--skip").split(",") if r]
    print(json.dumps({"ok": False, "block": block, "ladder": ladder}), flush=True)
    last = None
    for rung in ladder:
        if rung in skip:
            continue
        slow()
        if FAULTS.get("crashrung") == rung:
            print("Fatal Python error: Aborted on path " + rung, file=sys.stderr, flush=True)
            os.abort()
        ok, err = measure(rung)
        print(json.dumps({"ok": ok, "block": block, "step": True, "asked": rung, "path": rung, "rel_err": err,
                          "blockMB": 410}), flush=True)
        last = (rung, err)
        if ok:
            answer({"ok": True, "block": block, "device": device, "path": rung, "rel_err": err, "blockMB": 410,
                    "probes": {"ms": 12}})
            return 0
    if last is None:
        answer({"ok": False, "block": block, "device": device, "error": "no path left to try"})
    else:
        answer({"ok": False, "block": block, "device": device, "path": last[0], "rel_err": last[1]})
    return 0


def cmd_loadtest(args):
    slow()
    ok = "loadtest" not in FAULTS
    res = {"ok": ok, "device": opt(args, "--device", "cuda"), "blockMB": 410,
           "peakMB": float(os.environ.get("STANDIN_PEAK_MB", "3000")), "load_s": 1.5, "forward_s": 0.2}
    if not ok:
        res["error"] = "out of memory"
    answer(res)
    return 0


def cmd_serve():
    import http.server  # only the serving worker pays for it

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def answer(self, status, obj):
            body = json.dumps(obj).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            slow()
            if self.path == "/health":
                return self.answer(200, {"ok": True})
            if self.headers.get("X-VL-Internal") != os.environ.get("VL_WORKER_TOKEN"):
                return self.answer(403, {"error": "forbidden"})
            if self.path == "/info":
                return self.answer(200, {"device": "cuda", "shards": [], "preparing": []})
            return self.answer(404, {"error": "not found"})

    port = int(os.environ.get("VL_WORKER_PORT", "0"))
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    print("INFO worker listening on 127.0.0.1:%d" % srv.server_address[1], flush=True)
    srv.serve_forever()
    return 0


def main():
    args = sys.argv[1:]
    record("start")
    if "exit" in FAULTS:
        print("Fatal Python error: stand-in told to exit", file=sys.stderr, flush=True)
        return 3
    if not args:
        return cmd_serve()
    sub, rest = args[0], args[1:]
    table = {"pull": cmd_pull, "have": cmd_have, "selftest": cmd_selftest, "parity": cmd_parity,
             "loadtest": cmd_loadtest}
    fn = table.get(sub)
    if fn is None:
        print("unknown command " + sub, file=sys.stderr)
        return 2
    return fn(rest)


if __name__ == "__main__":
    sys.exit(main())
