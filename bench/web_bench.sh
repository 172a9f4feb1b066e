#!/usr/bin/env bash
# The embedded page in chromium against the node and the service stand-in on loopback: time to
# the first view painted, the page's embedded files compressed, and the page's heap across a
# long run of polling. Goals: first view within 300 ms, files under 400 KiB compressed, heap
# growth under 5 MB over 10 minutes.
# Usage: bench/web_bench.sh [build dir]   (MINUTES sets the polling run, default 10)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
for p in node curl; do command -v $p >/dev/null || { echo "needs $p"; exit 1; }; done
[ -f tests/web/node_modules/playwright-core/package.json ] || { echo "needs playwright-core: bash scripts/setup"; exit 1; }
work=$(mktemp -d /tmp/quorlin-webbench-XXXXXX)
freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
svc=127.0.0.1:$(freeport) hub=127.0.0.1:$(freeport) port=$(freeport)
cleanup() {
  [ -n "${node_pid:-}" ] && kill "$node_pid" 2>/dev/null || true
  [ -n "${svc_pid:-}" ] && kill "$svc_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
"$build/standins/service" "$svc" "$hub" >"$work/service.log" 2>&1 &
svc_pid=$!
until grep -q listening "$work/service.log"; do sleep 0.05; done
QUORLIN_DATA=$work/data QUORLIN_UI_PORT=$port QUORLIN_API=http://$svc QUORLIN_RELAY=ws://$hub/agent \
  QUORLIN_NO_UPDATE=1 QUORLIN_NO_CONTAINERS=1 QUORLIN_MESH=off "$build/quorlin" --headless >"$work/node.out" 2>&1 &
node_pid=$!
until curl -sf -o /dev/null "http://127.0.0.1:$port/"; do sleep 0.05; done
QUORLIN_WEB_BASE=http://127.0.0.1:$port QUORLIN_WEB_PROFILE=$work/profile QUORLIN_WEB_FILES=$PWD/desktop/web \
  QUORLIN_CHROMIUM=${QUORLIN_CHROMIUM:-$(command -v chromium)} MINUTES=${MINUTES:-10} node bench/web_bench.mjs
