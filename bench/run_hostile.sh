#!/usr/bin/env bash
# Hostile load: idle connections (that never send a byte) and tricklers (a byte
# of a request line every 2 s) against a client limit of 10, while a legitimate
# client asks every 50 ms. Prints the legitimate client's latency (p50, p95,
# max), how many of its requests failed, and the server's threads and filter
# workers at the height of it. The hostile connections come from 100 loopback
# addresses (127.0.1.x), as they would from many hosts.
#
#   bench/run_hostile.sh [IDLE [TRICKLERS [SECONDS]]]      (default 1000 300 30)
#
# Environment: BUILD (build folder, default build), BINARY (default
# $BUILD/vellaro: give another to compare).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
build=${BUILD:-build}
binary=${BINARY:-$PWD/$build/vellaro}
idle=${1:-1000}
tricklers=${2:-300}
seconds=${3:-30}
[ -x "$binary" ] || scripts/build "$build" >/dev/null

work=$(mktemp -d /tmp/vlhostile-XXXXXX)
server=""
cleanup() {
  [ -n "$server" ] && { kill -TERM "$server" 2>/dev/null || true; sleep 1; kill -KILL "$server" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT
ulimit -n "$(ulimit -Hn)"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf "parse arg , s\nreturn 'STRING hello'\n" > "$work/vlfilter.$port"
bench_start_vellaro "$work" "$port" 101111 10 "$work/server.out" "$binary"

python3 - "$port" "$idle" "$tricklers" "$seconds" "$server" <<'PY'
import os, socket, sys, time, threading
port, idle, tricklers, seconds, pid = map(int, sys.argv[1:])
def conn(i):
    s = socket.socket()
    s.bind(("127.0.1.%d" % (1 + i % 100), 0))
    s.setblocking(False)
    try: s.connect(("127.0.0.1", port))
    except BlockingIOError: pass
    return s
hostile = [conn(i) for i in range(idle)]
trick = [conn(idle + i) for i in range(tricklers)]
stop = time.time() + seconds
def trickle():
    while time.time() < stop:
        for s in trick:
            try: s.send(b"x")
            except OSError: pass
        time.sleep(2)
threading.Thread(target=trickle, daemon=True).start()
time.sleep(3)  # the hostile ones are in before the measuring starts
lat, failed, peak_threads, peak_workers = [], 0, 0, 0
while time.time() < stop:
    t = time.time()
    try:
        c = socket.create_connection(("127.0.0.1", port), timeout=5)
        c.sendall(b"hello\r\n"); got = b""
        while True:
            d = c.recv(4096)
            if not d: break
            got += d
        c.close()
        if got != b"hello\r\n.\r\n": failed += 1
        else: lat.append((time.time() - t) * 1000)
    except OSError:
        failed += 1
    peak_threads = max(peak_threads, len(os.listdir("/proc/%d/task" % pid)))
    workers = 0
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                if b"vlworker" in open("/proc/%s/cmdline" % p, "rb").read() and \
                   open("/proc/%s/stat" % p).read().split()[3] == str(pid): workers += 1
            except OSError: pass
    peak_workers = max(peak_workers, workers)
    time.sleep(0.05)
lat.sort()
q = lambda f: lat[min(len(lat) - 1, int(f * len(lat)))] if lat else float("nan")
print("| idle | trickling | requests | failed | p50 ms | p95 ms | max ms | server threads (peak) | workers (peak) |")
print("|--:|--:|--:|--:|--:|--:|--:|--:|--:|")
print("| %d | %d | %d | %d | %.1f | %.1f | %.1f | %d | %d |" % (idle, tricklers, len(lat) + failed, failed,
      q(0.5), q(0.95), lat[-1] if lat else float("nan"), peak_threads, peak_workers))
PY
