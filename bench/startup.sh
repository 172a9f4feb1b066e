#!/usr/bin/env bash
# Start-up figures: time from exec to a listening UI port against `curl --version` (a program
# that loads the same libraries and ends) started the same way in the same run, alternating;
# and the memory of the idle node with nothing shared: resident (RSS), proportional (PSS,
# shared pages divided among the processes that map them) and private dirty (its own heap,
# stacks and written data). Medians beside the means: on a busy machine one start that waits
# for a core moves a mean of ten by milliseconds. Usage: bench/startup.sh [build dir]
set -euo pipefail
bin=${1:-build}/quorlin
runs=${RUNS:-10}
# Python times the start: a bash loop of subshells and sleeps would add milliseconds of its own.
read -r mean curl med cmed rss pss dirty < <(python3 - "$bin" "$runs" <<'PY'
import os, socket, statistics, subprocess, sys, tempfile, time, shutil
bin, runs = sys.argv[1], int(sys.argv[2])
node, curl, rss, pss, dirty = [], [], 0, 0, 0
for i in range(runs):
    t0 = time.perf_counter()
    subprocess.run(["curl", "--version"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    curl.append(time.perf_counter() - t0)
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
    node.append(time.perf_counter() - t0)
    if i == runs - 1:
        time.sleep(3)
        for line in open(f"/proc/{p.pid}/smaps_rollup"):
            if line.startswith("Rss:"): rss = int(line.split()[1])
            if line.startswith("Pss:"): pss = int(line.split()[1])
            if line.startswith("Private_Dirty:"): dirty = int(line.split()[1])
    p.kill(); p.wait()
    shutil.rmtree(data, ignore_errors=True)
us = lambda v: int(v * 1e6)
print(us(statistics.mean(node)), us(statistics.mean(curl)), us(statistics.median(node)), us(statistics.median(curl)),
      rss, pss, dirty)
PY
)
ratio=$(awk -v a="$mean" -v b="$curl" 'BEGIN {printf "%.2f", a / b}')
mratio=$(awk -v a="$med" -v b="$cmed" 'BEGIN {printf "%.2f", a / b}')
load=$(cut -d' ' -f1 /proc/loadavg)
echo "listening after exec: ${mean} us, curl --version: ${curl} us (means of $runs, alternating): ${ratio}x (goal 1.30x or less)"
echo "  medians: ${med} us and ${cmed} us: ${mratio}x; load ${load} at the end"
echo "idle memory: ${rss} KiB RSS (goal under 12288), ${pss} KiB PSS, ${dirty} KiB private dirty (goal under 4096)"
