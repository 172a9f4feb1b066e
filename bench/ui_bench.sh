#!/usr/bin/env bash
# The local UI server under load from a second process (wrk) on loopback: GET /api/state of a
# signed-in node sharing against the service stand-in and its hub (every component running),
# against nginx serving a file of the document's size, and the embedded page against nginx
# serving a file of the page's size, alternating in the same run; the node's CPU per state
# document, the threads it starts while serving them, and its resident memory across
# 300,000 more state requests.
# Goals: state documents at 0.75x nginx's rate or more, at most 0.1 ms of node CPU each, no
# thread started per request, no memory growth.
# Usage: bench/ui_bench.sh [build dir]   (DURATION, THREADS and CONNS tune wrk; CORES=0,1 runs
# the node and nginx on those cores only)
set -euo pipefail
build=$(realpath "${1:-build}")
bin=$build/quorlin
dur=${DURATION:-10s}
threads=${THREADS:-2}
conns=${CONNS:-32}
for p in wrk nginx curl; do command -v $p >/dev/null || { echo "needs $p"; exit 1; }; done
pin=()
if [ -n "${CORES:-}" ]; then
  pin=(taskset -c "$CORES")
  NGINX_WORKERS=${NGINX_WORKERS:-$(taskset -c "$CORES" nproc)}
fi

work=$(mktemp -d /tmp/quorlin-uibench-XXXXXX)
freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
node_port=$(freeport)
nginx_port=$(freeport)
svc_port=$(freeport)
hub_port=$(freeport)
cleanup() {
  [ -n "${node_pid:-}" ] && kill "$node_pid" 2>/dev/null && wait "$node_pid" 2>/dev/null || true
  [ -n "${svc_pid:-}" ] && kill "$svc_pid" 2>/dev/null && wait "$svc_pid" 2>/dev/null || true
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

chmod 755 "$work"  # nginx workers may run as another user
mkdir -p "$work/data"
"$build/standins/service" "127.0.0.1:$svc_port" "127.0.0.1:$hub_port" >"$work/service.log" 2>&1 &
svc_pid=$!
until grep -q listening "$work/service.log"; do sleep 0.05; done
export QUORLIN_DATA=$work/data QUORLIN_UI_PORT=$node_port QUORLIN_API=http://127.0.0.1:$svc_port \
  QUORLIN_RELAY=ws://127.0.0.1:$hub_port/agent QUORLIN_NO_UPDATE=1 QUORLIN_MESH=off
QUORLIN_PASSWORD=bench "$bin" login --email bench@quorlin.test >"$work/login.out" 2>&1
"${pin[@]}" "$bin" --headless --share=bandwidth,cpu >"$work/node.out" 2>&1 &
node_pid=$!
until curl -sf -o /dev/null "http://127.0.0.1:$node_port/"; do sleep 0.05; done
# Signed in, registered and connected to the hub before the figures are taken.
for _ in $(seq 200); do
  hubst=$(curl -s -H 'X-Quorlin: 1' "http://127.0.0.1:$node_port/api/state" | python3 -c 'import json,sys; print(json.load(sys.stdin).get("status", ""))' 2>/dev/null || true)
  [ "$hubst" = connected ] && break
  sleep 0.1
done
echo "node hub session: ${hubst:-unknown}"

# nginx gets files of exactly the embedded page's and the state document's sizes.
mkdir -p "$work/www"
curl -sf -o "$work/www/index.html" "http://127.0.0.1:$node_port/"
size=$(stat -c %s "$work/www/index.html")
curl -sf -H 'X-Quorlin: 1' -o "$work/www/state.html" "http://127.0.0.1:$node_port/api/state"
state_len=$(stat -c %s "$work/www/state.html")
cat >"$work/nginx.conf" <<EOF
worker_processes ${NGINX_WORKERS:-auto};
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/t1; proxy_temp_path $work/t2; fastcgi_temp_path $work/t3;
  uwsgi_temp_path $work/t4; scgi_temp_path $work/t5;
  keepalive_requests 10000000;
  types { text/html html; }
  server { listen 127.0.0.1:$nginx_port; root $work/www; }
}
EOF
"${pin[@]}" nginx -p "$work" -c "$work/nginx.conf"
until curl -sf -o /dev/null "http://127.0.0.1:$nginx_port/index.html"; do sleep 0.05; done

rps() { awk '/Requests\/sec/ {print $2}'; }
reqs() { awk '/requests in/ {print $1}'; }
load() {  # url [header]
  if [ -n "${2:-}" ]; then wrk -t"$threads" -c"$conns" -d"$dur" -H "$2" "$1"; else wrk -t"$threads" -c"$conns" -d"$dur" "$1"; fi
}
rss() { awk '/VmRSS/ {print $2}' "/proc/$node_pid/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$node_pid/stat"; }
live_threads() { ls "/proc/$node_pid/task" | wc -l; }

# Warm up both so the first figures are not start-up.
wrk -t1 -c4 -d2s "http://127.0.0.1:$node_port/" >/dev/null
wrk -t1 -c4 -d2s "http://127.0.0.1:$nginx_port/index.html" >/dev/null

# The machine may be busy with other work: alternate the two servers and keep each one's median.
median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
rounds=${ROUNDS:-3}
nginx_all=""; node_all=""; nginx_state_all=""; state_all=""
for r in $(seq "$rounds"); do
  nginx_all+="$(load "http://127.0.0.1:$nginx_port/index.html" | rps)"$'\n'
  node_all+="$(load "http://127.0.0.1:$node_port/" | rps)"$'\n'
  nginx_state_all+="$(load "http://127.0.0.1:$nginx_port/state.html" | rps)"$'\n'
  state_all+="$(load "http://127.0.0.1:$node_port/api/state" "X-Quorlin: 1" | rps)"$'\n'
done
nginx_rps=$(echo -n "$nginx_all" | median)
node_rps=$(echo -n "$node_all" | median)
nginx_state_rps=$(echo -n "$nginx_state_all" | median)
state_rps=$(echo -n "$state_all" | median)

# Node CPU per state document over one more run, and the threads it starts meanwhile
# (counted by the kernel's fork event where perf may trace it; the live count either way).
threads0=$(live_threads)
t0=$(cpu_ticks)
if perf stat -e sched:sched_process_fork -p "$node_pid" -x, -o "$work/forks" -- sleep 0.01 >/dev/null 2>&1; then
  perf stat -e sched:sched_process_fork -p "$node_pid" -x, -o "$work/forks" -- \
    wrk -t"$threads" -c"$conns" -d"$dur" -H "X-Quorlin: 1" "http://127.0.0.1:$node_port/api/state" >"$work/wrk.out"
  started=$(awk -F, '/sched_process_fork/ {print $1}' "$work/forks")
else
  load "http://127.0.0.1:$node_port/api/state" "X-Quorlin: 1" >"$work/wrk.out"
  started="(not counted: perf cannot trace here)"
fi
state_reqs=$(reqs <"$work/wrk.out")
t1=$(cpu_ticks)
threads1=$(live_threads)
per_doc=$(awk -v t="$((t1 - t0))" -v hz="$(getconf CLK_TCK)" -v n="$state_reqs" 'BEGIN {printf "%.4f", t * 1000 / hz / n}')

# Memory: the resident size after the runs above, then after each further 100,000 state
# requests; a leak grows at every step, allocator settling only at the first.
rss0=$(rss)
series="$rss0"
for step in $(seq "${STEPS:-3}"); do
  done_reqs=0
  while [ "$done_reqs" -lt 100000 ]; do
    m=$(wrk -t"$threads" -c"$conns" -d1s -H "X-Quorlin: 1" "http://127.0.0.1:$node_port/api/state" | reqs)
    done_reqs=$((done_reqs + m))
  done
  series+=" $(rss)"
done
rss1=$(rss)

ratio=$(awk -v a="$node_rps" -v b="$nginx_rps" 'BEGIN {printf "%.2f", a / b}')
state_ratio=$(awk -v a="$state_rps" -v b="$nginx_state_rps" 'BEGIN {printf "%.2f", a / b}')
echo "$threads wrk threads, $conns connections, median of $rounds runs of $dur${CORES:+, node and nginx on cores $CORES}, load $(cut -d' ' -f1-3 /proc/loadavg):"
echo "  nginx, page-sized file ($size bytes):     $nginx_rps requests/s  (runs: $(echo -n "$nginx_all" | tr '\n' ' '))"
echo "  node, embedded page:                      $node_rps requests/s  (runs: $(echo -n "$node_all" | tr '\n' ' '); ratio $ratio; goal at least 0.50)"
echo "  nginx, state-sized file ($state_len bytes):  $nginx_state_rps requests/s  (runs: $(echo -n "$nginx_state_all" | tr '\n' ' '))"
echo "  node, /api/state:                         $state_rps requests/s  (runs: $(echo -n "$state_all" | tr '\n' ' '); ratio $state_ratio; goal at least 0.75)"
echo "node CPU per state document: $per_doc ms over $state_reqs requests (goal at most 0.1)"
echo "node threads over those requests: $threads0 live before, $threads1 after, $started started (goal none per request)"
echo "node memory (KiB) before and after each 100,000 state requests: $series (growth $((rss1 - rss0)) KiB; goal none)"
