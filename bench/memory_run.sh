#!/usr/bin/env bash
# Memory over a long run: the real server (build/vellaro) on loopback with the
# default audit categories, loaded by bench/loadgen with 8 clients; the memory of
# the server and of its filter workers together (the sum of their proportional
# set sizes, so that shared libraries count once) after 10,000 requests and then
# after every further step, up to 1,000,000 requests. Then 100 clients that
# connect, stay idle and leave, and the memory once the idle threads and their
# workers have ended.
#
#   bench/memory_run.sh [total requests, default 1000000]   (BUILD=build-dir)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
root=$PWD
build=${BUILD:-build}
total=${1:-1000000}
[ -x "$build/vellaro" ] && [ -x "$build/vlworker" ] && [ -x "$build/bench/loadgen" ] || scripts/build "$build" >/dev/null
loadgen="$root/$build/bench/loadgen"
port=$("$loadgen" --free-port)

work=$(mktemp -d /tmp/vlmemory-XXXXXX)
server=""
cleanup() {
  if [ -n "$server" ]; then kill -TERM "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

cat > "$work/vlfilter.$port" <<'REXX'
parse arg , selector
return 'STRING Hello from the memory benchmark'
REXX
bench_start_vellaro "$work" "$port" 101111 120 /dev/null VELLARO_IDLE_SECONDS=5 "$root/$build/vellaro"

# kB: the server's proportional set size plus its workers'; and how many workers.
memory() {
  local sum=0 pids="$server" p
  for p in $(cat /proc/"$server"/task/*/children 2>/dev/null); do pids="$pids $p"; done
  for p in $pids; do
    sum=$((sum + $(awk '/^Pss:/ { print $2 }' /proc/"$p"/smaps_rollup 2>/dev/null || echo 0)))
  done
  echo "$sum kB in the server and $(($(wc -w <<<"$pids") - 1)) workers"
}

load() {  # requests
  local left=$1 step
  while [ "$left" -gt 0 ]; do
    step=$((left < 200000 ? left : 200000))
    "$loadgen" --port "$port" --selector x --clients 8 --requests "$step" --seconds 120 --label run >/dev/null
    left=$((left - step))
  done
}

echo "$(nproc) cores, $(date -u +%Y-%m-%d), $(uname -sr)"
load 10000
echo "after 10000 requests: $(memory)"
done_so_far=10000
for step in 90000 400000 500000; do
  [ $((done_so_far + step)) -le "$total" ] || step=$((total - done_so_far))
  [ "$step" -gt 0 ] || break
  load "$step"
  done_so_far=$((done_so_far + step))
  echo "after $done_so_far requests: $(memory)"
done

# 100 idle clients: the threads and workers they need, and what is left after.
python3 - "$port" <<'PY' &
import socket, sys, time
held = [socket.create_connection(("127.0.0.1", int(sys.argv[1]))) for _ in range(100)]
time.sleep(3)
for s in held: s.close()
PY
idle=$!
sleep 2
echo "with 100 idle clients: $(memory)"
wait "$idle"
sleep 8
echo "8 s after they left: $(memory)"
