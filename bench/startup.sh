#!/usr/bin/env bash
# Start-up figures: time from exec to a listening UI port, and resident memory once idle
# with nothing shared. Usage: bench/startup.sh [build dir]
set -euo pipefail
bin=${1:-build}/quorlin
runs=${RUNS:-10}
total=0
for i in $(seq "$runs"); do
  data=$(mktemp -d /tmp/quorlin-bench-XXXXXX)
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  t0=$(date +%s%N)
  QUORLIN_DATA=$data QUORLIN_UI_PORT=$port QUORLIN_API=http://127.0.0.1:9 QUORLIN_NO_UPDATE=1 \
    "$bin" --headless >/dev/null 2>&1 &
  pid=$!
  # Poll the port without a client library so the probe costs little.
  until (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null; do sleep 0.001; done
  t1=$(date +%s%N)
  total=$((total + (t1 - t0) / 1000))
  if [ "$i" = "$runs" ]; then
    sleep 3
    rss=$(awk '/VmRSS/ {print $2}' /proc/$pid/status)
  fi
  kill $pid; wait $pid 2>/dev/null || true
  rm -rf "$data"
done
echo "listening after exec: $((total / runs)) us (mean of $runs; goal 30000 us)"
echo "resident memory idle: ${rss} KiB (goal under 12288 KiB)"
