#!/usr/bin/env bash
# Start-up figures: time from exec to a listening UI port, and the memory of the idle node
# with nothing shared: resident (RSS) and proportional (PSS, shared pages divided among the
# processes that map them). Usage: bench/startup.sh [build dir]
set -euo pipefail
bin=${1:-build}/quorlin
runs=${RUNS:-10}
# Python times the start: a bash loop of subshells and sleeps would add milliseconds of its own.
read -r mean rss pss < <(python3 - "$bin" "$runs" <<'PY'
import os, socket, subprocess, sys, tempfile, time, shutil
bin, runs = sys.argv[1], int(sys.argv[2])
total, rss, pss = 0.0, 0, 0
for i in range(runs):
    data = tempfile.mkdtemp(prefix="quorlin-bench-")
    s = socket.socket(); s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]; s.close()
    env = dict(os.environ, QUORLIN_DATA=data, QUORLIN_UI_PORT=str(port),
               QUORLIN_API="http://127.0.0.1:9", QUORLIN_NO_UPDATE="1")
    t0 = time.perf_counter()
    p = subprocess.Popen([bin, "--headless"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while True:
        c = socket.socket()
        try:
            c.connect(("127.0.0.1", port)); break
        except OSError:
            time.sleep(0.0002)
        finally:
            c.close()
    total += time.perf_counter() - t0
    if i == runs - 1:
        time.sleep(3)
        for line in open(f"/proc/{p.pid}/smaps_rollup"):
            if line.startswith("Rss:"): rss = int(line.split()[1])
            if line.startswith("Pss:"): pss = int(line.split()[1])
    p.kill(); p.wait()
    shutil.rmtree(data, ignore_errors=True)
print(int(total / runs * 1e6), rss, pss)
PY
)
echo "listening after exec: ${mean} us (mean of $runs; goal 30000 us)"
echo "resident memory idle: ${rss} KiB RSS, ${pss} KiB PSS (goal under 12288 KiB)"
