#!/usr/bin/env bash
# The archive move under load: an audit file of SIZE MB (made of numbered lines
# before the server starts) is moved by CONTROL MOVEAUDIT while CLIENTS clients
# send requests one after the other with the default audit. The same clients run
# for SECONDS without a move first, then for SECONDS with the move sent one second
# in. Prints the slowest request of each phase, the move's own time, and checks
# that the archive and the fresh audit file hold every numbered line and every
# transaction's records exactly once, and the numbered lines in order.
#
#   bench/move_audit.sh [SIZE_MB [CLIENTS [SECONDS]]]       (default 200 4 6)
#
# Environment: BUILD (build folder, default build), BINARY (default
# $BUILD/vellaro), BENCH_DIR (where the server's folder is made, default /tmp).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
build=${BUILD:-build}
binary=${BINARY:-$PWD/$build/vellaro}
size=${1:-200}
clients=${2:-4}
seconds=${3:-6}
[ -x "$binary" ] || scripts/build "$build" >/dev/null

work=$(mktemp -d "${BENCH_DIR:-/tmp}/vlmove-XXXXXX")
server=""
cleanup() {
  [ -n "$server" ] && { kill -TERM "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat > "$work/vlfilter.$port" <<'REXX'
parse arg , s
if s == 'move' then return 'CONTROL MOVEAUDIT'
return 'STRING hello'
REXX
# Numbered lines shaped like the server's own records, 90 bytes each.
(python3 - "$work/vlaudit.$port" "$size" <<'PY'
import sys
name, mb = sys.argv[1], int(sys.argv[2])
count = mb * 1000000 // 90
with open(name, "w", newline="") as f:
    for i in range(0, count, 10000):
        f.write("".join("000000 I 0 prefilled %010d %s\r\n" % (n, "." * 56)
                        for n in range(i, min(count, i + 10000))))
print(count)
PY
) > "$work/count"
echo "audit file: $(($(stat -c %s "$work/vlaudit.$port") / 1000000)) MB, folder on $(df --output=fstype "$work" | tail -1)" >&2
bench_start_vellaro "$work" "$port" 101111 10 "$work/server.out" "$binary"

python3 - "$port" "$clients" "$seconds" <<'PY'
import socket, sys, threading, time
port, clients, seconds = map(int, sys.argv[1:])
def ask(selector):
    t = time.monotonic()
    c = socket.create_connection(("127.0.0.1", port), timeout=120)
    c.sendall(selector + b"\r\n"); got = b""
    while True:
        d = c.recv(65536)
        if not d: break
        got += d
    c.close()
    return (time.monotonic() - t) * 1000, got
def phase(move):
    lat, bad, stop = [], [0], time.monotonic() + seconds
    def client():
        while time.monotonic() < stop:
            ms, got = ask(b"small")
            if got != b"hello\r\n.\r\n": bad[0] += 1
            lat.append(ms)
    threads = [threading.Thread(target=client) for _ in range(clients)]
    for t in threads: t.start()
    moved = None
    if move:
        time.sleep(1)
        moved = ask(b"move")
    for t in threads: t.join()
    lat.sort()
    return lat, bad[0], moved
base, bad0, _ = phase(False)
during, bad1, (move_ms, answer) = phase(True)
p = lambda l, f: l[min(len(l) - 1, int(f * len(l)))]
print("| phase | requests | failed | p50 ms | p99 ms | max ms |")
print("|---|--:|--:|--:|--:|--:|")
for name, l, bad in (("no move", base, bad0), ("move", during, bad1)):
    print("| %s | %d | %d | %.2f | %.2f | %.1f |" % (name, len(l), bad, p(l, .5), p(l, .99), l[-1]))
print("move: %.0f ms, answer %r" % (move_ms, answer.decode(errors="replace").splitlines()[0] if answer else ""))
print("slowest request with the move against without: %+.1f ms (bar: under +100 ms)" % (during[-1] - base[-1]))
PY

kill -TERM "$server"; wait "$server" || true; server=""
# Every numbered line once and in order, and every transaction's A and C or E
# record once, across the archive and the fresh audit file (a failed copy would
# leave vlaudit.<port>.moving: it is counted too).
ls -la "$work"/vlarch.* "$work"/vlaudit.* >&2
cat "$work/vlarch.$port" "$work/vlaudit.$port.moving" "$work/vlaudit.$port" 2>/dev/null | tr -d '\r' | awk -v total="$(cat "$work/count")" '
  $2 == "I" && $4 == "prefilled" {
    n = $5 + 0
    if (n != expect) { if (n < expect) dup++; else missing += n - expect }
    if (n >= expect) expect = n + 1
    lines++
    next
  }
  $2 == "A" || $2 == "C" || $2 == "E" { key = $2 " " $3; if (key in seen) twice++; seen[key] = 1; if ($2 == "A") a++; else ce++ }
  END {
    missing += total - expect
    printf "numbered lines: %d of %d found, %d missing, %d out of order or twice; transactions: %d A, %d C or E records, %d twice\n", \
           lines, total, missing, dup, a, ce, twice
    exit (missing || dup || twice || a != ce) ? 1 : 0
  }'
