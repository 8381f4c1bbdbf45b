#!/usr/bin/env bash
# The open-stream fault at scale: a filter that leaves one read stream and one
# write stream per request open (the pattern that made the interpreter's own
# clean-up fail and end its process), 100,000 requests from 8 clients, every
# answer checked; then whether the server is the same process and how many of
# its workers ended other than by being replaced (none should).
#
#   bench/streams_run.sh [requests, default 100000]   (BUILD=build-dir)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
root=$PWD
build=${BUILD:-build}
total=${1:-100000}
[ -x "$build/vellaro" ] && [ -x "$build/vlworker" ] && [ -x "$build/bench/loadgen" ] || scripts/build "$build" >/dev/null
port=$("$root/$build/bench/loadgen" --free-port)

work=$(mktemp -d /tmp/vlstreams-XXXXXX)
server=""
cleanup() {
  if [ -n "$server" ]; then kill -TERM "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir "$work/out"
echo "hello" > "$work/data.txt"
cat > "$work/vlfilter.$port" <<'REXX'
parse arg , sel
l = linein('data.txt')
call lineout 'out/'sel, 'x'
return 'STRING' l sel
REXX
bench_start_vellaro "$work" "$port" 000000 10 "$work/stderr" "$root/$build/vellaro"

echo "$(nproc) cores, $(date -u +%Y-%m-%d), $(uname -sr)"
python3 - "$port" "$total" <<'PY'
import socket, sys, threading, time
port, total, clients = int(sys.argv[1]), int(sys.argv[2]), 8
wrong, lock = [0], threading.Lock()
def client(first, count):
    bad = 0
    for n in range(first, first + count):
        sel = str(n)
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(sel.encode() + b"\r\n")
        answer = b""
        while True:
            part = s.recv(4096)
            if not part: break
            answer += part
        s.close()
        if answer != ("hello " + sel + "\r\n.\r\n").encode(): bad += 1
    with lock: wrong[0] += bad
start = time.time()
each = total // clients
threads = [threading.Thread(target=client, args=(c * each, each)) for c in range(clients)]
for t in threads: t.start()
for t in threads: t.join()
print(f"{each * clients} requests from {clients} clients in {time.time() - start:.1f} s: {wrong[0]} wrong answers")
PY
if kill -0 "$server" 2>/dev/null; then echo "the server (pid $server) served throughout"; else echo "THE SERVER ENDED"; fi
echo "fatal errors on stderr: $(grep -c . "$work/stderr" | awk '{print $1 - 1}')"
